// The value cipher: Blowfish-CBC values in base64 (the form and the key are
// described in tarnvale/password.h).
#include "blowfish.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "internal.h"

namespace {

// Encrypts and decrypts text values with Blowfish-CBC and carries them as base64 of an 8-byte IV
// followed by the ciphertext. The public calls go through with_key_file, which reads the key,
// hands it to one of the keyed functions and wipes it afterwards. Those check the key and the
// text, open a bf_cipher of their own, run it once and return a malloc'ed copy of the result.
// Failures come back as NULL with errno set, so cleanup on the way out has to preserve errno.
constexpr size_t BLOCK = 8;  // Blowfish block and IV size
constexpr size_t KEY_FILE_MAX = 4096;

// Blowfish from the legacy provider, in a library context of its own.
struct bf_cipher {
    OSSL_LIB_CTX *libctx = nullptr;
    OSSL_PROVIDER *legacy = nullptr;
    OSSL_PROVIDER *base = nullptr;
    EVP_CIPHER *cipher = nullptr;

    bf_cipher() = default;
    bf_cipher(const bf_cipher &) = delete;
    bf_cipher &operator=(const bf_cipher &) = delete;
    // Runs after the keyed functions have set errno, hence the save and restore. The fetched
    // cipher goes before its providers and their context goes last; after a failed open some of
    // these members are still null.
    ~bf_cipher()
    {
        int saved = errno;
        EVP_CIPHER_free(cipher);
        if (base)
            OSSL_PROVIDER_unload(base);
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        OSSL_LIB_CTX_free(libctx);
        errno = saved;
    }

    // False with errno ENOSYS when Blowfish is not available, ENOMEM.
    bool open()
    {
        libctx = OSSL_LIB_CTX_new();
        if (libctx == nullptr) {
            errno = ENOMEM;
            return false;
        }
        // A private context leaves the process-wide OpenSSL setup alone. The default provider is
        // loaded by hand because an explicit load turns off its automatic loading, and
        // RAND_bytes_ex needs its random generator on this context.
        legacy = OSSL_PROVIDER_load(libctx, "legacy");
        base = OSSL_PROVIDER_load(libctx, "default");
        cipher = legacy && base ? EVP_CIPHER_fetch(libctx, "BF-CBC", nullptr) : nullptr;
        ERR_clear_error();
        if (cipher == nullptr) {
            errno = ENOSYS;
            return false;
        }
        return true;
    }

    // IN through the cipher into OUT (ENCRYPT 1 or 0). False with errno EINVAL
    // when the data does not decrypt (bad padding).
    bool run(int encrypt, const unsigned char *key, size_t keylen, const unsigned char *iv,
             const unsigned char *in, size_t inlen, std::string &out)
    {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr) {
            errno = ENOMEM;
            return false;
        }
        // Padding adds 1 to 8 bytes on encryption, so inlen + 8 is enough: 5 bytes become 8, and
        // 16 become 24.
        out.assign(inlen + BLOCK, '\0');
        unsigned char *o = reinterpret_cast<unsigned char *>(&out[0]);
        int n = 0, tail = 0;
        // The cipher is set first without a key because the key length has to be changed before
        // the key is loaded. The final call writes the padded last block, or checks and drops the
        // padding when decrypting.
        bool ok = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(keylen)) == 1 &&
                  EVP_CipherInit_ex2(ctx, nullptr, key, iv, encrypt, nullptr) == 1 &&
                  EVP_CipherUpdate(ctx, o, &n, in, static_cast<int>(inlen)) == 1 &&
                  EVP_CipherFinal_ex(ctx, o + n, &tail) == 1;
        EVP_CIPHER_CTX_free(ctx);
        ERR_clear_error();
        // A failed decryption may already have written plaintext blocks, so the buffer is wiped
        // before it is emptied.
        if (!ok) {
            OPENSSL_cleanse(&out[0], out.size());
            out.clear();
            errno = EINVAL;
            return false;
        }
        out.resize(static_cast<size_t>(n + tail));
        return true;
    }
};

// A string that wipes what it held when it goes.
struct secret : std::string {
    // Only the current buffer is wiped. A string that grew would release its older buffer as it
    // was, so size a secret before filling it.
    ~secret()
    {
        if (!empty())
            OPENSSL_cleanse(&(*this)[0], size());
    }
};

