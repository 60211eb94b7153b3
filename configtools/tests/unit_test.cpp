/*
 * Checks the configuration tools' header parser, archive path filter, version lookup, import lock
 * and password descriptor, largely through tables of inputs and expected results. The header tests
 * pull bytes through a callback, from memory or from a pipe, and check how far the reader went as
 * well as what it stored. The version and lock tests share a fixture that gives each test its own
 * temporary directory. The lock tests also fork processes, which must be named or reaped before
 * their pids go into a lock file, because the outcome depends on that state.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "header.h"
#include "unitarchive.h"

using namespace tarnvale;

namespace {

// In-memory byte source; after a parse, at equals the number of bytes the reader asked for and
// got.
struct Bytes {
    std::string data;
    size_t at = 0;
};

int next_byte(void *context)
{
    Bytes *b = static_cast<Bytes *>(context);
    // The cast keeps byte 0xff as 255, so it can't be mistaken for the -1 that marks the end.
    return b->at < b->data.size() ? static_cast<unsigned char>(b->data[b->at++]) : -1;
}

// The explicit length keeps embedded NULs. Callers split literals before "5.5.1" because \0
// followed by 5 would be read as one octal escape.
std::string z(const char *text, size_t n) { return std::string(text, n); }

TEST(Header, FieldsSlotsAndWhatIsConsumed)
{
    // These straddle the limit of 30 characters plus a NUL. With 30, parsing goes on and consumes
    // 30 + 5 = 35 bytes; with 31 and no NUL, the field comes back empty and reading stops at 31.
    std::string v30(30, 'v'), v31(31, 'v');
    struct {
        std::string input;
        const char *vendor, *product, *version;
        size_t consumed;
    } cases[] = {
        {z("Tarnvale\0KX20xx\0" "5.5.1\0BODY", 26), "Tarnvale", "KX20xx", "5.5.1", 22},
        {z("Tarnvale\0ENCRYPTED-1\0\0Salted__", 30), "Tarnvale", "ENCRYPTED-1", "", 22},
        {v30 + z("\0p\0v\0", 5), v30.c_str(), "p", "v", 35},
        {v31 + z("\0p\0v\0", 5), "", "", "", 31},
        {z("V\0", 2) + v31 + z("\0x\0", 3), "V", "", "", 33},
        {"Tarn", "Tarn", "", "", 4},
        {"", "", "", "", 0},
        {z("a\0b", 3), "a", "b", "", 3},
    };
    for (const auto &c : cases) {
        Bytes b{c.input};
        unitconfig_header h;
        // Prefilled with junk so that a field the reader leaves unset fails the comparison instead
        // of passing as empty.
        memset(&h, 'x', sizeof h);
        unitconfig_read_header(next_byte, &b, &h);
        EXPECT_STREQ(h.vendor, c.vendor) << c.input;
        EXPECT_STREQ(h.product, c.product) << c.input;
        EXPECT_STREQ(h.version, c.version) << c.input;
        EXPECT_EQ(b.at, c.consumed) << c.input;
    }
}

TEST(Header, DescriptorReaderStopsRightBehindTheHeader)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string data = z("Tarnvale\0KX20xx\0" "5.5.1\0rest", 26);
    ASSERT_EQ(write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // With the write end closed, a reader that wants too much meets end of file instead of
    // blocking the test.
    close(p[1]);
    unitconfig_header h;
    unitconfig_read_header(unitconfig_fd_byte, &p[0], &h);
    EXPECT_STREQ(h.version, "5.5.1");
    char rest[16] = {0};
    // The header takes 9 + 7 + 6 = 22 of the 26 bytes; a reader that buffered ahead would leave
    // fewer than 4 here.
    EXPECT_EQ(read(p[0], rest, sizeof rest), 4);
    EXPECT_STREQ(rest, "rest");
    close(p[0]);
}

// One leading slash is accepted, but empty, "." and ".." components are refused even below the
// folder, and "etc/configx" shows that a bare prefix match isn't enough.
TEST(Members, OnlyTheConfigurationFolder)
{
    struct {
        const char *name;
        bool allowed;
    } cases[] = {
        {"etc/config/", true},         {"etc/config", true},          {"etc/config/config.xml", true},
        {"etc/config/.hidden", true},  {"etc/config/a/b/c", true},    {"/etc/config/x", true},
        {"etc/configx", false},        {"etc/passwd", false},         {"etc/config/../passwd", false},
        {"etc/config/./x", false},     {"etc/config//x", false},      {"../etc/config/x", false},
        {"", false},                   {"etc", false},                {"./etc/config/x", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(archive_member_allowed(c.name), c.allowed) << c.name;
}

class TempFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/config_unit.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    // Replaces any existing contents. The temporary stream closes at the end of its statement, so
    // the data is in the file before the path is returned.
    std::string write(const std::string &name, const std::string &text)
    {
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    }
    static std::string read(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
};

using Version = TempFiles;

// Runs of blanks count as one separator, so "  x   y   7.0 z" gives "7". A missing field or file
// gives an empty string.
TEST_F(Version, MajorIsTheThirdFieldUpToItsFirstDot)
{
    struct {
        const char *text;
        const char *major;
    } cases[] = {
        {"KX20xx Version 5.5.1 -- build\n", "5"}, {"a b 55.1\r\n", "55"}, {"a b 6\n", "6"},
        {"a b\n", ""},                           {"", ""},                {"  x   y   7.0 z\nq r 9\n", "7"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(system_major_version(write("version", c.text).c_str()), c.major) << c.text;
    EXPECT_EQ(system_major_version((dir + "/none").c_str()), "");
}

using Lock = TempFiles;

// A child that sleeps until killed, named NAME in /proc/PID/comm.
pid_t sleeper(const char *name)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name);
        close(ready[1]);
        pause();
        _exit(0);
    }
    // The parent must drop its own write end first, or the read below would never see end of file.
    close(ready[1]);
    char c;
    (void)!read(ready[0], &c, 1); // end of file once the child is named
    close(ready[0]);
    return pid;
}

void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    // Reaping the child keeps it from lingering as a zombie.
    waitpid(pid, nullptr, 0);
}

TEST_F(Lock, HeldWhileImportingAndRemovedAfter)
{
    std::string path = dir + "/LCK..config-import.lck";
    ImportLock first;
    ASSERT_TRUE(first.acquire(path));
    EXPECT_EQ(read(path), std::to_string(getpid()) + "\n");
    // A second lock object is refused even within the same process, and the refusal must leave the
    // file as it was.
    ImportLock second;
    EXPECT_FALSE(second.acquire(path));
    EXPECT_EQ(read(path), std::to_string(getpid()) + "\n");
    EXPECT_TRUE(first.release());
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    ImportLock third;
    EXPECT_TRUE(third.acquire(path));
    EXPECT_TRUE(third.release());
}

TEST_F(Lock, StaleLocksAreTakenOverOthersAreNot)
{
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    // Until it is reaped, an exited child still has its pid and /proc entry, so it wouldn't count
    // as gone.
    waitpid(dead, nullptr, 0);
    pid_t importer = sleeper("config");
    pid_t other = sleeper("sleepy");
    struct {
        std::string contents;
        bool taken;
    } cases[] = {
        {std::to_string(dead) + "\n", true},      // its importer is gone
        {std::to_string(other) + "\n", true},     // the pid now belongs to another program
        {std::to_string(importer) + "\n", false}, // an importer still writing its lock
        {"", false},                              // being created
        {"junk\n", false},
    };
    for (const auto &c : cases) {
        std::string path = write("lock", c.contents);
        ImportLock lock;
        EXPECT_EQ(lock.acquire(path), c.taken) << c.contents;
        // A takeover rewrites the file with our pid; a refusal must leave the contents untouched.
        EXPECT_EQ(read(path), c.taken ? std::to_string(getpid()) + "\n" : c.contents) << c.contents;
        if (c.taken) {
            EXPECT_TRUE(lock.release());
        }
        // Refused locks are still on disk and are cleared before the next case.
        unlink(path.c_str());
    }
    stop(importer);
    stop(other);
}

TEST_F(Lock, ReleaseLeavesALockThatIsNotOurs)
{
    std::string path = dir + "/lock";
    ImportLock lock;
    ASSERT_TRUE(lock.acquire(path));
    // Simulates another process taking over the file while this object still believes it holds the
    // lock.
    write("lock", "12345\n");
    EXPECT_FALSE(lock.release());
    EXPECT_EQ(read(path), "12345\n");
}

TEST(Password, DescriptorForms)
{
    PasswordDescriptor pass("pass:s3cret");
    ASSERT_GE(pass.fd(), 3);
    EXPECT_FALSE(pass.failed());
    char buf[16] = {0};
    // Six bytes means the password alone, with no newline or NUL. Reading at offset 0 ignores the
    // current file position and needs a seekable descriptor, which a pipe is not.
    EXPECT_EQ(pread(pass.fd(), buf, sizeof buf, 0), 6);
    EXPECT_STREQ(buf, "s3cret");
    // Close-on-exec: only children that are given it by number get it.
    EXPECT_NE(fcntl(pass.fd(), F_GETFD) & FD_CLOEXEC, 0);

    EXPECT_EQ(PasswordDescriptor("fd:7").fd(), 7);
    EXPECT_EQ(PasswordDescriptor("").fd(), -1);
}

} // namespace
