// The support library against the real appliance pieces inside the box: the
// store tallyd at /var/run/tallyd-sock, the fixture's accounts and config.xml,
// and the box's /dev/portNN nodes.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../src/internal.h"
#include "store_helpers.h"
#include "tarnvale.h"

namespace {

// Polls up to 3000 times, 10 ms apart, so it gives up after about 30 seconds. With present false
// it waits for the path to vanish.
bool wait_for_socket(bool present)
{
    struct stat st;
    for (int i = 0; i < 3000; i++) {
        if ((stat(TALLYD_SOCKET_PATH, &st) == 0) == present)
            return true;
        usleep(10000);
    }
    return false;
}

// A store connection for tests that are not about the client's time bound: a
// loaded machine may keep the store from answering within the second that
// callers get.
tallyd_conn *patient_conn()
{
    return tallyd_conn_open(TALLYD_SOCKET_PATH, 20000);
}

// Gives 0 when the file is missing or does not start with a number. To kill, 0 means the caller's
// whole process group, so a result has to be positive before it is used as a target.
pid_t store_pid()
{
    std::ifstream in("/var/run/tallyd.pid");
    int pid = 0;
    in >> pid;
    return pid;
}

// Starts the store only if none is running, and nothing stops it afterwards. Keys pushed by one
// test can therefore still be there in the next, which is why the tests use their own key names or
// overwrite what they check.
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (tarnvale_pidfile_valid("tallyd") != 0) {
            ASSERT_EQ(system("/usr/bin/tallyd"), 0);
        }
        // The start command may return before the store listens, so the socket is awaited before
        // any test connects.
        ASSERT_TRUE(wait_for_socket(true));
        ASSERT_EQ(tarnvale_pidfile_valid("tallyd"), 0);
    }
};


// Folds the three outcomes into one string so that they can be compared directly: the value,
// "<absent>" for ENOENT, or "<error ...>" with the reason. The text returned by the store client
// is freed here.
std::string get(tallyd_conn *conn, const char *key)
{
    char *text = tallyd_get_multiple(conn, key);
    std::string s = text ? text : (errno == ENOENT ? "<absent>" : std::string("<error ") + strerror(errno) + ">");
    free(text);
    return s;
}

TEST_F(Store, GetFindsTheExactKeyOnly)
{
    tallyd_conn *conn = patient_conn();
    ASSERT_NE(conn, nullptr) << strerror(errno);
    // The keys are chosen to catch loose matching: port1 is the beginning of port12, and the third
    // key contains the whole first key after "x.". The lookups below must tell them apart and must
    // not answer for a bare beginning or a tail.
    ASSERT_EQ(tallyd_push_multiple_text(conn, "config.ports.port1.speed", TALLYD_ENTRY_DATA, "9600"), 0);
    ASSERT_EQ(tallyd_push_multiple_long(conn, "config.ports.port12.speed", TALLYD_ENTRY_DATA, 115200), 0);
    ASSERT_EQ(tallyd_push_multiple_text(conn, "x.config.ports.port1.speed", TALLYD_ENTRY_DATA, "other"), 0);
    EXPECT_EQ(get(conn, "config.ports.port1.speed"), "9600");
    EXPECT_EQ(get(conn, "config.ports.port12.speed"), "115200");
    EXPECT_EQ(get(conn, "config.ports.port1"), "<absent>");
    EXPECT_EQ(get(conn, "ports.port1.speed"), "<absent>");

    // A text with separators and line ends comes back unchanged; the one-shot
    // push goes over its own connection, so it may arrive after our next get.
    std::string text = std::string("a") + TALLYD_SEP + "b\r\nc";
    ASSERT_EQ(tallyd_push_text("config.odd", TALLYD_ENTRY_LOG, text.c_str()), 0);
    std::string got;
    // Only "<absent>" keeps the loop going, so an error string ends it at once and shows up in the
    // comparison.
    for (int i = 0; i < 3000 && (got = get(conn, "config.odd")) == "<absent>"; i++)
        usleep(10000);
    EXPECT_EQ(got, text);
    tallyd_get_multiple_end(conn);
}

