// Password veil (reversible, keyed) and the crypt form of user passwords.
#include "confstore.h"

#include <crypt.h>
#include <errno.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace tarnvale {

namespace {

const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t IV_SIZE = 16;
constexpr size_t BLOCK = 16;
constexpr size_t TAG_SIZE = SHA256_DIGEST_LENGTH;

// Three bytes become four characters of six bits each, and '=' fills up the last group. The single
// byte 0x4D gives the values 19 and 16, hence "TQ==".
std::string base64_encode(const unsigned char *data, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; i += 3) {
        unsigned v = data[i] << 16;
        if (i + 1 < length)
            v |= data[i + 1] << 8;
        if (i + 2 < length)
            v |= data[i + 2];
        out += BASE64[(v >> 18) & 63];
        out += BASE64[(v >> 12) & 63];
        out += i + 1 < length ? BASE64[(v >> 6) & 63] : '=';
        out += i + 2 < length ? BASE64[v & 63] : '=';
    }
    return out;
}

// Strict: a multiple of four characters of the alphabet, '=' only at the end.
bool base64_decode(const std::string &text, std::string &out)
{
    if (text.size() % 4 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (size_t j = 0; j < 4; j++) {
            char c = text[i + j];
            // A null byte is caught first because strchr would find the alphabet's terminator and
            // report position 64.
            const char *p = c ? strchr(BASE64, c) : nullptr;
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                pad++;
                v <<= 6;
                continue;
            }
            // After a '=' just another '=' may follow, so "TQ=A" is refused.
            if (p == nullptr || pad > 0)
                return false;
            v = (v << 6) | static_cast<unsigned>(p - BASE64);
        }
        out += static_cast<char>((v >> 16) & 0xff);
        // One '=' drops the last byte and two drop the last two, so "TQ==" yields the one byte
        // 0x4D.
        if (pad < 2)
            out += static_cast<char>((v >> 8) & 0xff);
        if (pad < 1)
            out += static_cast<char>(v & 0xff);
    }
    return true;
}

// Hashing turns a key text of whatever length into the 32 bytes AES-256 needs.
void derive_key(const std::string &key, unsigned char digest[SHA256_DIGEST_LENGTH])
{
    SHA256(reinterpret_cast<const unsigned char *>(key.data()), key.size(), digest);
}

// AES-256-CBC of INPUT; false when the cipher fails (for decryption: bad padding).
bool crypt_cbc(bool encrypt, const std::string &key, const unsigned char *iv, const std::string &input,
               std::string &output)
{
    unsigned char k[SHA256_DIGEST_LENGTH];
    derive_key(key, k);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return false;
    // Padding adds 1 to 16 bytes, so one extra block is enough: 10 bytes become 16, and 16 become
    // 32.
    std::string out(input.size() + BLOCK, '\0');
    int n = 0, tail = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(&out[0]), &n,
                               reinterpret_cast<const unsigned char *>(input.data()),
                               static_cast<int>(input.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[0]) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not
    // read again.
    OPENSSL_cleanse(k, sizeof k);
    if (!ok)
        return false;
    out.resize(static_cast<size_t>(n + tail));
    // The output is replaced only on success, so a failed call leaves the caller's string as it
    // was.
    output.swap(out);
    return true;
}

// HMAC-SHA-256 under the key text of DATA (the IV and the cipher text). Without
// it a text veiled under another key, or altered, would now and then pass the
// padding check and unveil to garbage.
bool tag_of(const std::string &key, const std::string &data, unsigned char tag[TAG_SIZE])
{
    unsigned int length = 0;
    return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                reinterpret_cast<const unsigned char *>(data.data()), data.size(), tag, &length) != nullptr &&
           length == TAG_SIZE;
}

