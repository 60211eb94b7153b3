// The access decisions inside the box, with the fixture's accounts and groups:
// netlocal and netplain have "netgrp" as primary group, netlocal and locuser are
// members of "lab", which may use port 5 and switch outlets port05:3, 10.0.0.9:2
// and ttyS1:1.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "access_internal.h"
#include "confstore.h"
#include "tactest.h"

namespace {

const char CONFIG[] = "/etc/config/config.xml";
const char PASSWD[] = "/etc/passwd";

std::string read_file(const char *path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The fixture's tree with AUTH put in after <config>.
std::string tree_with(const std::string &auth)
{
    static const std::string fixture = read_file(CONFIG);
    std::string text = fixture;
    size_t at = text.find("<config>");
    return text.insert(at + strlen("<config>"), auth);
}

uid_t uid_of(const char *name)
{
    const struct passwd *pw = getpwnam(name);
    EXPECT_NE(pw, nullptr) << name;
    return pw ? pw->pw_uid : uid_t(4242);
}

// The TACACS+ server as the decisions see it: a fixed answer, and what was asked.
struct Fake {
    std::string path;  // tree to open; "" for none
    int answer = 0;
    std::vector<std::string> asked;
    static xmldb *open(void *ctx)
    {
        auto *f = static_cast<Fake *>(ctx);
        return f->path.empty() ? nullptr : xmldb_open(f->path.c_str());
    }
    static int authorize(void *ctx, xmldb *, const char *account, const char *object)
    {
        auto *f = static_cast<Fake *>(ctx);
        f->asked.push_back(std::string(account) + " " + object);
        return f->answer;
    }
    struct access_ops ops() { return {open, authorize, this}; }
};

struct port_outlet outlet(uint32_t type, const char *target, uint32_t number)
{
    struct port_outlet o;
    memset(&o, 0, sizeof o);
    o.type = type;
    snprintf(o.target, sizeof o.target, "%s", target);
    o.outlet = number;
    return o;
}

// One thing to decide on: port 5, or one of the outlets of a port.
struct Subject {
    const char *what;
    const char *object;
    int port;
    struct port_outlet o;
    int decide(struct access_ops *ops, int unauth, uid_t uid) const
    {
        return port ? port_access_check(ops, port, unauth, uid) : outlet_access_check(ops, &o, unauth, uid);
    }
};

const Subject SUBJECTS[] = {
    {"port 5", "port05", 5, {}},
    {"serial outlet", "rpc-port05-outlet03", 0, outlet(PORT_OUTLET_SERIAL, "/dev/port05", 3)},
    {"network outlet", "rpc-10.0.0.9-outlet02", 0, outlet(PORT_OUTLET_NETWORK, "10.0.0.9", 2)},
};

// Users in the order of the expectation strings below.
const char *const USERS[] = {"netlocal", "locuser", "netplain", "plain"};

TEST(Decisions, ModeTable)
{
    // Per type: allowed for the four users with TACACS+ answering 1, then 0, then
    // -1; and which users the server is asked about.
    struct Mode {
        const char *type;
        const char *allowed;
        const char *asked;
    };
    const Mode LOCAL = {"", "1100" "1100" "1100", "0000"};
    const Mode modes[] = {
        {"local", LOCAL.allowed, LOCAL.asked},
        {"", LOCAL.allowed, LOCAL.asked},
        {"radius", LOCAL.allowed, LOCAL.asked},
        {"tacacs", "1111" "1000" "1000", "1111"},
        {"localtacacs", "1111" "1100" "1100", "0011"},
        {"tacacslocal", "1111" "1100" "1100", "1111"},
        {"tacacsdownlocal", "1111" "1000" "1100", "1111"},
        {"TacacsDownLocal", "1111" "1000" "1100", "1111"},
    };
    const int answers[] = {1, 0, -1};
    tactest::ScratchDir dir;
    for (const auto &m : modes) {
        for (bool remote_groups : {true, false}) {
            Fake fake;
            fake.path = dir.path() + "/config.xml";
            std::ofstream(fake.path) << tree_with(std::string("<auth><type>") + m.type +
                                                  "</type><useremotegroups>" + (remote_groups ? "on" : "off") +
                                                  "</useremotegroups></auth>");
            const Mode &want = remote_groups ? m : LOCAL;
            for (int a = 0; a < 3; a++) {
                for (int u = 0; u < 4; u++) {
                    for (const Subject &s : SUBJECTS) {
                        fake.answer = answers[a];
                        fake.asked.clear();
                        struct access_ops ops = fake.ops();
                        int got = s.decide(&ops, 0, uid_of(USERS[u]));
                        std::string row = std::string("type '") + m.type + "' remote groups " +
                                          (remote_groups ? "on" : "off") + ", answer " +
                                          std::to_string(answers[a]) + ", " + USERS[u] + ", " + s.what;
                        EXPECT_EQ(got, want.allowed[a * 4 + u] - '0') << row;
                        std::vector<std::string> asked;
                        if (want.asked[u] == '1')
                            asked.push_back(std::string(USERS[u]) + " " + s.object);
                        EXPECT_EQ(fake.asked, asked) << row;
                    }
                }
            }
        }
    }
}

TEST(Decisions, SerialOutletWithoutPortNameIsNoDecision)
{
    // ttyS1 has no object name: TACACS+ gives -1 without being asked.
    const struct {
        const char *type;
        const char *allowed;  // netlocal, locuser, netplain, plain
    } cases[] = {{"tacacs", "1000"}, {"tacacsdownlocal", "1100"}, {"tacacslocal", "1100"}};
    tactest::ScratchDir dir;
    struct port_outlet tty = outlet(PORT_OUTLET_SERIAL, "/dev/ttyS1", 1);
    for (const auto &c : cases) {
        Fake fake;
        fake.path = dir.path() + "/config.xml";
        fake.answer = 1;
        std::ofstream(fake.path) << tree_with(std::string("<auth><type>") + c.type +
                                              "</type><useremotegroups>true</useremotegroups></auth>");
        struct access_ops ops = fake.ops();
        tactest::LogCapture capture;
        for (int u = 0; u < 4; u++)
            EXPECT_EQ(outlet_access_check(&ops, &tty, 0, uid_of(USERS[u])), c.allowed[u] - '0')
                << c.type << " " << USERS[u];
        EXPECT_TRUE(fake.asked.empty()) << c.type;
        EXPECT_NE(capture.text().find("Could not allocate RPC lookup string"), std::string::npos);
    }
}

// Runs with the fixture's passwd, or with the account "unauth" taken out.
class Identity : public ::testing::Test {
protected:
    void SetUp() override { passwd_ = read_file(PASSWD); }
    void TearDown() override { std::ofstream(PASSWD) << passwd_; }
    void remove_unauth()
    {
        std::istringstream in(passwd_);
        std::ofstream out(PASSWD);
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, 7, "unauth:") != 0)
                out << line << "\n";
    }
    std::string passwd_;
};