TEST_F(Store, LargestBodyIsStoredAndOneByteMoreRefused)
{
    tallyd_conn *conn = patient_conn();
    ASSERT_NE(conn, nullptr) << strerror(errno);
    const std::string key = "config.big";
    const std::string fits = text_for_body(key, 4096);
    ASSERT_EQ(tallyd_push_multiple_text(conn, key.c_str(), 1, fits.c_str()), 0);
    EXPECT_EQ(get(conn, key.c_str()), fits);

    errno = 0;
    // A refused push must also leave the stored value alone, so the lookup that follows still
    // expects the text that fitted.
    EXPECT_EQ(tallyd_push_multiple_text(conn, key.c_str(), 1, text_for_body(key, 4097).c_str()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(get(conn, key.c_str()), fits);  // the connection is still good
    tallyd_get_multiple_end(conn);
}

// SIGSTOP leaves the store's socket open with nobody reading it. Pushes then succeed until the
// buffers are full, after which both a push and a lookup have to end with ETIMEDOUT instead of
// blocking.
TEST_F(Store, AStoppedStoreCannotHoldTheCaller)
{
    pid_t pid = store_pid();
    ASSERT_GT(pid, 0);
    // Opened without patient_conn, so that the ordinary time limit applies and not the 20 seconds
    // used elsewhere.
    tallyd_conn *conn = tallyd_get_multiple_start();
    ASSERT_NE(conn, nullptr) << strerror(errno);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);

    int failed_at = push_until_refused(conn, 100000);
    // Kept now, since errno is reset for the lookup below.
    int err = errno;
    const std::string key = "config.flood";
    errno = 0;
    char *answer = tallyd_get_multiple(conn, key.c_str());  // cannot be answered either
    int get_err = errno;
    // The store is woken before any result is checked. A failing ASSERT returns from the test, and
    // a store left stopped would make the later tests fail too.
    kill(pid, SIGCONT);

    ASSERT_GE(failed_at, 0);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(get_err, ETIMEDOUT);
    // Running again, the store answers on a fresh connection of the same handle.
    EXPECT_EQ(get(conn, key.c_str()), text_for_body(key, 4096));
    tallyd_get_multiple_end(conn);
}

// The same handle is used before and after the store is replaced, without being reopened, so the
// push that follows the restart shows that the client reconnects by itself.
TEST_F(Store, HandlesSurviveARestartedStore)
{
    int fd = -1;
    tallyd_conn *conn = tallyd_multiple_start_unix(&fd);
    ASSERT_NE(conn, nullptr) << strerror(errno);
    EXPECT_GE(fd, 0);
    ASSERT_EQ(tallyd_push_multiple_text(conn, "config.before", 0, "1"), 0);

    ASSERT_EQ(kill(store_pid(), SIGKILL), 0);
    // SIGKILL gives the store no chance to remove its socket. Without this, the wait below would
    // be satisfied by the dead store's leftover file.
    ASSERT_EQ(unlink(TALLYD_SOCKET_PATH), 0);
    // The killed process may stay visible for a moment, and a new store should not be started
    // while the pid file still looks valid.
    for (int i = 0; i < 3000 && tarnvale_pidfile_valid("tallyd") == 0; i++)
        usleep(10000);
    ASSERT_EQ(system("/usr/bin/tallyd"), 0);
    ASSERT_TRUE(wait_for_socket(true));

    ASSERT_EQ(tallyd_push_multiple_text(conn, "config.after", 0, "2"), 0) << strerror(errno);
    EXPECT_EQ(get(conn, "config.after"), "2");
    EXPECT_EQ(get(conn, "config.before"), "<absent>");  // a fresh store starts empty
    tallyd_get_multiple_end(conn);
}

TEST_F(Store, DeleteDumpAndNotifications)
{
    tallyd_conn *watcher = patient_conn();
    tallyd_conn *conn = patient_conn();
    ASSERT_NE(watcher, nullptr) << strerror(errno);
    ASSERT_NE(conn, nullptr) << strerror(errno);
    // The subscription text also matches port12, so both port keys are announced, in the order
    // they were pushed, while config.system.c is not.
    ASSERT_EQ(tallyd_subscribe_multiple(watcher, "boxtest", "port1"), 0);
    ASSERT_EQ(tallyd_push_multiple_text(conn, "config.ports.port1.a", 2, "x"), 0);
    ASSERT_EQ(tallyd_push_multiple_text(conn, "config.ports.port12.b", 2, "y"), 0);
    ASSERT_EQ(tallyd_push_multiple_text(conn, "config.system.c", 2, "z"), 0);

    struct tallyd_entry e = {};
    ASSERT_EQ(tallyd_next_notification(watcher, 20000, &e), 1);
    EXPECT_STREQ(e.key, "config.ports.port1.a");
    ASSERT_EQ(tallyd_next_notification(watcher, 20000, &e), 1);
    EXPECT_STREQ(e.key, "config.ports.port12.b");
    // A return of 0 means the time ran out with nothing to report. The short wait keeps this
    // expected silence cheap.
    EXPECT_EQ(tallyd_next_notification(watcher, 200, &e), 0);

    ASSERT_EQ(tallyd_dump_multiple(conn, "config.ports"), 0);
    std::ifstream dump(TALLYD_DUMP_PATH);
    std::string all((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("config.ports.port1.a -> "), std::string::npos) << all;
    EXPECT_EQ(all.find("config.system.c"), std::string::npos) << all;

    // Deletion goes by the beginning of the key as plain text, not by whole dotted parts:
    // "config.ports.port1" removes port12's entry as well and leaves config.system.c.
    ASSERT_EQ(tallyd_delete_multiple(conn, "config.ports.port1"), 0);
    EXPECT_EQ(get(conn, "config.ports.port1.a"), "<absent>");
    EXPECT_EQ(get(conn, "config.ports.port12.b"), "<absent>");
    EXPECT_EQ(get(conn, "config.system.c"), "z");
    tallyd_get_multiple_end(conn);
    tallyd_get_multiple_end(watcher);
}

// Real accounts from the fixture's passwd and group.
TEST(Accounts, PermissionsAndRolesFromTheAccountDatabase)
{
    // A null path makes the library read its default configuration file, here the fixture's.
    xmldb *db = xmldb_open(nullptr);
    ASSERT_NE(db, nullptr);
    struct {
        const char *user;
        bool admin;
        const char *ports;  // allowed among 1..3
        bool outlet;        // port02 outlet 1
    } cases[] = {
        {"root", true, "123", true},
        {"operator", true, "123", true},   // listed member of the group admin
        {"adminpri", true, "123", true},   // admin is its primary group
        {"user1", false, "23", true},      // configured group lab, system group user1
        {"unauth", false, "", false},
    };
    for (const auto &c : cases) {
        const struct passwd *pw = getpwnam(c.user);
        ASSERT_NE(pw, nullptr) << c.user;
        tarnvale_users_permissions *perms = tarnvale_users_load_permissions(db, pw->pw_uid, pw->pw_gid);
        ASSERT_NE(perms, nullptr) << c.user;
        std::string ports;
        // Collects the allowed ports as digits to compare with the table: for user1, port 1 is
        // refused and 2 and 3 are allowed, giving "23".
        for (int p = 1; p <= 3; p++)
            if (tarnvale_users_isportallowed_with_perms(p, perms))
                ports += (char)('0' + p);
        EXPECT_EQ(ports, c.ports) << c.user;
        EXPECT_EQ(tarnvale_users_isoutletallowedbydevice_with_perms("/dev/port02", 1, perms), c.outlet) << c.user;
        EXPECT_EQ(tarnvale_users_isportadmin_with_perms(perms), c.admin) << c.user;
        tarnvale_users_destroy_permissions_data(perms);

        // The list starts as null and is filled through its address. Roles must agree with the
        // permissions checked above on who is an administrator.
        tarnvale_roles *roles = nullptr;
        ASSERT_EQ(roles_add_from_user(&roles, xmldb_root(db), c.user), 0) << c.user;
        EXPECT_EQ(roles_has(roles, ROLE_ADMIN), c.admin) << c.user;
        roles_free(roles);

        const struct group *admin = getgrnam("admin");
        ASSERT_NE(admin, nullptr);
        // Looked up again because getpwnam returns static storage that the calls in between may
        // have overwritten.
        pw = getpwnam(c.user);
        // root is left out of the expectation: it has administrator rights without belonging to
        // the group admin.
        EXPECT_EQ(tarnvale_users_ispwingroup(pw, admin) != 0, c.admin && strcmp(c.user, "root") != 0) << c.user;
    }
    tarnvale_roles *roles = nullptr;
    errno = 0;
    EXPECT_EQ(roles_add_from_user(&roles, xmldb_root(db), "nosuchuser"), -1);
    EXPECT_EQ(errno, ENOENT);
    roles_free(roles);
    // An id without an account yields no permissions object at all, unlike unauth, which gets one
    // that allows nothing.
    EXPECT_EQ(tarnvale_users_load_permissions(db, 4242, 4242), nullptr);
    xmldb_close(db);
}

TEST(Ports, LocalCountFollowsTheBoxAndLabelsTheTree)
{
    // The number of port nodes depends on the box, so whoever runs the test supplies it in the
    // environment; the label below comes from the configuration.
    const char *expected = getenv("TARNVALE_EXPECT_PORTS");
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(tarnvale_serial_count(), (unsigned)atoi(expected));
    xmldb *db = xmldb_open(nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(tarnvale_serial_label(db, 2), "switch");
    EXPECT_EQ(tarnvale_cascaded_node_count(xmldb_root(db)), 0u);
    xmldb_close(db);
}

} // namespace