// Undoes pwveil: after the prefix come, in base64, the IV (16 bytes), the cipher text and the tag
// (32 bytes). PLAIN may be used only when true is returned, as the last check runs after it is
// filled.
bool unveil(const std::string &text, const std::string &key, std::string &plain)
{
    const std::string prefix = PWVEIL_PREFIX;
    std::string raw;
    if (!utilities::starts_with(text, prefix) || !base64_decode(text.substr(prefix.size()), raw))
        return false;
    // Padding makes even an empty password fill one block, so 64 bytes is the minimum and the
    // cipher text is a multiple of 16.
    if (raw.size() < IV_SIZE + BLOCK + TAG_SIZE || (raw.size() - IV_SIZE - TAG_SIZE) % BLOCK != 0)
        return false;
    std::string sealed = raw.substr(0, raw.size() - TAG_SIZE);
    unsigned char tag[TAG_SIZE];
    // The tag is checked before decrypting, in a comparison whose time does not depend on where
    // the bytes differ.
    if (!tag_of(key, sealed, tag) || CRYPTO_memcmp(tag, raw.data() + sealed.size(), TAG_SIZE) != 0)
        return false;
    std::string body = sealed.substr(IV_SIZE);
    if (!crypt_cbc(false, key, reinterpret_cast<const unsigned char *>(raw.data()), body, plain))
        return false;
    // A null byte would cut the password short wherever it is used as a C string.
    return plain.find('\0') == std::string::npos;
}

} // namespace

namespace utilities {

// A fresh random IV makes the same password give a different text each time, so veiled texts
// cannot be compared for equality. A password of 10 characters takes 16 + 16 + 32 = 64 bytes, or
// 88 characters of base64 after the prefix.
std::string pwveil(const std::string &plain, const std::string &key)
{
    unsigned char iv[IV_SIZE];
    if (RAND_bytes(iv, sizeof iv) != 1)
        throw Exception("Failed to draw random bytes");
    std::string body;
    if (!crypt_cbc(true, key, iv, plain, body))
        throw Exception("Failed to veil password");
    std::string raw(reinterpret_cast<const char *>(iv), sizeof iv);
    raw += body;
    // The tag covers the IV and the cipher text in this order, which unveil() expects.
    unsigned char tag[TAG_SIZE];
    if (!tag_of(key, raw, tag))
        throw Exception("Failed to veil password");
    raw.append(reinterpret_cast<const char *>(tag), sizeof tag);
    return PWVEIL_PREFIX + base64_encode(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
}

// Tells whether TEXT was veiled under this very KEY; the right prefix alone is not enough.
bool pwveil_check(const std::string &text, const std::string &key)
{
    std::string plain;
    return unveil(text, key, plain);
}

std::string pwunveil(const std::string &veiled, const std::string &key)
{
    std::string plain;
    if (!unveil(veiled, key, plain))
        throw Exception("Not a veiled password");
    return plain;
}

// Takes the first line of the key file. A missing file or an empty first line selects the default
// key, while other open errors throw.
std::string pwveil_key()
{
    utilities::ifstream in(PWVEIL_KEY_PATH);
    if (!in) {
        if (errno == ENOENT)
            return PWVEIL_DEFAULT_KEY;
        throw Exception(std::string("Cannot read ") + PWVEIL_KEY_PATH + ": " + strerror(errno));
    }
    std::string key;
    std::getline(in, key);
    // getline leaves the '\r' of a CRLF line in place, and with it the key would differ from the
    // same text saved with plain line ends.
    while (!key.empty() && (key.back() == '\r' || key.back() == '\n'))
        key.pop_back();
    return key.empty() ? PWVEIL_DEFAULT_KEY : key;
}

std::string getPwveilatedPassword(const std::string &plain)
{
    return pwveil(plain, pwveil_key());
}

bool isPasswordPwveilated(const std::string &text)
{
    try {
        return pwveil_check(text, pwveil_key());
    } catch (const Exception &) {
        // A key that cannot be read also gives false, so false does not prove that the text is
        // plain.
        return false;
    }
}

std::string getPlaintextPassword(const std::string &veiled)
{
    return pwunveil(veiled, pwveil_key());
}

} // namespace utilities

std::string user_getcryptedpassword(const std::string &password, ConfigManager &manager)
{
    (void)manager;
    static const char SALT[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char random[16];
    // crypt_r reads up to the first null byte, so a password containing one would be hashed in
    // part. An empty result means failure, and callers must test for it.
    if (password.find('\0') != std::string::npos || RAND_bytes(random, sizeof random) != 1)
        return "";
    std::string setting = "$6$";
    for (unsigned char r : random)
        setting += SALT[r % 64];
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char *hashed = crypt_r(password.c_str(), setting.c_str(), &data);
    // crypt_r may report failure by a short text such as "*0" instead of null, hence the prefix
    // test. The hash is copied here because it lies in data, which is wiped next.
    std::string result = hashed && utilities::starts_with(hashed, "$6$") ? hashed : "";
    OPENSSL_cleanse(&data, sizeof data);
    return result;
}

} // namespace tarnvale
