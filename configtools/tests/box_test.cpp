// System tests of the installed `config` and `pwveil`, run inside the box as
// root. Commands run as the fixture's users: root, operator (a member of
// "admin"), adminpri (primary group "admin") and user1 (a plain user).
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs the installed programs as child processes and compares their exit status, output streams
// and the /etc/config they leave behind with the expected result. Commands go through run_as(),
// which config() and sh() wrap, while element(), slurp() and tree_state() read the state back
// afterwards. The suites are aliases of one fixture, Box, whose SetUp() restores the
// configuration, clears the lock directory and empties /tmp. Several table tests call reset()
// again per case because the cases share one real file tree. Since that tree, /tmp and /var/lock
// belong to the whole system, the tests cannot run in parallel, and BOX_FIXTURE must be set.
const char CONFIG_XML[] = "/etc/config/config.xml";

// TEXT against a shell pattern ("*" also spans line feeds).
bool matches(const std::string &text, const std::string &pattern)
{
    // With no flags a "*" also crosses slashes and leading dots, and a backslash still escapes, so
    // literal brackets in a pattern are written "\\[". The pattern has to cover the whole text,
    // which is why patterns with a free tail end in "*".
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// The status stays -1 when the command was not started, as for an unknown user or a failed
// mkdtemp(), so a comparison with a real exit status fails. 126 can mean that execv() failed, and
// values from 128 up can mean a fatal signal.
struct Result {
    int status = -1;
    std::string out, err;
};

// A missing or unreadable file gives "", the same as an empty one, so callers that need to know
// whether a file exists use access() instead.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates an existing file but keeps its mode and owner, so an executable script stays
// executable. The temporary stream is destroyed at the end of the statement, which flushes and
// closes the file before the next command can read it. Write errors are not reported.
void spit(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Run ARGS (ARGS[0] the program) as USER with INPUT on standard input.
Result run_as(const std::string &user, std::vector<std::string> args, const std::string &input = "")
{
    // Root runs the program directly. For another user setpriv switches the ids first, and
    // --init-groups loads the supplementary groups, which is what makes operator a member of
    // "admin". The program in ARGS[0] needs a full path because execv() does not search PATH.
    if (user != "root") {
        struct passwd *pw = getpwnam(user.c_str());
        if (pw == nullptr)
            return Result();
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                                   "--regid=" + std::to_string(pw->pw_gid), "--init-groups"});
    }
    // Files rather than pipes carry the three streams, so a command with much output cannot block
    // while the parent sits in waitpid().
    char dir[] = "/tmp/run.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return Result();
    std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    spit(in, input);
    pid_t pid = fork();
    if (pid == 0) {
        // The files are opened before the exec, still as root. The mkdtemp() directory is closed
        // to other users, but the command only needs the inherited descriptors, so setpriv can
        // drop to a plain user without losing its streams.
        int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT, 0644),
            e = open(err.c_str(), O_WRONLY | O_CREAT, 0644);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        chdir("/tmp");
        std::vector<char *> argv;
        // The loop takes references because argv must point into the strings of args itself;
        // pointers into per-iteration copies would dangle by the time of execv().
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv() fails. _exit() skips the exit handlers and stdio buffers
        // inherited from the test process, which would otherwise run or be written twice.
        _exit(126);
    }
    Result r;
    int status;
    waitpid(pid, &status, 0);
    // Follows the shell's convention, so a death by signal cannot pass for an ordinary small
    // status: SIGKILL, number 9, becomes 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Both files are read before the scratch directory is deleted below.
    r.out = slurp(out);
    r.err = slurp(err);
    (void)!system(("rm -rf " + std::string(dir)).c_str());
    return r;
}

// Uses the full path because the usage text repeats the name the program was started with, and the
// expected texts contain "/bin/config".
Result config(const std::string &user, std::vector<std::string> args, const std::string &input = "")
{
    args.insert(args.begin(), "/bin/config");
    return run_as(user, args, input);
}

// LINE reaches bash as a single argument, so quoting, pipes and redirections in it are the
// shell's, and the status is that of the last command in it.
Result sh(const std::string &line)
{
    return run_as("root", {"/bin/bash", "-c", line});
}

// One element's value as `config -g` prints it ("" when absent).
std::string element(const std::string &id)
{
    // Asking for an id can also print its descendants: "-g config.x" gives "config.x.y v". The
    // prefix therefore ends in a space, so only the line of the exact id matches, and user1 is not
    // confused with user10. A value that spans lines is cut at its first line feed.
    Result r = config("root", {"-g", id});
    std::string prefix = id + " ";
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
    return "";
}

// Names, types and sizes of everything under /etc/config, and config.xml.
std::string tree_state()
{
    // The first listing holds path, type, mode and owner, the second a checksum for each regular
    // file. Both are sorted because find's order depends on the directory. Times are left out, so
    // a tree that was deleted and restored can still compare equal.
    return sh("cd /etc/config && find . -printf '%p %y %m %u\\n' | sort && find . -type f -exec md5sum {} + | sort").out;
}

