/*
 * Runs real shell programs through the process-starting calls and compares what the children
 * report with what the test process set up. Calls that wait are judged by their return value and
 * errno; calls that do not wait hand back a pid, which the test collects with wait_status().
 * Output comes back through pipes, read to the end by drain(), or through a file in a TestDir.
 * Several tests change state of the whole process, such as PATH, the umask or a signal handler,
 * and put it back for the tests that follow. Some checks read /proc, so they need Linux.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "internal.h"
#include "testdir.h"

namespace {

int wait_status(pid_t pid)
{
    int status = 0;
    // A signal can interrupt waitpid() before the child has ended, so EINTR means wait again. A
    // child killed by a signal has no exit code and gives -1.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything readable on FD until end of file.
std::string drain(int fd)
{
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, (size_t)n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // On a non-blocking pipe EAGAIN only means that nothing has been written yet. The 5000
            // ms are a pause, not a limit: the loop then reads again, and only end of file or
            // another error ends it.
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 5000);
        } else {
            break;
        }
    }
    close(fd);
    return out;
}

// Runs "sh -c SCRIPT" and returns its standard output.
std::string capture(const char *script, struct tarnvale_proc_spec spec = {})
{
    char *argv[] = {(char *)"sh", (char *)"-c", (char *)script, nullptr};
    int out = -1;
    // SPEC is a copy, so the caller's other settings, such as keep_fds, pass through while these
    // three are replaced.
    spec.path = "/bin/sh";
    spec.argv = argv;
    spec.out_fd = &out;
    pid_t pid = tarnvale_proc_spawn(&spec);
    if (pid < 0)
        return "spawn failed";
    // Drained before the wait: a child that writes more than the pipe holds blocks until someone
    // reads, so waiting for it first could last forever.
    std::string text = drain(out);
    wait_status(pid);
    return text;
}

TEST(Proc, ExecReturnsTheChildsOwnStatus)
{
    // An ordinary exit keeps its code, up to 255, and death by signal N becomes 128 + N: SIGTERM
    // is 15, giving 143, and SIGKILL is 9, giving 137. $$ is the shell's own pid, so the script
    // kills the very child that exec waits for.
    struct {
        const char *script;
        int expected;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},  // a signal death is a failure, never 0
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto &c : cases) {
        char *argv[] = {(char *)"sh", (char *)"-c", (char *)c.script, nullptr};
        EXPECT_EQ(tarnvale_proc_exec("/bin/sh", argv), c.expected) << c.script;
    }
}

TEST(Proc, ProgramsThatCannotRunFailWithTheirErrno)
{
    TestDir dir;
    // write() sets no execute permission, so this script exists but cannot be run: EACCES, where a
    // missing path gives ENOENT.
    std::string plain = dir.write("not-executable", "#!/bin/sh\nexit 0\n");
    char *argv[] = {(char *)"x", nullptr};
    errno = 0;
    EXPECT_EQ(tarnvale_proc_exec(dir.file("missing").c_str(), argv), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(tarnvale_proc_exec(plain.c_str(), argv), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(tarnvale_proc_exec_nowait(dir.file("missing").c_str(), argv, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(tarnvale_proc_execp_nowait_fds("no-such-program-anywhere", argv, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

int reaped_by_handler;
// waitpid(-1) takes any child of the process, including one that exec is waiting for. It loops
// because several SIGCHLDs can merge into one, and it restores errno because the interrupted code
// may be about to read it.
void reap_everything(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        reaped_by_handler++;
    errno = saved;
}

TEST(Proc, ExecWaitsOnlyForItsOwnChildEvenWithAReaperInstalled)
{
    // Sleeps long enough to be still running when the short exec below returns.
    char *sleeper[] = {(char *)"sleep", (char *)"0.3", nullptr};
    pid_t other = tarnvale_proc_exec_nowait("/bin/sleep", sleeper, 0);
    ASSERT_GT(other, 0);

    struct sigaction sa = {}, old = {};
    sa.sa_handler = reap_everything;
    sigaction(SIGCHLD, &sa, &old);
    char *argv[] = {(char *)"sh", (char *)"-c", (char *)"exit 7", nullptr};
    EXPECT_EQ(tarnvale_proc_exec("/bin/sh", argv), 7);
    // The handler has to go before the sleeper ends; left in place it would collect the sleeper,
    // and wait_status() would find no child to wait for.
    sigaction(SIGCHLD, &old, nullptr);

    // The other child was neither waited for nor collected by exec.
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);
    EXPECT_EQ(wait_status(other), 0);
}

TEST(Proc, ChildStartsWithCleanSignalsUmaskAndDescriptors)
{
    // Sets up what a child would inherit by default: a blocked signal, an ignored one (SIG_IGN
    // survives exec, unlike a handler), a strict umask and an open descriptor. The child must show
    // none of these.
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    struct sigaction ignore = {}, old_usr2 = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &old_usr2);
    mode_t old_umask = umask(077);
    // High numbers, so that the descriptor ls opens for itself cannot take them.
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int leaked = fcntl(null_fd, F_DUPFD, 60);  // no close-on-exec on purpose
    // This one is close-on-exec, so it reaches the child only if the spawn makes an exception for
    // the descriptors in keep_fds.
    int kept = fcntl(null_fd, F_DUPFD_CLOEXEC, 50);
    close(null_fd);

    struct tarnvale_proc_spec spec = {};
    spec.keep_fds = &kept;
    spec.keep_count = 1;
    // grep prints its lines first; tr then turns the newlines of the descriptor list into spaces,
    // so the last newline in the output stands just before the list.
    std::string out = capture("grep -E '^(SigBlk|SigIgn|Umask)' /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '",
                              spec);

    close(leaked);
    close(kept);
    umask(old_umask);
    sigaction(SIGUSR2, &old_usr2, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);

    EXPECT_NE(out.find("Umask:\t0022"), std::string::npos) << out;
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
    EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
    std::set<int> fds;
    std::istringstream list(out.substr(out.rfind('\n') + 1));  // the ls line comes last
    for (int fd; list >> fd;)
        fds.insert(fd);
    // 0, 1, 2, the kept one, and the one ls opens itself to read the directory.
    EXPECT_EQ(fds.size(), 5u) << out;
    for (int fd : {0, 1, 2, kept})
        EXPECT_EQ(fds.count(fd), 1u) << fd << ": " << out;
    EXPECT_EQ(fds.count(leaked), 0u) << out;
}

TEST(Proc, PathSearchOwnGroupAndSeparatePipes)
{
    TestDir dir;
    std::string helper = dir.write("helper-xyz", "#!/bin/sh\necho out:$1\necho err:$1 >&2\nexit 4\n");
    chmod(helper.c_str(), 0755);
    const char *old_path = getenv("PATH");
    // Copied, because the setenv() below may invalidate the string that getenv() returned.
    std::string saved_path = old_path ? old_path : "";
    setenv("PATH", (saved_path + ":" + dir.path()).c_str(), 1);

    char *argv[] = {(char *)"helper-xyz", (char *)"hi", nullptr};
    int out = -1, err = -1;
    pid_t pid = tarnvale_proc_execp_nowait_fds("helper-xyz", argv, 0, &out, &err);
    setenv("PATH", saved_path.c_str(), 1);
    ASSERT_GT(pid, 0) << strerror(errno);
    // Holds even if the helper has already ended, since it is not collected until wait_status()
    // below.
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_NE(fcntl(out, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(err, F_GETFL) & O_NONBLOCK, 0);
    // Reading one stream after the other works for two short lines: each fits in its pipe, so the
    // helper cannot block on standard error meanwhile.
    EXPECT_EQ(drain(out), "out:hi\n");
    EXPECT_EQ(drain(err), "err:hi\n");
    EXPECT_EQ(wait_status(pid), 4);
}

TEST(Proc, EnvironmentIsAddedOverTheInheritedOne)
{
    TestDir dir;
    setenv("TARNVALE_INHERITED", "parent", 1);
    setenv("TARNVALE_REPLACED", "old", 1);
    std::string script = "echo \"$TARNVALE_INHERITED $TARNVALE_REPLACED $TARNVALE_ADDED\" > " + dir.file("env");
    char *argv[] = {(char *)"sh", (char *)"-c", (char *)script.c_str(), nullptr};
    // The first entry must win over the inherited value, and the second must be split at its first
    // "=" only, leaving "x=y" as the value.
    char *envp[] = {(char *)"TARNVALE_REPLACED=new", (char *)"TARNVALE_ADDED=x=y", nullptr};
    pid_t pid = tarnvale_proc_exec_env_nowait("/bin/sh", argv, envp, TARNVALE_PROC_NULL_STDIN);
    unsetenv("TARNVALE_INHERITED");
    unsetenv("TARNVALE_REPLACED");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_EQ(dir.read("env"), "parent new x=y\n");
}

TEST(Proc, FlagsDetachAndSilence)
{
    TestDir dir;
    // The links are read through $$, the main shell, because readlink's own standard output is the
    // pipe of the command substitution. Collecting into x first keeps the redirection of echo from
    // changing descriptor 1 before it is looked at. Field 6 of stat is the session id, which
    // equals the pid in a session leader.
    std::string script = "x=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; cut -d' ' -f6 /proc/$$/stat); "
                         "echo \"$x\" > " + dir.file("fds");
    char *argv[] = {(char *)"sh", (char *)"-c", (char *)script.c_str(), nullptr};
    pid_t pid = tarnvale_proc_exec_nowait("/bin/sh", argv, TARNVALE_PROC_NULL_STDIO | TARNVALE_PROC_SETSID);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_EQ(dir.read("fds"), "/dev/null\n/dev/null\n/dev/null\n" + std::to_string(pid) + "\n");
}

TEST(Proc, RedirectOwnStandardStreamsToNull)
{
    TestDir dir;
    // Done in a forked child, since the redirection would silence the test program itself. The
    // exit code carries the verdict back: 1 when the call failed, 2 when a stream points
    // elsewhere. _exit() skips the exit handlers and stdio buffers copied from the parent.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (tarnvale_proc_redir_std_null() != 0)
            _exit(1);
        char target[64] = "";
        for (int fd = 0; fd <= 2; fd++) {
            std::string link = "/proc/self/fd/" + std::to_string(fd);
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0 || std::string(target, (size_t)n) != "/dev/null")
                _exit(2);
        }
        _exit(0);
    }
    EXPECT_EQ(wait_status(pid), 0);
}

} // namespace