// The unsigned cast lets bytes from 0x80 up pass, so UTF-8 text is accepted, while tabs, line ends
// and NUL are refused.
bool plain_text_ok(const char *text, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Strict base64: groups of four alphabet characters, "=" only closing the last.
bool from_base64(const char *text, std::string &out)
{
    size_t length = strlen(text);
    if (length == 0 || length % 4 != 0)
        return false;
    // Reading length - 2 is in range since length is at least 4. Pad positions count as zero bits,
    // and the bytes they produce are cut off at the end: "TQ==" gives 4D 00 00, and pad 2 leaves
    // the single byte "M".
    size_t pad = text[length - 1] == '=' ? (text[length - 2] == '=' ? 2 : 1) : 0;
    out.clear();
    out.reserve(length / 4 * 3);
    unsigned long bits = 0;
    for (size_t i = 0; i < length; i++) {
        int v = i >= length - pad ? 0 : base64_value(text[i]);
        if (v < 0)
            return false;
        bits = (bits << 6) | static_cast<unsigned>(v);
        if (i % 4 == 3) {
            out += static_cast<char>((bits >> 16) & 0xff);
            out += static_cast<char>((bits >> 8) & 0xff);
            out += static_cast<char>(bits & 0xff);
            bits = 0;
        }
    }
    out.resize(out.size() - pad);
    return true;
}

std::string to_base64(const std::string &data)
{
    // The extra byte takes the NUL that EVP_EncodeBlock appends: 16 bytes need 4 * 6 = 24
    // characters, and the buffer has 25 until the resize.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                            reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

char *copy_out(const std::string &text)
{
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

bool key_length_ok(const unsigned char *key, size_t length)
{
    if (key == nullptr || length < BLOWFISH_KEY_MIN || length > BLOWFISH_KEY_MAX) {
        errno = EINVAL;
        return false;
    }
    return true;
}

} // namespace

int blowfish_key_read(const char *path, unsigned char *key, size_t *length)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            return -1;
        static const char fallback[] = TARNVALE_BLOWFISH_DEFAULT_KEY;
        memcpy(key, fallback, sizeof fallback - 1);
        *length = sizeof fallback - 1;
        return 0;
    }
    secret text;
    text.resize(KEY_FILE_MAX);
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, &text[got], KEY_FILE_MAX - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        got += static_cast<size_t>(n);
        if (n == 0 || got == KEY_FILE_MAX || memchr(text.data(), '\n', got))
            break;
    }
    close(fd);
    text.resize(got);
    size_t end = text.find('\n');
    if (end == std::string::npos)
        end = text.size();
    // Only the first line counts, and a CR before its line end is dropped: "abcd\r\n" gives 4
    // bytes, the shortest key accepted, while "abc\r\n" fails with EINVAL.
    if (end > 0 && text[end - 1] == '\r')
        end--;
    if (end < BLOWFISH_KEY_MIN || end > BLOWFISH_KEY_MAX) {
        errno = EINVAL;
        return -1;
    }
    memcpy(key, text.data(), end);
    *length = end;
    return 0;
}

char *blowfish_decrypt_with_key(const char *text, const unsigned char *key, size_t length)
{
    if (!key_length_ok(key, length))
        return nullptr;
    secret raw;
    // A value holds the IV and at least one block, as even empty text is padded to a full block,
    // so 16 raw bytes (24 characters) is the minimum.
    if (text == nullptr || !from_base64(text, raw) || raw.size() < 2 * BLOCK || raw.size() % BLOCK != 0) {
        errno = EINVAL;
        return nullptr;
    }
    bf_cipher bf;
    if (!bf.open())
        return nullptr;
    const unsigned char *data = reinterpret_cast<const unsigned char *>(raw.data());
    secret plain;
    if (!bf.run(0, key, length, data, data + BLOCK, raw.size() - BLOCK, plain))
        return nullptr;
    // A wrong key can by chance leave valid padding, so control characters in the result also
    // count as a failed decryption. Refusing NUL keeps the returned C string from ending early.
    if (!plain_text_ok(plain.data(), plain.size())) {
        errno = EINVAL;
        return nullptr;
    }
    return copy_out(plain);
}

char *blowfish_encrypt_with_key(const char *plain, const unsigned char *key, size_t length)
{
    if (!key_length_ok(key, length))
        return nullptr;
    if (plain == nullptr || !plain_text_ok(plain, strlen(plain))) {
        errno = EINVAL;
        return nullptr;
    }
    bf_cipher bf;
    if (!bf.open())
        return nullptr;
    unsigned char iv[BLOCK];
    // A new random IV for each value makes equal texts encrypt to different values. It need not be
    // secret and is stored in front of the ciphertext.
    if (RAND_bytes_ex(bf.libctx, iv, sizeof iv, 0) != 1) {
        ERR_clear_error();
        errno = EIO;
        return nullptr;
    }
    secret sealed;
    if (!bf.run(1, key, length, iv, reinterpret_cast<const unsigned char *>(plain), strlen(plain), sealed))
        return nullptr;
    return copy_out(to_base64(std::string(reinterpret_cast<char *>(iv), sizeof iv) + sealed));
}

namespace {

// RUN (one of the keyed forms) under the key of the key file.
char *with_key_file(const char *text, char *(*run)(const char *, const unsigned char *, size_t))
{
    unsigned char key[BLOWFISH_KEY_MAX];
    size_t length = 0;
    if (blowfish_key_read(TARNVALE_BLOWFISH_KEY_PATH, key, &length) != 0)
        return nullptr;
    char *result = run(text, key, length);
    int saved = errno;
    OPENSSL_cleanse(key, sizeof key);
    errno = saved;
    return result;
}

} // namespace

extern "C" {

char *blowfish_decrypt(const char *text)
{
    return with_key_file(text, blowfish_decrypt_with_key);
}

char *blowfish_encrypt(const char *plain)
{
    return with_key_file(plain, blowfish_encrypt_with_key);
}

} // extern "C"
