/*
 * Checks how the library recognises disguised forms of the factory password, how it encrypts and
 * decrypts text with Blowfish in CBC mode, and how it reads the key file. Encrypted values are
 * base64 of an 8-byte IV followed by padded blocks. Fixed vectors tie that format to openssl,
 * round trips cover key and text lengths, and a table of damaged values must be refused with
 * EINVAL. Two small helpers turn the library's allocated strings into std::string, so that a
 * refusal shows as "<null>" in comparisons.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <openssl/evp.h>

#include "blowfish.h"
#include "internal.h"
#include "testdir.h"

namespace {

// The expectations amount to this: case is ignored, look-alikes such as 3 for e or 0 for o count
// as the letter, and digits, punctuation and blanks around the word do not matter, while anything
// inserted inside it does. In "1pelmor4" the first 1 could pass for an l and the last 4 must count
// as an a, so neither dropping all outer digits nor folding all of them is enough.
TEST(FactoryPassword, VariantsAndOtherPasswords)
{
    struct {
        const char *text;
        int expected;
    } cases[] = {
        {"pelmora", 1},
        {"PELMORA", 1},
        {"PelMorA", 1},
        {"p3lm0r4", 1},
        {"Pe1mor@", 1},
        {"pe!m0ra", 1},
        {"pe|mora", 1},
        {"peimora", 1},
        {"pelmora1", 1},
        {"2024pelmora", 1},
        {"#p3lm0r4!!", 1},
        {"  pelmora ", 1},
        {"1pelmor4", 1},        // a leading digit that is also a look-alike
        {"pelmora\t", 1},
        {"pelmor", 0},
        {"elmora", 0},
        {"pelmoras", 0},        // letters added are another word
        {"xpelmora", 0},
        {"pel-mora", 0},
        {"p e l m o r a", 0},
        {"pellmora", 0},
        {"pelmora\x01", 0},     // control characters are not punctuation
        {"pelmora\xc3\xa9", 0},
        {"", 0},
        {"correct horse", 0},
        {"p5lmora", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_factory_password(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(is_factory_password(nullptr), 0);
}

const unsigned char DEFAULT_KEY[] = TARNVALE_BLOWFISH_DEFAULT_KEY;
// The macro is a string literal, so the array has a closing NUL that is not part of the key.
const size_t DEFAULT_LEN = sizeof DEFAULT_KEY - 1;

// Takes ownership of the string and frees it. Null becomes "<null>", which keeps a failed call
// apart from an empty result.
std::string take(char *s)
{
    std::string copy = s ? s : "<null>";
    free(s);
    return copy;
}

std::string decrypt(const char *text, const unsigned char *key = DEFAULT_KEY, size_t length = DEFAULT_LEN)
{
    return take(blowfish_decrypt_with_key(text, key, length));
}

// Vectors made with `openssl enc -bf-cbc -provider legacy -provider default -K <hex key> -iv <iv>`,
// the IV put in front and the whole in base64.
TEST(ValueCipher, KnownAnswers)
{
    // Blowfish repeats the key bytes cyclically while building its schedule, which is why a key
    // and its doubling are equivalent.
    const unsigned char short_key[] = "k3y!k3y!";  // the same schedule as "k3y!k3y!k3y!k3y!"
    struct {
        const char *text;
        const unsigned char *key;
        size_t length;
        const char *plain;
    } cases[] = {
        {"AAQBIeWJTrcVjJhVTY3k3y5fCISSLtZ2", DEFAULT_KEY, DEFAULT_LEN, "secret value"},
        {"AAECAwQFBgc7snsH1eqplA==", DEFAULT_KEY, DEFAULT_LEN, ""},
        {"8OHSw7SlloeRthqz9E+Ez61LR+lWlymw", short_key, 8, "exactly8"},
    };
    // Whether the process itself has Blowfish stays as it was.
    EVP_CIPHER *before = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    for (const auto &c : cases)
        EXPECT_EQ(decrypt(c.text, c.key, c.length), c.plain) << c.text;
    // The fetch uses the process's default library context. If the cipher code loaded the legacy
    // provider there, a null before would turn into a non-null result now.
    EVP_CIPHER *after = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    EXPECT_EQ(after != nullptr, before != nullptr);
    // Either pointer may be null, which EVP_CIPHER_free accepts.
    EVP_CIPHER_free(before);
    EVP_CIPHER_free(after);
}

TEST(ValueCipher, RoundTripsOverKeyAndTextLengths)
{
    // The one extra byte allows key + 1 to be read for BLOWFISH_KEY_MAX bytes further down without
    // leaving the array.
    const unsigned char key[BLOWFISH_KEY_MAX + 1] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRST";
    // Lengths 7, 8 and 9 lie around the block size, where the amount of padding changes.
    std::string texts[] = {"", "x", "seven77", "eight888", "nine99999", std::string(1000, 'q'),
                           "caf\xc3\xa9 \"quoted\" & <tags> = %s"};
    for (size_t length : {size_t(BLOWFISH_KEY_MIN), size_t(16), size_t(29), size_t(BLOWFISH_KEY_MAX)}) {
        for (const std::string &text : texts) {
            // Padding is always added, a whole block if the text already fills its last one.
            // "eight888" takes 2 blocks, so with the IV there are 24 bytes and 32 base64
            // characters; "x" takes 1 block, giving 16 bytes and 24 characters.
            std::string sealed = take(blowfish_encrypt_with_key(text.c_str(), key, length));
            ASSERT_NE(sealed, "<null>");
            // IV and the padded text, in base64.
            EXPECT_EQ(sealed.size(), 4 * ((8 + (text.size() / 8 + 1) * 8 + 2) / 3)) << length;
            EXPECT_EQ(decrypt(sealed.c_str(), key, length), text) << length << " " << text;
            // Another key does not give the text back.
            EXPECT_NE(decrypt(sealed.c_str(), key + 1, length), text) << length;
        }
    }
    // A fresh IV every time.
    EXPECT_NE(take(blowfish_encrypt_with_key("same", key, 16)), take(blowfish_encrypt_with_key("same", key, 16)));
}

TEST(ValueCipher, RefusesWhatIsNotAnEncryptedValue)
{
    const char *good = "AAQBIeWJTrcVjJhVTY3k3y5fCISSLtZ2";
    // The cases fail at different stages: base64 form, length, padding, and finally the decrypted
    // text. "not whole blocks", for example, decodes to 15 bytes, 8 of IV and 7 of data. A valid
    // pad byte lies between 1 and 8, so both 0 and 9 are refused.
    struct {
        const char *text;
        const char *why;
    } cases[] = {
        {"", "empty"},
        {"AAECAwQFBgc=", "IV only"},
        {"AAECAwQFBgcFZIWtwn3a", "not whole blocks"},
        {"AAECAwQFBgdJtTsGMF3y9u1jXFMFOnE", "not a multiple of four"},
        {"AAQBIeWJTrcVjJhVTY3k3y5fCISSLtZ2\n", "line end"},
        {" AAQBIeWJTrcVjJhVTY3k3y5fCISSLtZ2", "blank"},
        {"AAECAwQFBgdJtTsG=F3y9u1jXFMFOnE9", "padding inside"},
        {"AAECAwQFBgdJtTsGMF3y9u1jXFMFOn=9", "padding before the end"},
        {"AAECAwQFBgdJtTsGMF3y9u1jXFMFOnE*", "not the alphabet"},
        {"AAECAwQFBgdJtTsGMF3y9u1jXFMFOnF9", "last block changed"},
        {"AAECAwQFBgdMT8YqUqKv5Q==", "pad byte 0"},
        {"AAECAwQFBgfYsBA3YAIioA==", "pad byte 9"},
        {"AAECAwQFBgfeOqDLPLrceg==", "pad bytes differ"},
        {"AAECAwQFBgcFZIWtwn3aww==", "line feed in the text"},
        {"AAECAwQFBgdKkMdCqV6XCw==", "NUL in the text"},
        {"AAECAwQFBgdpfyWJTfnvI6P3WlnKT2eD", "tab in the text"},
        {"AAECAwQFBgdTmirLh70wqA==", "DEL in the text"},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(blowfish_decrypt_with_key(c.text, DEFAULT_KEY, DEFAULT_LEN), nullptr) << c.why;
        EXPECT_EQ(errno, EINVAL) << c.why;
    }
    EXPECT_EQ(blowfish_decrypt_with_key(nullptr, DEFAULT_KEY, DEFAULT_LEN), nullptr);
    // Keys outside Blowfish's lengths.
    EXPECT_EQ(blowfish_decrypt_with_key(good, DEFAULT_KEY, BLOWFISH_KEY_MIN - 1), nullptr);
    EXPECT_EQ(blowfish_encrypt_with_key("x", DEFAULT_KEY, 0), nullptr);
    // Nothing is encrypted that could not be decrypted.
    for (const char *text : {"a\nb", "tab\there", "\x7f"}) {
        // Cleared on each pass, so that an EINVAL left by the previous text cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(blowfish_encrypt_with_key(text, DEFAULT_KEY, DEFAULT_LEN), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(blowfish_encrypt_with_key(nullptr, DEFAULT_KEY, DEFAULT_LEN), nullptr);
}

TEST(ValueCipher, KeyFile)
{
    TestDir dir;
    // Only the first line counts, without its LF or CR LF. An absent file selects the default key,
    // but a file with a bad key is an error: "abc" is too short where "four" is accepted, an empty
    // first line is not skipped, and the last entry's 57 characters are too long.
    struct {
        const char *content;  // NULL: no file
        int result;
        std::string key;
    } cases[] = {
        {nullptr, 0, TARNVALE_BLOWFISH_DEFAULT_KEY},
        {"my own key\n", 0, "my own key"},
        {"windows key\r\nsecond line\n", 0, "windows key"},
        {"no line end", 0, "no line end"},
        {"four", 0, "four"},
        {"abc\n", -1, ""},
        {"", -1, ""},
        {"\nkey after an empty line\n", -1, ""},
        {"123456789012345678901234567890123456789012345678901234567", -1, ""},
    };
    for (const auto &c : cases) {
        std::string path = dir.path() + "/key";
        // Removes the previous case's file, so that a case with null content really finds none.
        unlink(path.c_str());
        if (c.content)
            dir.write("key", c.content);
        unsigned char key[BLOWFISH_KEY_MAX];
        size_t length = 0;
        errno = 0;
        EXPECT_EQ(blowfish_key_read(path.c_str(), key, &length), c.result) << (c.content ? c.content : "absent");
        if (c.result == 0) {
            // The key is raw bytes without a closing NUL, so the length must go along with it.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(key), length), c.key);
        } else {
            EXPECT_EQ(errno, EINVAL);
        }
    }
    // A key file that is there but cannot be read fails rather than falling back.
    unsigned char key[BLOWFISH_KEY_MAX];
    size_t length = 0;
    // A directory is used as the path because reading one fails even for root, whom file
    // permissions would not stop.
    EXPECT_EQ(blowfish_key_read(dir.path().c_str(), key, &length), -1);
    EXPECT_EQ(errno, EISDIR);
}

} // namespace
