// The value cipher with an explicit key, and its key file (see tarnvale/password.h).
#pragma once

#include <stddef.h>

#define BLOWFISH_KEY_MIN 4
#define BLOWFISH_KEY_MAX 56

// Read the key from PATH into KEY (BLOWFISH_KEY_MAX bytes) and its length into
// *LENGTH; the default key when PATH does not exist. 0, or -1 with errno.
int blowfish_key_read(const char *path, unsigned char *key, size_t *length);

// blowfish_decrypt and blowfish_encrypt under KEY (LENGTH bytes, BLOWFISH_KEY_MIN
// to BLOWFISH_KEY_MAX; another length fails with EINVAL).
char *blowfish_decrypt_with_key(const char *text, const unsigned char *key, size_t length);
char *blowfish_encrypt_with_key(const char *plain, const unsigned char *key, size_t length);