TEST_F(Identity, RootUnauthAndLookupFailures)
{
    const uid_t unauth_uid = uid_of("unauth");
    const struct {
        const char *user;  // nullptr: uid 4242, no account
        int subject;       // index into SUBJECTS
        int unauth_port;   // the port allows unauthenticated access
        bool unauth_present;
        bool config;       // the tree can be read
        int allowed;
        const char *log;   // expected log text, or nullptr
    } cases[] = {
        // uid 0 keeps its right whatever else is missing.
        {"root", 0, 1, false, false, 1, nullptr},
        {"root", 1, 1, false, false, 1, nullptr},
        {"root", 2, 0, false, false, 1, nullptr},
        // "unauth" on ports and outlets open to unauthenticated access, without the tree.
        {"unauth", 0, 1, true, false, 1, nullptr},
        {"unauth", 1, 1, true, false, 1, nullptr},
        {"unauth", 2, 1, true, false, 1, nullptr},
        // ... and nowhere else: it has no rights of its own.
        {"unauth", 0, 0, true, true, 0, nullptr},
        {"unauth", 1, 0, true, true, 0, nullptr},
        {"unauth", 2, 0, true, true, 0, nullptr},
        // Other users on such a port are decided as usual, unless "unauth" is missing.
        {"locuser", 0, 1, true, true, 1, nullptr},
        {"plain", 0, 1, true, true, 0, nullptr},
        {"locuser", 0, 1, false, true, 0, "'unauth' user not found"},
        {"locuser", 1, 1, false, true, 0, "'unauth' user not found"},
        // Where unauthenticated access is off, a missing "unauth" does not matter.
        {"locuser", 0, 0, false, true, 1, nullptr},
        {"locuser", 1, 0, false, true, 1, nullptr},
        {nullptr, 0, 0, true, true, 0, "No user on system with id: 4242"},
        {nullptr, 2, 0, true, true, 0, "No user on system with id: 4242"},
        {"locuser", 0, 0, true, false, 0, "Database lookup failed"},
        {"locuser", 2, 0, true, false, 0, "Database lookup failed"},
    };
    tactest::ScratchDir dir;
    const std::string tree = dir.path() + "/config.xml";
    std::ofstream(tree) << tree_with("<auth><type>local</type></auth>");
    for (const auto &c : cases) {
        uid_t uid = c.user ? (strcmp(c.user, "unauth") == 0 ? unauth_uid : uid_of(c.user)) : uid_t(4242);
        if (c.unauth_present)
            TearDown();
        else
            remove_unauth();
        Fake fake;
        fake.path = c.config ? tree : "";
        fake.answer = 0;
        struct access_ops ops = fake.ops();
        std::string log;
        int got;
        {
            tactest::LogCapture capture;
            got = SUBJECTS[c.subject].decide(&ops, c.unauth_port, uid);
            log = capture.text();
        }
        std::string row = std::string(c.user ? c.user : "uid 4242") + ", " + SUBJECTS[c.subject].what +
                          (c.unauth_port ? ", unauthenticated access" : "") +
                          (c.unauth_present ? "" : ", no unauth") + (c.config ? "" : ", no tree");
        EXPECT_EQ(got, c.allowed) << row;
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << row << ": " << log;
        }
    }
}