// Shared by all suites through the aliases below, which change only the suite name in the test
// reports.
class Box : public ::testing::Test {
protected:
    // Every test starts from the fixture's /etc/config and an empty /tmp.
    void SetUp() override
    {
        // The tree is restored first, then /tmp is cleared. The rm also deletes the scratch
        // directory of its own run_as() call, so the Result has no output to read and is dropped.
        // Entries of /tmp that start with a dot are not matched by the glob and stay.
        reset();
        sh("rm -rf /tmp/*");
    }
    // Back to the fixture's /etc/config, no import lock.
    static void reset()
    {
        const char *fixture = getenv("BOX_FIXTURE");
        // An ASSERT returns from reset() only. When SetUp() made the call, the framework then
        // skips the test body; when a test made it, the test runs on with the failure recorded.
        ASSERT_NE(fixture, nullptr) << "run inside the box";
        // "*" leaves out dot files, so ".[!.]*" removes those such as .blowfish-key without
        // touching "." and "..". Copying "/etc/config/." brings over the contents with dot files,
        // and -a keeps modes and owners. The semicolon makes the status that of cp. /etc/version
        // lies outside this and keeps whatever a test wrote there.
        Result r = sh(std::string("rm -rf /etc/config/* /etc/config/.[!.]* /var/lock/*; cp -a ") + fixture +
                      "/etc/config/. /etc/config/");
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

using Options = Box;

// Options act in the order given: "-h" before "-s" ends the run with nothing set, while "-s"
// before "-h" has already stored its value. Other rows fix that the first of two settings of one
// element wins, that an assignment splits at the first "=" so "a=b=c" is the value, and that a
// total follows list insertions and deletions.
TEST_F(Options, Table)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        // An empty string here demands that nothing was printed, whereas an empty err below
        // accepts whatever was.
        std::string out;  // exact, or "~" and a regular expression
        std::string err;  // substring of standard error
        // The element is looked up by its dotted id, whatever separator the row itself chose with
        // -S.
        std::string id;   // element checked afterwards (empty: none)
        std::string value;
    } cases[] = {
        {{"-s", "config.system.name=first", "-s", "config.system.name=second"}, 0, "", "", "config.system.name", "first"},
        {{"-s", "config.x.y=a=b=c"}, 0, "", "", "config.x.y", "a=b=c"},
        {{"--set=config.x.y=v", "-g", "config.x"}, 0, "config.x.y v\n", "", "config.x.y", "v"},
        {{"-s", "noequals"}, 1, "",
         "Invalid value for setting config element: noequals: must be in the form id=value.", "config.system.name", "box"},
        {{"-s", "=value"}, 1, "", "Invalid config element id: ''", "config.system.name", "box"},
        {{"-s", "config.system.name=a\x01b"}, 1, "", "control characters cannot be stored", "config.system.name", "box"},
        {{"--list-base", "config.users", "--list-add"}, 1, "", "Cannot change the list 'config.users'", "config.users.total", "2"},
        {{}, 255, "~\nusage: /bin/config \\[ -ahv \\]*\n -a --run-all\t\tRun all registered configurators.\n*", "", "", ""},
        {{"-p", CONFIG_XML}, 255, "~\nusage: *", "", "", ""},
        {{"--bogus"}, 255, "", "unrecognized option", "", ""},
        {{"-h", "-s", "config.system.name=x"}, 0, "~\nusage: *", "", "config.system.name", "box"},
        {{"-s", "config.system.name=x", "-h"}, 0, "~\nusage: *", "", "config.system.name", "x"},
        {{"--list-get", "1"}, 1, "", "List operations need a list base set first.", "", ""},
        {{"--list-base", "config.users", "--list-get-by-value", "x"}, 1, "",
         "List operations by value need an item key field.", "", ""},
        {{"--list-base", "config.users", "--list-item-prefix", "user", "--list-add"}, 0, "config.users.user3\n", "",
         "config.users.total", "3"},
        {{"-S", "/", "--list-base", "config/users", "--list-item-prefix", "user", "--list-add"}, 0,
         "config/users/user3\n", "", "config.users.total", "3"},
        {{"--list-base", "config.users", "--list-item-prefix", "user", "--list-insert", "1"}, 0, "config.users.user1\n",
         "", "config.users.user2.username", "operator"},
        {{"--list-base", "config.users", "--list-item-prefix", "user", "--list-del", "1x"}, 0, "", "",
         "config.users.user1.username", "user1"},
        {{"--list-base", "config.users", "--list-item-prefix", "user", "--list-item-key", "username",
          "--list-del-by-value", "operator", "--list-get", "1"},
         0, "config.users.user1.username user1\n", "", "config.users.total", "1"},
        {{"--list-base", "config.users", "--list-item-prefix", "user", "--list-item-key", "username",
          "--list-get-by-value", "user1", "--list-get-by-value", "nobody"},
         0, "config.users.user2.username user1\n", "", "", ""},
        {{"-g", "config.nothing"}, 0, "", "", "", ""},
        {{"-d", "config.users", "-g", "config.users"}, 0, "", "", "config.users.total", ""},
        {{"-s", "config.system.name=z", "-r", "serialconfig", "-r", "nosuch"}, 1, "", "No such configurator: nosuch",
         "config.system.name", "z"},
        {{"-X", "pass:", "-g", "config"}, 1, "",
         "Invalid argument for setting encryption password. Must be in the form -X pass:<password> or -X fd:<fd>", "", ""},
        {{"-X", "fd:1a", "-g", "config"}, 1, "", "Must be in the form -X pass:<password> or -X fd:<fd>", "", ""},
        {{"-P", "config.a=b"}, 1, "", "Invalid argument for setting password. Must be in the form: config.a", "", ""},
        {{"-p", "/nonexistent.xml", "-g", "config"}, 1, "", "No such file: /nonexistent.xml", "", ""},
        {{"-p", "/tmp/broken.xml", "-g", "config"}, 1, "", "/tmp/broken.xml", "", ""},
        {{"-S", "::", "-g", "config"}, 1, "", "separator", "", ""},
    };
    for (const Case &c : cases) {
        // Rows change the user list and the system name, so each needs the fixture's tree again;
        // otherwise the expected totals would depend on the row before.
        reset();
        spit("/tmp/broken.xml", "<config><open>");
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        // Root runs every row, so no outcome here comes from a permission check.
        Result r = config("root", c.args);
        EXPECT_EQ(r.status, c.status) << label << r.err;
        if (!c.out.empty() && c.out[0] == '~') {
            EXPECT_TRUE(matches(r.out, c.out.substr(1))) << label << "\n" << r.out;
        } else {
            EXPECT_EQ(r.out, c.out) << label;
        }
        // Searching for "" succeeds at position 0, so rows without an expected message pass this
        // line.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << label << "\n" << r.err;
        if (!c.id.empty()) {
            // The value is read by a second process and so shows what was really stored. A failing
            // run may still have stored something: the row with the unknown configurator ends with
            // status 1, yet the name is "z".
            EXPECT_EQ(element(c.id), c.value) << label;
        }
    }
}

