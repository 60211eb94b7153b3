// Password checks.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Nonzero when TEXT is the appliance's factory password or a variant of it.
int is_factory_password(const char *text);

// The plain text of a value the web interface encrypted, allocated (the caller
// frees it); NULL with errno when it does not decrypt.
char *blowfish_decrypt(const char *text);

#ifdef __cplusplus
}
#endif
