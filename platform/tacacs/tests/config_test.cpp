// Client settings from the configuration tree, and the secret kept out of logs.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "confstore.h"
#include "tacplus.h"
#include "tactest.h"

namespace {

// The fixture gives each test its own scratch folder. Repeated loads within a test rewrite the
// same config.xml, so a load sees nothing of the one before.
class TreeConfig : public ::testing::Test {
protected:
    // Load the client configuration from a tree whose <tacacs> element holds BODY.
    struct tac_config *load(const std::string &body)
    {
        std::string path = dir_.path() + "/config.xml";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before it is opened below. BODY goes in unescaped and must be well-formed XML.
        std::ofstream(path) << "<config><auth><tacacs>" << body << "</tacacs></auth></config>\n";
        xmldb *db = xmldb_open(path.c_str());
        EXPECT_NE(db, nullptr);
        struct tac_config *cfg = tac_config_from_db(db);
        // Closing the tree may change errno, and callers check the value left by
        // tac_config_from_db. The configuration is used after the tree is closed, and the caller
        // frees it.
        int e = errno;
        xmldb_close(db);
        errno = e;
        return cfg;
    }
    // TOTAL is given apart from the items so that a test can state fewer servers than the tree
    // holds.
    static std::string servers(const std::string &items, int total)
    {
        return "<servers><total>" + std::to_string(total) + "</total>" + items + "</servers>";
    }
    tactest::ScratchDir dir_;
};

TEST_F(TreeConfig, DefaultsAndLimits)
{
    struct tac_config *cfg = load("");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->server_count, 0u);
    EXPECT_EQ(cfg->timeout_ms, 5000);
    EXPECT_TRUE(cfg->secret == nullptr || cfg->secret[0] == '\0');
    tac_config_free(cfg);

    // The tree holds seconds and the client milliseconds, so "2" becomes 2000. Zero, negative and
    // unreadable values fall back to the default of 5000, while large ones are cut to 60000:
    // "3600" gives a minute, not an hour.
    const struct {
        const char *text;
        int ms;
    } timeouts[] = {{"2", 2000}, {"0", 5000}, {"-3", 5000}, {"junk", 5000}, {"60", 60000}, {"3600", 60000}};
    for (const auto &t : timeouts) {
        cfg = load(std::string("<timeout>") + t.text + "</timeout>");
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg->timeout_ms, t.ms) << t.text;
        tac_config_free(cfg);
    }
}

TEST_F(TreeConfig, ServersInOrderUnusableOnesSkipped)
{
    // Servers 1, 3 and 7 survive. Number 4 has a port above 65535, number 5 has trailing text
    // after the digits and number 6 has no address. "0049" must be read as decimal 49, not as
    // octal.
    std::string items =
        "<server1><address>10.0.0.1</address></server1>"
        "<server2><address>tacacs.example.com</address></server2>"  // a name: not resolved
        "<server3><address>10.0.0.3</address><port>4949</port></server3>"
        "<server4><address>10.0.0.4</address><port>70000</port></server4>"
        "<server5><address>10.0.0.5</address><port>49x</port></server5>"
        "<server6></server6>"
        "<server7><address>::1</address><port>0049</port></server7>"
        "<server8><address>10.0.0.8</address></server8>";  // beyond total
    struct tac_config *cfg = load(servers(items, 7));
    ASSERT_NE(cfg, nullptr);
    // The survivors are packed together, so server3 lands at index 1 and server7 at index 2. A
    // missing port becomes 49.
    ASSERT_EQ(cfg->server_count, 3u);
    EXPECT_STREQ(cfg->servers[0].address, "10.0.0.1");
    EXPECT_EQ(cfg->servers[0].port, 49);
    EXPECT_STREQ(cfg->servers[1].address, "10.0.0.3");
    EXPECT_EQ(cfg->servers[1].port, 4949);
    EXPECT_STREQ(cfg->servers[2].address, "::1");
    EXPECT_EQ(cfg->servers[2].port, 49);
    tac_config_free(cfg);

    std::string many;
    for (int k = 1; k <= TAC_MAX_SERVERS + 2; k++)
        many += "<server" + std::to_string(k) + "><address>10.1.0." + std::to_string(k) + "</address></server" +
                std::to_string(k) + ">";
    // Two servers more than the array holds: the surplus is dropped and the load still succeeds.
    cfg = load(servers(many, TAC_MAX_SERVERS + 2));
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->server_count, unsigned(TAC_MAX_SERVERS));
    tac_config_free(cfg);
}

TEST_F(TreeConfig, SecretMustBeVeiled)
{
    std::string veiled = tarnvale::utilities::getPwveilatedPassword("my tac key");
    struct tac_config *cfg = load("<secret>" + veiled + "</secret>");
    ASSERT_NE(cfg, nullptr);
    EXPECT_STREQ(cfg->secret, "my tac key");
    tac_config_free(cfg);

    // A secret that does not open fails the whole load, unlike a bad server, which is just
    // skipped. Otherwise the client could run with no secret or a wrong one.
    std::string other_key = tarnvale::utilities::pwveil("my tac key", "another appliance's key");
    for (const std::string &bad : {std::string("plain text secret"), other_key, std::string("pwv1$AAAA")}) {
        // Cleared on each round, so that EINVAL from the previous value cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(load("<secret>" + bad + "</secret>"), nullptr) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
}

TEST_F(TreeConfig, SecretNeverLogged)
{
    const std::string secret = "Zq7-never-in-logs";
    // Both servers start before the capture and so inherit the real standard output; what they
    // print stays out of the captured text.
    tactest::TacServer good({"--key", secret, "--reply", "pass_add"});
    tactest::TacServer hostile({"--key", secret, "--fault", "unencrypted"});
    ASSERT_NE(good.port(), 0);
    ASSERT_NE(hostile.port(), 0);
    std::string out;
    {
        tactest::LogCapture capture;
        // A secret that does not open, then exchanges that pass and fail.
        EXPECT_EQ(load("<secret>" + tarnvale::utilities::pwveil(secret, "x") + "</secret>"), nullptr);
        // The first server's reply is accepted. The second sets the unencrypted flag although a
        // secret is configured, which drives the client through its refusal path and the message
        // looked for below.
        for (int port : {good.port(), hostile.port()}) {
            std::string items = "<server1><address>127.0.0.1</address><port>" + std::to_string(port) +
                                "</port></server1>";
            struct tac_config *cfg =
                load(servers(items, 1) + "<secret>" + tarnvale::utilities::getPwveilatedPassword(secret) +
                     "</secret><timeout>3</timeout>");
            ASSERT_NE(cfg, nullptr);
            tac_session *s = tac_connect_config(cfg);
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(tac_author_send(s, "alice", "port01", "", nullptr), 0);
            struct tac_author_reply reply;
            // A reply is freed just when the read succeeded.
            if (tac_author_read(s, &reply) >= 0)
                tac_author_reply_free(&reply);
            tac_close(s);
            tac_config_free(cfg);
        }
        out = capture.text();
    }
    EXPECT_NE(out.find("refused"), std::string::npos) << out;  // the log is really captured
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

} // namespace