// The prompt takes its answer from standard input. -v turns on the log line that is checked at the
// end.
TEST_F(Options, PasswordPromptStoresACryptedPassword)
{
    Result r = config("operator", {"-v", "-P", "config.users.user1.password"}, "n3w pass\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string stored = element("config.users.user1.password");
    // "$6$" is the crypt() prefix of a SHA-512 hash, so the clear text was hashed before it was
    // stored.
    EXPECT_EQ(stored.compare(0, 3, "$6$"), 0) << stored;
    EXPECT_EQ(stored.find("n3w"), std::string::npos);
    // The debug log names the element but not what was stored.
    const char *syslog = getenv("BOX_SYSLOG");
    ASSERT_NE(syslog, nullptr);
    std::string log;
    // The log is written by another process and may lag behind, so it is polled every 0.1 s for up
    // to 5 s. The loop waits for the start of the message only; if the rest is wrong, the check
    // below fails at once and shows the log.
    for (int i = 0; i < 50 && log.find("Setting config field") == std::string::npos; i++) {
        usleep(100 * 1000);
        log = slurp(syslog);
    }
    EXPECT_NE(log.find("Setting config field: config.users.user1.password = ********"), std::string::npos) << log;
    EXPECT_EQ(log.find(stored), std::string::npos);
}

TEST_F(Options, UsageListsConfiguratorsWithTheirDependencies)
{
    Result r = config("root", {"-h"});
    // Heading, entries and closing blank line are compared as one string, so a missing, extra or
    // reordered configurator fails. An entry with dependencies lists itself first; one without
    // shows just its name.
    EXPECT_NE(r.out.find("registered configurators (& dependencies):\n"
                         " network-connection-any-up\t\t network-connection-any-up, network-default-gateway\n"
                         " network-connection-any6-up\t\t network-connection-any6-up, network-default-gateway\n"
                         " network-default-gateway\n"
                         " qnvpn_tunnel\t\t qnvpn_tunnel, restart-services\n"
                         " restart-on-change\n restart-services\n serialconfig\n\n"),
              std::string::npos)
        << r.out;
}

// The refused variants differ from the factory word in letter case, in digits standing for
// letters, or in digits and punctuation around it. One more letter at the end, or a space in the
// middle, makes a different word and is accepted.
TEST_F(Options, FactoryPasswordsAreRefused)
{
    const std::string refusal = "The password 'pelmora' or similar variants are not permitted.";
    struct {
        std::vector<std::string> args;
        std::string input;  // for the -P prompt
        int status;
        std::string err;
    } cases[] = {
        {{"-P", "config.users.user1.password"}, "pelmora\n", 1, refusal},
        {{"-P", "config.users.user1.password"}, "P3lm0r4-2024\n", 1, refusal},
        {{"-P", "config.users.user1.password"}, "pelmoras\n", 0, ""},
        {{"-X", "pass:pelmora", "-e", "/tmp/a.zvg"}, "", 1, refusal},
        {{"-X", "pass:!Pe1MORA!", "-e", "/tmp/a.zvg"}, "", 1, refusal},
        {{"-X", "pass:pel mora", "-e", "/tmp/a.zvg"}, "", 0, ""},
        {{"-X", "fd:0", "-e", "/tmp/a.zvg"}, "pelmora", 0, ""},  // a descriptor's password is not read here
    };
    for (const auto &c : cases) {
        reset();
        // reset() does not touch /tmp, and an archive left by an earlier row would make the next
        // export fail with "File already exists".
        sh("rm -f /tmp/a.zvg");
        std::string label = c.args[0] + " " + c.args[1] + " " + c.input;
        Result r = config("root", c.args, c.input);
        EXPECT_EQ(r.status, c.status) << label << r.err;
        // For an accepted password it is enough that the refusal is absent and the run succeeds;
        // the line feed added in the other branch pins the end of the message.
        if (c.status == 0) {
            EXPECT_EQ(r.err.find("not permitted"), std::string::npos) << label << r.err;
        } else {
            EXPECT_NE(r.err.find(c.err + "\n"), std::string::npos) << label << r.err;
            // Nothing stored, nothing exported.
            EXPECT_EQ(element("config.users.user1.password"), "") << label;
            // The password is checked before the output is created, so a refused export leaves no
            // file, not even an empty one.
            EXPECT_NE(access("/tmp/a.zvg", F_OK), 0) << label;
        }
    }
}

// A value is base64 text of an 8-byte initialisation vector followed by Blowfish-CBC data, the
// layout the shell line further down builds. The secret's 32 characters are 24 bytes; cut to 28
// characters they are 21, which leaves 13 after the vector. That is not a whole number of 8-byte
// blocks, so decryption has to fail and the old value stays.
TEST_F(Options, EncryptedValues)
{
    // Made with the default key ("tarnvale-default") by openssl enc.
    const std::string secret = "AAQBIeWJTrcVjJhVTY3k3y5fCISSLtZ2";
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string value;  // of config.system.name afterwards
    } cases[] = {
        {{"-E", "config.system.name=" + secret}, 0, "", "secret value"},
        {{"--encrypted=config.system.name=" + secret, "-s", "config.system.name=plain"}, 0, "", "secret value"},
        {{"-E", "config.system.name=" + secret.substr(0, 28)}, 1, "Failed to decrypt provided value.", "box"},
        {{"-E", "config.system.name=not base64!"}, 1, "Failed to decrypt provided value.", "box"},
        {{"-E", "config.system.name=AAECAwQFBgcFZIWtwn3aww=="}, 1, "Failed to decrypt provided value.", "box"},
        {{"-E", "config.system.name"}, 1,
         "Invalid value for setting config element: config.system.name: must be in the form id=value.", "box"},
    };
    for (const auto &c : cases) {
        reset();
        Result r = config("root", c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << r.err;
        // The row that sets the same element twice, first encrypted and then plain, expects the
        // encrypted value: as with two -s options, the first one wins.
        EXPECT_EQ(element("config.system.name"), c.value) << c.args[0];
    }

    // The key is a setting: a key file replaces the default key.
    reset();
    // The line feed is not part of the key: the -K argument below is the hex form of just the 16
    // characters before it.
    spit("/etc/config/.blowfish-key", "0123456789abcdef\n");
    chmod("/etc/config/.blowfish-key", 0600);
    // The vector is written raw in front of the ciphertext, and -iv repeats the same eight bytes.
    // OpenSSL 3 keeps Blowfish in its legacy provider, and naming one provider stops the default
    // from loading by itself, so both are named. -w0 keeps the base64 on one line for use as an
    // argument.
    Result made = sh("(printf '\\x10\\x20\\x30\\x40\\x50\\x60\\x70\\x80'; printf 'from the key file' | "
                     "openssl enc -bf-cbc -provider legacy -provider default -K 30313233343536373839616263646566 "
                     "-iv 1020304050607080) | base64 -w0");
    ASSERT_EQ(made.status, 0) << made.err;
    // Run as operator although the key file is readable by root alone, which works because an
    // admin's run takes on root's ids.
    Result r = config("operator", {"-E", "config.system.name=" + made.out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(element("config.system.name"), "from the key file");
    // With a key file present the default key is not tried as a fallback, so a value made with it
    // no longer decrypts.
    r = config("root", {"-E", "config.system.name=" + secret});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to decrypt provided value."), std::string::npos) << r.err;
    // The decrypted value never reaches the log.
    config("root", {"-v", "-E", "config.system.name=" + made.out});
    const char *syslog = getenv("BOX_SYSLOG");
    ASSERT_NE(syslog, nullptr);
    std::string log;
    // Same wait as for the password test, up to 5 s, ended by the unmasked part of the message.
    for (int i = 0; i < 50 && log.find("Setting config field: config.system.name") == std::string::npos; i++) {
        usleep(100 * 1000);
        log = slurp(syslog);
    }
    EXPECT_NE(log.find("Setting config field: config.system.name = ********"), std::string::npos) << log;
    EXPECT_EQ(log.find("from the key file"), std::string::npos);
}

TEST_F(Options, KovHostList)
{
    Result set = config("root", {"-s", "config.kov.hosts.total=3",
                                 "-s", "config.kov.hosts.host1.address=10.0.0.1",
                                 "-s", "config.kov.hosts.host1.power.type=apc",
                                 "-s", "config.kov.hosts.host1.power.password=pw1",
                                 "-s", "config.kov.hosts.host1.power.snmp.community=private",
                                 "-s", "config.kov.hosts.host2.address=10.0.0.2",
                                 "-s", "config.kov.hosts.host2.name=rack two",
                                 "-s", "config.kov.hosts.host3.name=no address",
                                 "-s", "config.groups.group1.name=kov",
                                 "-s", "config.groups.group1.outlets=10.0.0.2:*",
                                 "-s", "config.users.user2.groups=kov"});
    ASSERT_EQ(set.status, 0) << set.err;
    // The power password and the SNMP community set above are missing from the expected text,
    // since the listing must not show them.
    const std::string host1 = "config.kov.hosts.host1.address 10.0.0.1\nconfig.kov.hosts.host1.power.type apc\n";
    const std::string host2 = "config.kov.hosts.host2.address 10.0.0.2\nconfig.kov.hosts.host2.name rack two\n";
    struct {
        const char *user;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"root", {"-x"}, host1 + host2},
        {"operator", {"--kov"}, host1 + host2},
        {"user1", {"-x"}, host2},
        {"unauth", {"-x"}, ""},
        {"user1", {"-g", "config.system.name", "-x"}, "config.system.name box\n" + host2},
    };
    // No reset between rows: they only read, and they need the hosts set up above.
    for (const auto &c : cases) {
        Result r = config(c.user, c.args);
        // A user with nothing to see gets empty output and status 0, not an error.
        EXPECT_EQ(r.status, 0) << c.user << r.err;
        EXPECT_EQ(r.out, c.out) << c.user;
    }
    // A list that cannot be written is a failure.
    Result r = sh("/bin/config -x > /dev/full");
    // Writes to /dev/full fail with ENOSPC. Buffered output may meet that error only when it is
    // flushed, so success cannot be reported before the flush has been checked.
    EXPECT_EQ(r.status, 1);
}

using Privilege = Box;

// Admin rights come either from a supplementary group, as for operator, or from the primary group,
// as for adminpri, so both are tried beside root and a plain user.
TEST_F(Privilege, WhoMayDoWhat)
{
    struct {
        const char *user;
        std::vector<std::string> args;
        int status;
        const char *err;
        // Whether config.xml must differ byte for byte after the run. Refused runs must leave it
        // identical.
        bool changes;
    } cases[] = {
        {"user1", {"-g", "config.system.name"}, 0, "", false},
        {"user1", {"-s", "config.system.name=x"}, 1, "Only admin users or root can modify or delete fields", false},
        {"user1", {"-d", "config.users"}, 1, "Only admin users or root can modify or delete fields", false},
        {"user1", {"--list-base", "config.users", "--list-item-prefix", "user", "--list-add"}, 1, "Only admin users", false},
        {"user1", {"-r", "serialconfig"}, 1, "Only admin and root users can run configurators", false},
        {"user1", {"-a"}, 1, "Only admin and root users can run configurators", false},
        {"user1", {"-i", "/tmp/saved.zvg"}, 1, "Only admin users or root can import", false},
        {"user1", {"-p", "/tmp/pw", "-s", "config.a=b"}, 1, "Only admin users", false},
        {"operator", {"-s", "config.system.name=x"}, 0, "", true},
        {"adminpri", {"-s", "config.system.name=x"}, 0, "", true},
        {"root", {"-s", "config.system.name=x"}, 0, "", true},
    };
    for (const auto &c : cases) {
        reset();
        spit("/tmp/pw", "<config/>");
        // The file belongs to user1, so the refusal of the -p row cannot be explained by the
        // file's ownership; changing fields needs an admin whichever file is named.
        chown("/tmp/pw", getpwnam("user1")->pw_uid, 0);
        // Only the first round creates the archive. reset() leaves /tmp alone, so later exports
        // are refused because the file exists, and the first one serves every row.
        config("root", {"-e", "/tmp/saved.zvg"});
        std::string before = slurp(CONFIG_XML);
        Result r = config(c.user, c.args);
        EXPECT_EQ(r.status, c.status) << c.user << " " << c.args[0] << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.user << " " << r.err;
        EXPECT_EQ(slurp(CONFIG_XML) != before, c.changes) << c.user << " " << c.args[0];
    }
    // A privileged caller runs as root, the tree stays root's.
    struct stat st;
    ASSERT_EQ(stat(CONFIG_XML, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// The configurator script is overwritten in place, which keeps its executable mode. It prints real
// and effective user id, then real and effective group id.
TEST_F(Privilege, IdsOfTheRun)
{
    // A configurator reports the ids it runs with.
    spit("/etc/config/configurators/serialconfig", "#!/bin/bash\necho \"ids $(id -ru) $(id -u) $(id -rg) $(id -g)\"\n");
    for (const char *user : {"operator", "adminpri"}) {
        Result r = config(user, {"-r", "serialconfig"});
        EXPECT_EQ(r.status, 0) << user << r.err;
        // All four must be 0. Bash started without -p gives up an effective id that differs from
        // the real one, so raising the effective ids alone would not be enough for configurators
        // written as bash scripts.
        EXPECT_NE(r.out.find("ids 0 0 0 0\n"), std::string::npos) << user << r.out;
    }
    // A plain user's export runs entirely as that user: it cannot read a
    // root-only file, and the failing tar fails the export without leaving a file.
    spit("/etc/config/secret", "s");
    chmod("/etc/config/secret", 0600);
    Result r = config("user1", {"-e", "/tmp/user.zvg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to save: /tmp/user.zvg"), std::string::npos) << r.err;
    // Searching the listing for the name, rather than testing one path, also finds a temporary
    // file whose name contains it.
    EXPECT_EQ(sh("ls /tmp | grep user.zvg").out, "");
}

using Configurators = Box;

// A failing configurator does not hide the one before it: the first still reports that it was
// applied, both get a timing line, and the run as a whole ends with 1.
TEST_F(Configurators, ListenerLinesAndFailures)
{
    Result r = config("root", {"-r", "serialconfig", "-r", "restart-services"});
    EXPECT_EQ(r.status, 1);
    // "[01]" accepts either count, because even a very short run can cross a full second.
    EXPECT_TRUE(matches(r.out, ("serialconfig applied\n"
                                                   "- Configurator 'serialconfig' ran in [01] seconds.\n"
                                                   "- Configurator 'restart-services' ran in [01] seconds.\n")))
        << r.out;
    // The failure is reported twice in different words: here "failed with:" on an indented line,
    // and below "failed:" as a message of its own.
    EXPECT_NE(r.err.find("  * Configurator 'restart-services' failed with: Input/output error\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Configurator 'restart-services' failed: Input/output error\n"), std::string::npos);

    // A configurator and its dependencies, each once; no executable: success.
    r = config("root", {"-r", "network-connection-any-up", "-r", "network-default-gateway"});
    EXPECT_EQ(r.status, 0) << r.err;
    // network-default-gateway is both a dependency of the first name and requested by itself, yet
    // the pattern has room for a single run of it, after the configurator that pulled it in.
    EXPECT_TRUE(matches(r.out, ("- Configurator 'network-connection-any-up' ran in [01] seconds.\n"
                                                   "- Configurator 'network-default-gateway' ran in [01] seconds.\n")))
        << r.out;
}

using Archive = Box;

// Export, damage the tree, import, and require the snapshot taken at the start. The password
// holding both kinds of quote must arrive unchanged, which would go wrong if it were pasted into a
// shell command.
TEST_F(Archive, PlainAndEncryptedRoundTrips)
{
    spit("/etc/config/.hidden", "dot file");
    // Nested directories and the unusual mode 0640 show that structure and permissions are
    // restored, not only contents.
    sh("mkdir -p /etc/config/sub/deeper && echo x > /etc/config/sub/deeper/file && chmod 0640 /etc/config/sub/deeper/file");
    std::string original = tree_state();
    spit("/tmp/pwfile", "fd secret");
    struct {
        std::vector<std::string> exportArgs, importArgs;
    } cases[] = {
        {{"-e", "/tmp/a.zvg"}, {"-i", "/tmp/a.zvg"}},
        {{"-e", "/tmp/a.zvg", "-X", "pass:top secret"}, {"-i", "/tmp/a.zvg", "-X", "pass:top secret"}},
        {{"--export=/tmp/a.zvg", "--encryption-password=pass:x'y\"z"}, {"--strict-import=/tmp/a.zvg", "-X", "pass:x'y\"z"}},
    };
    for (const auto &c : cases) {
        // An export refuses to overwrite, so the archive of the previous round has to go first.
        sh("rm -f /tmp/a.zvg");
        Result e = config("root", c.exportArgs);
        ASSERT_EQ(e.status, 0) << e.err;
        // The archive holds the entire configuration, so even an unencrypted one is readable by
        // its owner only.
        EXPECT_EQ(sh("stat -c %a /tmp/a.zvg").out, "600\n");
        // Covers both directions: files the import must bring back, and an extra one it must
        // remove and report with an "R" line.
        sh("rm -rf /etc/config/.hidden /etc/config/sub; echo new > /etc/config/extra");
        config("root", {"-s", "config.system.name=changed"});
        Result i = config("root", c.importArgs);
        EXPECT_EQ(i.status, 0) << i.err;
        EXPECT_NE(i.out.find("R /etc/config/extra\n"), std::string::npos) << i.out;
        EXPECT_EQ(tree_state(), original);
    }
    // An encrypted archive made by hand with the format's own shell line.
    ASSERT_EQ(sh("(printf '%s\\0%s\\0%s\\0' Tarnvale KX20xx 5.5.1; tar c /etc/config 2>/dev/null) | gzip -c | "
                 "(printf '%s\\0%s\\0\\0' Tarnvale ENCRYPTED-1; openssl enc -AES-256-CBC -md sha1 -pass pass:hand "
                 "2>/dev/null) > /tmp/hand.zvg")
                  .status,
              0);
    // The name is changed before each import; without that, an import that did nothing would still
    // match the snapshot.
    config("root", {"-s", "config.system.name=changed"});
    Result h = config("root", {"-i", "/tmp/hand.zvg", "-X", "pass:hand"});
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(tree_state(), original);
    // Removed because the listing at the end accepts only the named leftovers in /tmp.
    sh("rm /tmp/hand.zvg");
    // The password through a descriptor, as the backup CGI hands it over; the
    // archive on standard output and standard input.
    Result e = sh("exec 5</tmp/pwfile; /bin/config -e - -X fd:5 > /tmp/b.zvg");
    ASSERT_EQ(e.status, 0) << e.err;
    // The clear header of an encrypted archive is 8 + 1 bytes for the vendor, 11 + 1 for the
    // marker and 1 for an empty third field, 22 in all. The length is passed explicitly because
    // the literal contains NUL bytes, at the first of which a plain conversion would stop.
    EXPECT_EQ(slurp("/tmp/b.zvg").compare(0, 22, std::string("Tarnvale\0ENCRYPTED-1\0\0", 22)), 0);
    config("root", {"-s", "config.system.name=changed"});
    // The archive occupies standard input, so the password needs a descriptor of its own. It is 5
    // for the export and 7 here, so the number is taken from the argument.
    Result i = sh("exec 7</tmp/pwfile; /bin/config --import=- --encryption-password=fd:7 < /tmp/b.zvg");
    EXPECT_EQ(i.status, 0) << i.err;
    EXPECT_EQ(tree_state(), original);
    // No password on any command line, no password file left behind.
    EXPECT_EQ(sh("ls -A /tmp | grep -vxF \"$BOX_TMP_HOST_ENTRIES\" | grep -v -e '^[ab].zvg$' -e '^pwfile$' -e '^run\\.'").out, "");
}

// The rows cover an existing target, a path with a single quote and a directory that does not
// exist.
TEST_F(Archive, ExportRefusals)
{
    spit("/tmp/exists", "x");
    struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"-e", "/tmp/exists"}, "File already exists: /tmp/exists"},
        {{"-e", "/tmp/it's"}, "Path contains ' character: /tmp/it's"},
        {{"-e", "/no/such/dir/a.zvg"}, "Failed to save: /no/such/dir/a.zvg"},
    };
    for (const auto &c : cases) {
        Result r = config("root", c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The refusal must come before the target is opened for writing, or its contents would be
    // lost.
    EXPECT_EQ(slurp("/tmp/exists"), "x");
}

using Import = Box;

// Archives made by hand with the plain format's own shell line.
std::string make_archive(const std::string &vendor, const std::string &product, const std::string &version,
                         const std::string &body = "tar c /etc/config 2>/dev/null")
{
    // A new name for each call, since the status table builds all its archives before its first
    // import runs.
    static int n = 0;
    std::string path = "/tmp/hand" + std::to_string(n++) + ".zvg";
    // printf ends each of the three fields with a NUL, and BODY follows as shell code in the same
    // subshell, so whatever it prints becomes the rest of the archive. The fields sit in single
    // quotes and must not contain one. Nothing is compressed, so these archives also cover the
    // uncompressed form.
    std::string line = "(printf '%s\\0%s\\0%s\\0' '" + vendor + "' '" + product + "' '" + version + "'; " + body +
                       ") > " + path;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(sh(line).status, 0) << line;
    return path;
}

// A plain import (-i) accepts another vendor or product and the strict one (-I) refuses them;
// another major version is refused even by -i. Versions are compared by the whole text before the
// first dot: "5.9" matches the system's 5.5.1, while "55.1" does not although it starts with the
// same digit. A vendor field of 30 characters fits and one of 31 fails.
TEST_F(Import, StatusTable)
{
    spit("/etc/version", "KX20xx Version 5.5.1 -- box\n");
    std::string encrypted = "/tmp/enc.zvg";
    ASSERT_EQ(config("root", {"-e", encrypted, "-X", "pass:right"}).status, 0);
    // A tree without config.xml, which is refused even though its member names are fine.
    sh("mkdir -p /tmp/src/etc/config && echo o > /tmp/src/etc/config/other");
    // This tree has a member next to etc/config instead of below it. One row also adds a symbolic
    // link inside etc/config for the time its archive is being written.
    sh("mkdir -p /tmp/evil/etc/config && cp /etc/config/config.xml /tmp/evil/etc/config/ && echo p > /tmp/evil/passwd");
    struct {
        std::string archive;
        // The import option has to stand last, because the archive path is appended as its
        // argument.
        std::vector<std::string> options;
        int status;
        std::string err;
        bool applied;
    } cases[] = {
        {make_archive("Tarnvale", "KX20xx", "5.5.1"), {"-i"}, 0, "", true},
        {encrypted, {"-i"}, 4, "File needs decryption password", false},
        {encrypted, {"-X", "pass:wrong", "-i"}, 6, "Failed to decrypt backup file", false},
        {encrypted, {"-X", "pass:right", "-i"}, 0, "", true},
        {make_archive("Other", "KX20xx", "5.5.1"), {"-I"}, 7, "Importing config from a different vendor", false},
        {make_archive("Other", "KX20xx", "5.5.1"), {"-i"}, 0, "", true},
        {make_archive("Tarnvale", "KX99", "5.5.1"), {"-I"}, 8, "Importing config from a different product", false},
        {make_archive("Tarnvale", "KX99", "5.5.1"), {"-i"}, 0, "", true},
        {make_archive("Tarnvale", "KX20xx", "6.0.1"), {"-i"}, 3, "Importing config from a different major version", false},
        {make_archive("Tarnvale", "KX20xx", "55.1"), {"-i"}, 3, "different major version", false},
        {make_archive("Tarnvale", "KX20xx", "5.9"), {"-i"}, 0, "", true},
        {make_archive(std::string(31, 'V'), "KX20xx", "5.5.1"), {"-i"}, 2, "Failed to read vendor", false},
        {make_archive(std::string(30, 'V'), "KX20xx", "5.5.1"), {"-i"}, 0, "", true},
        {make_archive("Tarnvale", "", "5.5.1"), {"-i"}, 2, "Failed to read product", false},
        {make_archive("Tarnvale", "KX20xx", ""), {"-i"}, 2, "Failed to read version number", false},
        {make_archive("Tarnvale", "KX20xx", "5.5.1", "tar c -C /tmp/src etc/config"), {"-i"}, 1,
         "No config.xml file found", false},
        {make_archive("Tarnvale", "KX20xx", "5.5.1", "tar c -C /tmp/evil etc/config passwd"), {"-i"}, 1,
         "Refusing archive member: 'passwd'", false},
        {make_archive("Tarnvale", "KX20xx", "5.5.1",
                      "ln -s /etc /tmp/evil/etc/config/link; tar c -C /tmp/evil etc/config; rm /tmp/evil/etc/config/link"),
         {"-i"}, 1, "Refusing archive member: 'etc/config/link'", false},
        {"/tmp/truncated.zvg", {"-i"}, 1, "Failed to extract archive", false},
        {"/tmp/no-such.zvg", {"-i"}, 1, "Failed to open \"/tmp/no-such.zvg\":No such file or directory", false},
    };
    // Made after the table because it starts from the first row's archive. The header takes 22 of
    // the 3000 bytes, and the remaining 2978 are no multiple of tar's 512-byte blocks, so the
    // stream breaks off in the middle of a block.
    sh("cat " + cases[0].archive + " > /tmp/full.zvg; head -c 3000 /tmp/full.zvg > /tmp/truncated.zvg");
    for (const auto &c : cases) {
        reset();
        spit("/etc/version", "KX20xx Version 5.5.1 -- box\n");
        // The archives were built from the untouched fixture, whose name is "box". The changed
        // name and the extra file tell the outcomes apart: an applied import undoes both, and a
        // refused one must leave both.
        config("root", {"-s", "config.system.name=changed"});
        spit("/etc/config/extra", "e");
        std::string before = tree_state();
        std::vector<std::string> args = c.options;
        args.push_back(c.archive);
        Result r = config("root", args);
        EXPECT_EQ(r.status, c.status) << c.archive << " " << c.options.back() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.archive << "\n" << r.err;
        if (c.applied) {
            EXPECT_EQ(element("config.system.name"), "box") << c.archive;
            EXPECT_NE(access("/etc/config/extra", F_OK), 0) << c.archive;
        } else {
            // The whole tree is compared, so a refusal that comes after extraction has begun must
            // not leave a partly replaced configuration either.
            EXPECT_EQ(tree_state(), before) << c.archive;
        }
        // The lock file and the working files in /tmp must be gone after failures as well as after
        // successes; a lock left behind would stand in the way of later imports.
        EXPECT_NE(access("/var/lock/LCK..config-import.lck", F_OK), 0) << c.archive;
        EXPECT_EQ(sh("ls /tmp | grep config-import").out, "") << c.archive;
    }
    // The stray member's content was the single line "p", which must not have reached the real
    // password file.
    EXPECT_EQ(slurp("/etc/passwd").find("\np\n"), std::string::npos);
}

TEST_F(Import, TestImportChangesNothing)
{
    ASSERT_EQ(config("root", {"-e", "/tmp/a.zvg"}).status, 0);
    config("root", {"-s", "config.system.name=changed"});
    spit("/etc/config/extra", "e");
    std::string before = tree_state();
    Result r = config("root", {"-t", "/tmp/a.zvg"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The comparison is exact: the file that would be removed is listed, while the changed
    // config.xml gets no line of its own.
    EXPECT_EQ(r.out, "R /etc/config/extra\n");
    EXPECT_EQ(tree_state(), before);
}

TEST_F(Import, LocksAndPlantedLinks)
{
    ASSERT_EQ(config("root", {"-e", "/tmp/a.zvg"}).status, 0);
    const std::string lock = "/var/lock/LCK..config-import.lck";

    // A running import holds the lock: refused, and its lock stays.
    spit(lock, "4242\n");
    // Opening with "<>" does not truncate, so the pid text written before stays. exec turns the
    // shell into sleep under the same pid, and descriptor 9 with its flock goes along, so the
    // printed pid is that of the lock's holder. The short pause gives flock time to take effect.
    // The file names a different pid, so the flock alone has to be enough for a refusal.
    std::string holder = sh("bash -c 'exec 9<>" + lock + "; flock 9; exec sleep 30' >/dev/null 2>&1 & echo $!; sleep 0.3").out;
    config("root", {"-s", "config.system.name=changed"});
    Result r = config("root", {"-i", "/tmp/a.zvg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not aquire lock"), std::string::npos) << r.err;
    // A refused importer must neither rewrite nor delete a lock that is not its own.
    EXPECT_EQ(slurp(lock), "4242\n");
    EXPECT_EQ(element("config.system.name"), "changed");
    sh("kill " + holder + "; sleep 0.2");

    // One whose importer died is taken over and removed at the end.
    spit(lock, "99999\n");
    r = config("root", {"-i", "/tmp/a.zvg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(element("config.system.name"), "box");
    // After a takeover the lock counts as the importer's own, so it is removed at the end like a
    // fresh one.
    EXPECT_NE(access(lock.c_str(), F_OK), 0);

    // Links planted at the old fixed work names lead nowhere.
    sh("mkdir -p /tmp/target && ln -s /tmp/target /tmp/etc && ln -s /tmp/target/x /tmp/newfiles && "
       "ln -s /tmp/target/y /tmp/oldfiles");
    config("root", {"-s", "config.system.name=changed"});
    r = config("root", {"-i", "/tmp/a.zvg"});
    EXPECT_EQ(r.status, 0) << r.err;
    // An import that used one of these fixed names would write through the link, and its files
    // would show up in the target directory.
    EXPECT_EQ(sh("ls -A /tmp/target").out, "");
    EXPECT_EQ(element("config.system.name"), "box");
}

using Pwveil = Box;

TEST_F(Pwveil, ArgumentTable)
{
    // The veiled text is made at run time and fed back through the table, so nothing here depends
    // on its exact form beyond the prefix checked below.
    Result veil = run_as("root", {"/bin/pwveil", "-o", "my secret"});
    ASSERT_EQ(veil.status, 0) << veil.err;
    std::string veiled = veil.out.substr(0, veil.out.size() - 1);
    EXPECT_EQ(veiled.compare(0, 5, "pwv1$"), 0) << veiled;
    // A leading "~" marks a pattern, as in the options table. The brackets of the usage line are
    // escaped because fnmatch() would otherwise read them as a character set.
    std::string usage = "~Usage: /bin/pwveil \\[-d <pwveilated> | -o <plain>\\]\n\n*\t-h\tDisplay this message.\n\n";
    // Both directions tolerate text already in the wanted form: -o on a veiled value returns it as
    // it is instead of veiling twice, and -d on plain text returns that text. Combining or
    // repeating the two options, giving none or passing stray words is status 2, while -h and an
    // unknown option print the same usage with status 0.
    struct {
        const char *user;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"root", {"-d", veiled}, 0, "my secret\n"},
        {"operator", {"-d", veiled}, 0, "my secret\n"},
        {"root", {"-o", veiled}, 0, veiled + "\n"},
        {"root", {"-d", "plain text"}, 0, "plain text\n"},
        {"root", {"-dx", "-oy"}, 2, usage},
        {"root", {"-ox", "-oy"}, 2, usage},
        {"root", {}, 2, usage},
        {"root", {"a", "b", "c"}, 2, usage},
        {"root", {"-h"}, 0, usage},
        {"root", {"-z"}, 0, usage},
        {"user1", {"-o", "x"}, 1, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "/bin/pwveil");
        Result r = run_as(c.user, args);
        // The label guards against the row without arguments, where args[0] does not exist.
        EXPECT_EQ(r.status, c.status) << c.user << " " << (c.args.empty() ? "" : c.args[0]);
        if (!c.out.empty() && c.out[0] == '~') {
            EXPECT_TRUE(matches(r.out, c.out.substr(1))) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
    }
    // The table compares standard output only, so the plain user's refusal message is checked
    // here, and exactly.
    EXPECT_EQ(run_as("user1", {"/bin/pwveil", "-o", "x"}).err, "Only admin and root users can run this tool\n");
}

TEST_F(Pwveil, KeyIsASetting)
{
    // Made before a key file exists, since the fixture reset has just removed one left by another
    // test, so this veil uses the default key.
    std::string veiled = run_as("root", {"/bin/pwveil", "-o", "pw"}).out;
    // Drops the line feed the tool prints after its result, so that the text can be passed back as
    // an argument.
    veiled.pop_back();
    spit("/etc/config/.pwveil-key", "another key\n");
    chmod("/etc/config/.pwveil-key", 0600);
    // Under another key the old veil is not recognised and comes back unchanged.
    EXPECT_EQ(run_as("root", {"/bin/pwveil", "-d", veiled}).out, veiled + "\n");
    std::string other = run_as("root", {"/bin/pwveil", "-o", "pw"}).out;
    other.pop_back();
    // A veil made after the key changed opens again, which shows that both directions read the key
    // file.
    EXPECT_EQ(run_as("root", {"/bin/pwveil", "-d", other}).out, "pw\n");
}

} // namespace