// The production path: /etc/config/config.xml and the real client against the test server.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { saved_ = read_file(CONFIG); }
    void TearDown() override { std::ofstream(CONFIG) << saved_; }
    void configure(const char *type, int port, const char *service = "")
    {
        // Built before the file is opened, which empties it.
        std::string text = tree_with(
            std::string("<auth><type>") + type + "</type><useremotegroups>on</useremotegroups><tacacs><service>" +
            service + "</service><servers><total>1</total><server1><address>127.0.0.1</address><port>" +
            std::to_string(port) + "</port></server1></servers><secret>" +
            tarnvale::utilities::getPwveilatedPassword("box secret") + "</secret><timeout>2</timeout></tacacs></auth>");
        std::ofstream(CONFIG) << text;
    }
    std::string saved_;
};

TEST_F(EndToEnd, TacacsDownLocalAgainstTheServer)
{
    const struct port_outlet serial = outlet(PORT_OUTLET_SERIAL, "/dev/port05", 3);
    const struct {
        std::vector<std::string> server;  // empty: no server
        const char *user;
        int port_allowed;
        int outlet_allowed;
    } cases[] = {
        {{"--reply", "fail"}, "locuser", 0, 0},       // refused, not in netgrp
        {{"--reply", "fail"}, "netlocal", 1, 1},      // refused, netgrp falls back to local rights
        {{"--reply", "pass_repl"}, "locuser", 0, 0},
        {{}, "locuser", 1, 1},                        // server down: local rights
        {{"--reply", "error"}, "locuser", 1, 1},      // no decision: local rights
        {{"--fault", "silent"}, "locuser", 1, 1},     // no answer within the time-out
        {{"--fault", "unencrypted"}, "plain", 0, 0},  // a reply that fails a check never passes
        {{"--reply", "pass_add"}, "plain", 1, 1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--key", "box secret"};
        args.insert(args.end(), c.server.begin(), c.server.end());
        tactest::TacServer server(args);
        int port = server.port();
        if (c.server.empty()) {
            // Nothing listens on the box's loopback here.
            port = 4949;
        }
        ASSERT_NE(port, 0);
        configure("tacacsdownlocal", port);
        std::string row = std::string(c.user) + (c.server.empty() ? " no server" : " " + c.server.back());
        EXPECT_EQ(port_access_allowed(5, 0, uid_of(c.user)), c.port_allowed) << row;
        EXPECT_EQ(outlet_access_allowed(&serial, 0, uid_of(c.user)), c.outlet_allowed) << row;
    }
}

TEST_F(EndToEnd, RequestAsTheServerSeesIt)
{
    tactest::TacServer server({"--key", "box secret"});
    ASSERT_NE(server.port(), 0);
    configure("tacacs", server.port(), "pvaccess");
    const struct port_outlet network = outlet(PORT_OUTLET_NETWORK, "10.0.0.9", 2);
    EXPECT_EQ(port_access_allowed(5, 0, uid_of("plain")), 1);
    EXPECT_EQ(outlet_access_allowed(&network, 0, uid_of("netplain")), 1);
    std::string log = server.log();
    EXPECT_NE(log.find("\"user\": \"plain\", \"port\": \"port05\", \"rem_addr\": \"\", "
                       "\"args\": [\"service=pvaccess\"]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"user\": \"netplain\", \"port\": \"rpc-10.0.0.9-outlet02\""), std::string::npos) << log;
}

} // namespace
