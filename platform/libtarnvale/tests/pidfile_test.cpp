/*
 * Tests the checks that decide whether a pid file or lock file still belongs to a live process,
 * and the counting of serial port nodes by name. Each test works in its own temporary directory
 * through the library's variants that take a directory. Short-lived sleep processes supply real
 * pids, which the tests write into files and then check while the process lives and after it has
 * been killed and reaped.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "internal.h"
#include "testdir.h"

namespace {

// The process is a child of the test, so it must be ended through stop. If a test returns early,
// it still exits by itself after 30 seconds.
pid_t start_sleeper()
{
    char *argv[] = {(char *)"sleep", (char *)"30", nullptr};
    return tarnvale_proc_exec_nowait("/bin/sleep", argv, 0);
}

void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    // Until it is reaped, a killed child remains as a zombie that still occupies its pid, and the
    // stale cases would not be stale.
    waitpid(pid, nullptr, 0);
}

// The kernel shortens this name to 15 characters, so it may differ from the test binary's file
// name. Validity depends on the running program's name, so the test reads it here.
std::string own_comm()
{
    std::ifstream in("/proc/self/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

TEST(Pidfile, ValidOnlyForTheLiveProcessOfThatProgram)
{
    TestDir dir;
    pid_t sleeper = start_sleeper();
    ASSERT_GT(sleeper, 0);
    pid_t gone = start_sleeper();
    ASSERT_GT(gone, 0);
    stop(gone);  // its pid now names no process

    // A pid must be a positive number, with blanks allowed before it but no letters after it. The
    // error separates unusable content, EINVAL, from a readable pid whose process is gone or runs
    // another program, ESRCH.
    struct {
        const char *name;
        std::string content;
        int rc;
        int err;
    } cases[] = {
        {"sleep", std::to_string(sleeper) + "\n", 0, 0},
        {"sleep", "  " + std::to_string(sleeper), 0, 0},
        {"tallyd", std::to_string(sleeper) + "\n", -1, ESRCH},  // a reused pid: another program
        {"sleep", std::to_string(gone) + "\n", -1, ESRCH},      // stale
        {"sleep", "", -1, EINVAL},
        {"sleep", "abc\n", -1, EINVAL},
        {"sleep", "-5\n", -1, EINVAL},
        {"sleep", "0\n", -1, EINVAL},
        {"sleep", std::to_string(sleeper) + "x\n", -1, EINVAL},
    };
    for (const auto &c : cases) {
        dir.write(std::string(c.name) + ".pid", c.content);
        errno = 0;
        EXPECT_EQ(tarnvale_pidfile_valid_in(dir.path().c_str(), c.name), c.rc) << c.name << " '" << c.content << "'";
        if (c.rc != 0) {
            EXPECT_EQ(errno, c.err) << c.name << " '" << c.content << "'";
        }
    }
    errno = 0;
    EXPECT_EQ(tarnvale_pidfile_valid_in(dir.path().c_str(), "conkeeper"), -1);
    EXPECT_EQ(errno, ENOENT);
    // A name containing a slash is refused before it can lead out of the directory.
    EXPECT_EQ(tarnvale_pidfile_valid_in(dir.path().c_str(), "../sleep"), -1);
    EXPECT_EQ(errno, EINVAL);
    stop(sleeper);
}

TEST(Pidfile, CreateNamesThisProcessAndClearRemovesIt)
{
    TestDir dir;
    std::string name = own_comm();
    ASSERT_EQ(tarnvale_pidfile_create_in(dir.path().c_str(), name.c_str()), 0);
    EXPECT_EQ(dir.read(name + ".pid"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(tarnvale_pidfile_valid_in(dir.path().c_str(), name.c_str()), 0);
    ASSERT_EQ(tarnvale_pidfile_create_in(dir.path().c_str(), name.c_str()), 0);  // replaces

    EXPECT_EQ(tarnvale_pidfile_clear_in(dir.path().c_str(), name.c_str()), 0);
    EXPECT_EQ(access(dir.file(name + ".pid").c_str(), F_OK), -1);
    // Clearing a file that is already gone counts as success.
    EXPECT_EQ(tarnvale_pidfile_clear_in(dir.path().c_str(), name.c_str()), 0);
    EXPECT_EQ(tarnvale_pidfile_create_in(dir.path().c_str(), "a/b"), -1);
    EXPECT_EQ(tarnvale_pidfile_create_in((dir.path() + "/missing").c_str(), "x"), -1);
}

TEST(Lockfile, ValidWhileItsHolderLives)
{
    TestDir dir;
    pid_t holder = start_sleeper();
    ASSERT_GT(holder, 0);
    // The holder runs sleep, not mediaprep, and the lock is still valid: unlike a pid file, a lock
    // only needs its pid to be alive.
    dir.write("LCK..mediaprep.lck", std::to_string(holder) + "\n");
    EXPECT_EQ(tarnvale_lockfile_valid_in(dir.path().c_str(), "mediaprep"), 0);
    stop(holder);
    errno = 0;
    EXPECT_EQ(tarnvale_lockfile_valid_in(dir.path().c_str(), "mediaprep"), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(tarnvale_lockfile_valid_in(dir.path().c_str(), "config-import"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Serial, CountsPortNodes)
{
    TestDir dir;
    for (const char *name : {"port01", "port02", "port10", "port100", "port1", "portx", "port03.lock", "ttyS0"})
        dir.write(name, "");
    // The entries are ordinary empty files, so the count goes by name alone. A directory that does
    // not exist counts as 0 ports.
    EXPECT_EQ(tarnvale_serial_count_in(dir.path().c_str()), 4u);
    EXPECT_EQ(tarnvale_serial_count_in(dir.file("missing").c_str()), 0u);
}

} // namespace
