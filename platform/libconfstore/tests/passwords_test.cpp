/*
 * Checks two ways of keeping a password: a veil that its key can undo, and a one-way crypt hash.
 * The veil tests make a veil, then damage it or switch keys, and expect the check to say no. The
 * hash test passes the stored text back to crypt, as a login would.
 */
#include <crypt.h>

#include "confstore.h"
#include "fixture.h"

using namespace tarnvale;
using namespace tarnvale::utilities;

namespace {

TEST(Veil, RoundTripsAndRecognisesItsOwnForm)
{
    const std::string key = "k1";
    // The last plain text begins with the prefix yet is no veil, so it must be veiled like the
    // others and refused in its raw form.
    for (const std::string &plain : {std::string(""), std::string("secret"), std::string("with spaces and = signs"),
                                    std::string("\xc3\xa9t\xc3\xa9"), std::string(300, 'x'),
                                    std::string(PWVEIL_PREFIX) + "abc"}) {
        std::string veiled = pwveil(plain, key);
        EXPECT_TRUE(starts_with(veiled, PWVEIL_PREFIX));
        EXPECT_NE(veiled, pwveil(plain, key)) << "random IV";
        EXPECT_TRUE(pwveil_check(veiled, key)) << plain;
        EXPECT_EQ(pwunveil(veiled, key), plain);
        EXPECT_FALSE(pwveil_check(plain, key)) << plain;
    }
}

TEST(Veil, RefusesWhatIsNotAVeilOfThisKey)
{
    const std::string veiled = pwveil("secret", "k1");
    const std::string body = veiled.substr(strlen(PWVEIL_PREFIX));
    const std::string cases[] = {
        "",
        PWVEIL_PREFIX,
        std::string(PWVEIL_PREFIX) + "!!!!",
        std::string(PWVEIL_PREFIX) + body.substr(0, body.size() - 4),    // shorter than a block
        std::string(PWVEIL_PREFIX) + body + "A",                          // not base64 length
        std::string(PWVEIL_PREFIX) + body.substr(0, 4) + "=" + body.substr(5), // '=' inside
        "pwv2$" + body,
    };
    for (const std::string &text : cases) {
        EXPECT_FALSE(pwveil_check(text, "k1")) << text;
        EXPECT_THROW(pwunveil(text, "k1"), Exception) << text;
    }
}

// Under another key, or with any byte changed, a veil is refused every time:
// the padding alone would let some of them through, unveiled to garbage.
TEST(Veil, AnotherKeyOrAnAlteredTextNeverUnveils)
{
    int accepted = 0;
    for (int i = 0; i < 2000; i++) {
        // A fresh IV varies the bytes each round. Were the padding's last byte the sole test,
        // about 1 in 256 would pass, some 8 of 2000, so one round would prove little.
        std::string veiled = pwveil("secret", "k1");
        if (pwveil_check(veiled, "k2"))
            accepted++;
    }
    EXPECT_EQ(accepted, 0) << "veils of k1 that k2 opened";

    // Two blocks: a change in the first block leaves the padding intact.
    const std::string veiled = pwveil("a password of two blocks", "k1");
    const std::string body = veiled.substr(strlen(PWVEIL_PREFIX));
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Steps of 3 reach all four places of a base64 group (0, 3, 6, 9). Stopping before '=' keeps
    // strchr from returning NULL.
    for (size_t at = 0; at + 4 <= body.size() && body[at] != '='; at += 3) {
        std::string altered = body;
        // Moving to the next letter, with '/' wrapping to 'A', keeps the text valid base64, so its
        // content must cause the refusal.
        altered[at] = alphabet[(strchr(alphabet, altered[at]) - alphabet + 1) % 64];
        EXPECT_FALSE(pwveil_check(PWVEIL_PREFIX + altered, "k1")) << "changed at " << at;
    }
    EXPECT_EQ(pwunveil(veiled, "k1"), "a password of two blocks");
}

TEST(Veil, DefaultKeyWhenNoSettingFile)
{
    if (access(PWVEIL_KEY_PATH, F_OK) == 0)
        GTEST_SKIP() << PWVEIL_KEY_PATH << " exists on this host";
    EXPECT_EQ(pwveil_key(), PWVEIL_DEFAULT_KEY);
    std::string veiled = getPwveilatedPassword("pw");
    EXPECT_TRUE(isPasswordPwveilated(veiled));
    EXPECT_EQ(getPlaintextPassword(veiled), "pw");
    EXPECT_EQ(pwunveil(veiled, PWVEIL_DEFAULT_KEY), "pw");
}

TEST(CryptedPassword, VerifiesWithCrypt)
{
    TempDir dir;
    ConfigManager m(dir.write("config.xml", "<config/>"), ".");
    std::string stored = user_getcryptedpassword("s3cret pass", m);
    ASSERT_TRUE(starts_with(stored, "$6$")) << stored;
    EXPECT_NE(stored, user_getcryptedpassword("s3cret pass", m)) << "random salt";
    EXPECT_STREQ(crypt("s3cret pass", stored.c_str()), stored.c_str());
    EXPECT_STRNE(crypt("s3cret pasS", stored.c_str()), stored.c_str());
    // The explicit length keeps the NUL. crypt stops there, so a hash of this text would also
    // accept "a"; hence the empty result.
    EXPECT_EQ(user_getcryptedpassword(std::string("a\0b", 3), m), "");
}

} // namespace
