// Object names and the TACACS+ answer as the access decisions see it.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "confstore.h"
#include "portaccess.h"
#include "tactest.h"

namespace {

// Zeroing first leaves every field not set here at 0. strncpy may use the whole target field, so a
// name that fills it has no closing NUL.
struct port_outlet outlet(uint32_t type, const char *target, uint32_t number)
{
    struct port_outlet o;
    memset(&o, 0, sizeof o);
    o.type = type;
    strncpy(o.target, target, sizeof o.target);
    o.outlet = number;
    return o;
}

TEST(OutletObject, Names)
{
    // Each row gives the exact name expected. A serial target loses its /dev/ prefix, and the
    // number is padded to two digits, so 3 gives 03 while 100 keeps its three.
    const struct {
        struct port_outlet o;
        const char *name;  // nullptr: no name
    } cases[] = {
        {outlet(PORT_OUTLET_SERIAL, "/dev/port05", 3), "rpc-port05-outlet03"},
        {outlet(PORT_OUTLET_SERIAL, "port12", 12), "rpc-port12-outlet12"},
        {outlet(PORT_OUTLET_SERIAL, "/dev/port05", 100), "rpc-port05-outlet100"},
        {outlet(PORT_OUTLET_NETWORK, "192.168.1.20", 2), "rpc-192.168.1.20-outlet02"},
        {outlet(PORT_OUTLET_NETWORK, "pdu-port", 1), "rpc-pdu-port-outlet01"},  // an address is taken whole
        {outlet(PORT_OUTLET_SERIAL, "/dev/ttyS1", 1), nullptr},
        {outlet(PORT_OUTLET_SERIAL, "", 1), nullptr},
        {outlet(7, "/dev/port05", 1), nullptr},
    };
    for (const auto &c : cases) {
        // Refilled on each pass, so a name left by the previous row cannot satisfy the comparison.
        char buf[64] = "untouched";
        int r = access_outlet_object(&c.o, buf, sizeof buf);
        if (c.name) {
            EXPECT_EQ(r, 0) << c.name;
            EXPECT_STREQ(buf, c.name);
        } else {
            EXPECT_EQ(r, -1) << c.o.target;
        }
    }
    // A target that fills its field without a closing NUL is read no further.
    struct port_outlet full = outlet(PORT_OUTLET_NETWORK, "", 4);
    // Overwrites every byte of the field, so no NUL is left inside it.
    memset(full.target, '9', sizeof full.target);
    char buf[64];
    ASSERT_EQ(access_outlet_object(&full, buf, sizeof buf), 0);
    // The fixed parts and the closing NUL take 4 + 9 + 1 = 14 bytes, so buf has room for a target
    // field of up to 50.
    EXPECT_EQ(std::string(buf), "rpc-" + std::string(sizeof full.target, '9') + "-outlet04");
    // No room: refused, never cut.
    struct port_outlet o = outlet(PORT_OUTLET_SERIAL, "/dev/port05", 3);
    // The full name has 19 characters and needs 20 bytes, twice what is offered here.
    EXPECT_EQ(access_outlet_object(&o, buf, 10), -1);
}

// tacacs_authorize against the test server, with the tree a scratch file holds.
class Authorize : public ::testing::Test {
protected:
    // Returns the raw answer: 1 for granted, 0 for refused, -1 when there is no valid answer. A
    // non-null o takes precedence over object.
    int authorize(int port, const std::string &extra, const char *object = "port05",
                  const struct port_outlet *o = nullptr)
    {
        std::string path = dir_.path() + "/config.xml";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before xmldb_open reads it. Each call replaces the previous configuration.
        std::ofstream(path) << "<config><auth><tacacs><servers><total>1</total><server1><address>127.0.0.1"
                               "</address><port>"
                            << port << "</port></server1></servers><secret>"
                            << tarnvale::utilities::getPwveilatedPassword("tk") << "</secret><timeout>2</timeout>"
                            << extra << "</tacacs></auth></config>\n";
        xmldb *db = xmldb_open(path.c_str());
        // EXPECT is used because googletest's ASSERT macros need a function returning void.
        EXPECT_NE(db, nullptr);
        int r = o ? tacacs_authorize_outlet(db, "alice", o) : tacacs_authorize(db, "alice", object);
        xmldb_close(db);
        return r;
    }
    tactest::ScratchDir dir_;
};

TEST_F(Authorize, AnswerForEveryReply)
{
    // Only pass_add grants access. The other well-formed verdicts give 0, while an error reply or
    // a broken exchange gives -1.
    const struct {
        std::vector<std::string> args;
        int answer;
    } cases[] = {
        {{"--reply", "pass_add"}, 1},
        {{"--reply", "pass_repl"}, 0},
        {{"--reply", "fail"}, 0},
        {{"--reply", "follow"}, 0},
        {{"--reply", "error"}, -1},
        {{"--fault", "silent"}, -1},
        {{"--fault", "close"}, -1},
        {{"--fault", "wrong_session"}, -1},
        {{"--fault", "unencrypted"}, -1},
        {{"--fault", "oversize"}, -1},
    };
    for (const auto &c : cases) {
        // The key has to match the secret that authorize writes into the configuration.
        std::vector<std::string> args = {"--key", "tk"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        tactest::TacServer server(args);
        // Port 0 itself yields -1, as the last check shows, so without this stop the rows
        // expecting -1 would pass with no server running.
        ASSERT_NE(server.port(), 0);
        EXPECT_EQ(authorize(server.port(), ""), c.answer) << c.args.back();
    }
    EXPECT_EQ(authorize(0, ""), -1);  // no usable server
}

TEST_F(Authorize, RequestCarriesAccountObjectAndService)
{
    tactest::TacServer server({"--key", "tk"});
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(authorize(server.port(), ""), 1);
    // The extra element replaces the service name raccess that the first request carries by
    // default.
    EXPECT_EQ(authorize(server.port(), "<service>shell</service>", "port12"), 1);
    struct port_outlet o = outlet(PORT_OUTLET_SERIAL, "/dev/port05", 3);
    EXPECT_EQ(authorize(server.port(), "", nullptr, &o), 1);
    // One log covers all three requests. The searches match exact text, including field order and
    // spacing.
    std::string log = server.log();
    EXPECT_NE(log.find("\"user\": \"alice\", \"port\": \"port05\", \"rem_addr\": \"\", \"args\": [\"service=raccess\"]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"port\": \"port12\", \"rem_addr\": \"\", \"args\": [\"service=shell\"]"), std::string::npos)
        << log;
    EXPECT_NE(log.find("\"port\": \"rpc-port05-outlet03\""), std::string::npos) << log;

    // An outlet without an object name never reaches the server.
    struct port_outlet tty = outlet(PORT_OUTLET_SERIAL, "/dev/ttyS1", 1);
    tactest::LogCapture capture;
    EXPECT_EQ(authorize(server.port(), "", nullptr, &tty), -1);
    EXPECT_NE(capture.text().find("Could not allocate RPC lookup string"), std::string::npos);
    // The log is fetched again because the earlier copy predates this call.
    EXPECT_EQ(server.log().find("ttyS1"), std::string::npos);
}

} // namespace
