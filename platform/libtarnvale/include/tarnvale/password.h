// Password checks.
//
// Paths used:
//   /etc/config/.blowfish-key   key of the value cipher (root only, 0600)
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define TARNVALE_FACTORY_PASSWORD "pelmora"

// Nonzero when TEXT is the appliance's factory password or a variant of it, 0
// otherwise (also for NULL). A variant is, after these steps, the factory
// password itself:
//  - letters compare without regard to case;
//  - look-alike characters stand for the letter they resemble: "0" for o;
//    "1", "!", "|" and "i" for l; "3" for e; "4" and "@" for a;
//  - any number of ASCII digits, punctuation characters and blanks may be added
//    before and after it ("Pelmora2024!", "#p3lm0r4", "  pelmora ").
// Letters before or after it ("pelmoras"), or anything inside it
// ("pel-mora"), make another password.
int is_factory_password(const char *text);

// Value cipher: values the web interface hands over in encrypted form.
//
// Encrypted form: base64 (standard alphabet, "=" padding, nothing else, no line
// breaks) of an 8-byte random IV followed by the Blowfish-CBC encryption of the
// value with PKCS#7 padding (at least one block).
//
// Key: the bytes of the first line of TARNVALE_BLOWFISH_KEY_PATH (line end and a
// CR before it not included), 4 to 56 bytes; when that file does not exist, the
// bytes of TARNVALE_BLOWFISH_DEFAULT_KEY. A key file that cannot be read or holds
// a key of another length fails every call (errno from open, or EINVAL).
//
// Blowfish is taken from the legacy provider, loaded into a library context of
// the cipher's own, so the process's provider and FIPS settings stay as they are;
// without the legacy provider both functions fail with errno ENOSYS.
#define TARNVALE_BLOWFISH_KEY_PATH "/etc/config/.blowfish-key"
#define TARNVALE_BLOWFISH_DEFAULT_KEY "tarnvale-default"

// The plain text of an encrypted value, allocated (the caller frees it); NULL
// with errno when it does not decrypt: EINVAL for a text that is not the
// encrypted form, whose padding is wrong, or whose plain text holds a NUL or
// another control character (below 0x20, or 0x7f); ENOSYS, ENOMEM, or the key
// errors above.
char *blowfish_decrypt(const char *text);

// The encrypted form of PLAIN under the same key, with a fresh random IV,
// allocated; NULL with errno (EINVAL for NULL or a text blowfish_decrypt would
// refuse). Used by tests and tools that make values for blowfish_decrypt.
char *blowfish_encrypt(const char *plain);

#ifdef __cplusplus
}
#endif
