// Starting programs with a clean slate: empty signal mask, default dispositions,
// umask 022 and no inherited descriptors beyond those asked for.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "internal.h"

// Starts programs by fork and exec and reports a failed exec to the caller as an ordinary error.
// Most public functions fill a tarnvale_proc_spec and pass it to tarnvale_proc_spawn, which builds
// the environment, descriptor list and pipes before fork. The child resets its signals and
// descriptors in run_child and calls exec, while the parent reads the status pipe: end of file
// means the program runs, an errno means it does not. tarnvale_proc_exec also waits for the
// program to end; after the other starting calls the caller must reap the child and close the pipe
// ends it received.
extern char **environ;

namespace {

// Everything the child needs, prepared before fork so the child only makes
// async-signal-safe calls.
struct child_plan {
    const struct tarnvale_proc_spec *spec;
    std::vector<char *> env;          // merged environment, NULL-terminated
    std::vector<int> keep;            // sorted descriptor numbers to keep open
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int status_pipe[2] = {-1, -1};    // exec failure reports its errno here
    int devnull = -1;
};

void close_pair(int fds[2])
{
    for (int i = 0; i < 2; i++)
        if (fds[i] >= 0) {
            close(fds[i]);
            fds[i] = -1;
        }
}

// The inherited environment with ADDED placed over it.
std::vector<char *> merge_environment(char *const *added)
{
    std::vector<char *> env;
    for (char **e = environ; e && *e; e++) {
        const char *eq = strchr(*e, '=');
        size_t name_len = eq ? (size_t)(eq - *e) : strlen(*e);
        bool replaced = false;
        // "PATH=/bin" in ADDED drops an inherited PATH entry, while "PATHX=1" fails the '=' test
        // after four characters. An added entry without '=' replaces nothing and is left out
        // below.
        for (char *const *a = added; a && *a && !replaced; a++)
            replaced = strncmp(*a, *e, name_len) == 0 && (*a)[name_len] == '=';
        if (!replaced)
            env.push_back(*e);
    }
    for (char *const *a = added; a && *a; a++)
        if (strchr(*a, '='))
            env.push_back(*a);
    env.push_back(nullptr);
    return env;
}

void close_above_two_except(const std::vector<int> &keep)
{
    // KEEP must be sorted, as the gap below each kept number is closed in turn: with 5 and 9 kept,
    // 3-4, 6-8 and 10 upwards are closed. Duplicates and numbers below 3 are skipped.
    int from = 3;
    for (int fd : keep) {
        if (fd < from)
            continue;
        if (fd > from && syscall(SYS_close_range, (unsigned)from, (unsigned)fd - 1, 0u) != 0)
            for (int i = from; i < fd; i++)
                close(i);
        from = fd + 1;
    }
    // Where close_range fails, the numbers are closed one by one up to the descriptor limit, or to
    // 65536 when no limit is known.
    if (syscall(SYS_close_range, (unsigned)from, ~0u, 0u) != 0) {
        struct rlimit rl;
        int max = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? (int)rl.rlim_cur : 65536;
        for (int i = from; i < max; i++)
            close(i);
    }
}

// Make TARGET a copy of FD that survives exec.
bool move_to(int fd, int target)
{
    // dup2 clears close-on-exec on the copy but does nothing when both numbers are equal, so here
    // the flag is cleared by hand.
    if (fd == target)
        return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(fd, target) == target;
}

[[noreturn]] void child_fail(int status_fd)
{
    int err = errno;
    ssize_t ignored = write(status_fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// In the child, after fork: never returns.
[[noreturn]] void run_child(child_plan &plan)
{
    const struct tarnvale_proc_spec *spec = plan.spec;
    int status_fd = plan.status_pipe[1];

    // Ignored signals would stay ignored across exec. Dispositions are reset before the mask, so
    // that a signal let in by unblocking cannot run one of the parent's handlers in the child.
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            signal(sig, SIG_DFL);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    umask(022);

    // setsid already makes the child the leader of a new group, and setpgid fails for a session
    // leader, so new_group matters only without this flag.
    if (spec->flags & TARNVALE_PROC_SETSID) {
        if (setsid() < 0)
            child_fail(status_fd);
    } else if (spec->new_group && setpgid(0, 0) < 0) {
        child_fail(status_fd);
    }

    if (plan.devnull >= 0) {
        if (!move_to(plan.devnull, 0))
            child_fail(status_fd);
        if ((spec->flags & TARNVALE_PROC_NULL_STDIO) && (!move_to(plan.devnull, 1) || !move_to(plan.devnull, 2)))
            child_fail(status_fd);
    }
    // The pipes come after /dev/null so that a requested pipe wins over TARNVALE_PROC_NULL_STDIO
    // for the same descriptor.
    if (plan.out_pipe[1] >= 0 && !move_to(plan.out_pipe[1], 1))
        child_fail(status_fd);
    if (plan.err_pipe[1] >= 0 && !move_to(plan.err_pipe[1], 2))
        child_fail(status_fd);

    // Kept descriptors stay open across exec; the status pipe stays close-on-exec
    // so that a successful exec closes it.
    for (int i = 0; i < spec->keep_count; i++)
        fcntl(spec->keep_fds[i], F_SETFD, 0);
    close_above_two_except(plan.keep);

    char *const *envp = plan.env.data();
    // execvpe searches the PATH of this process, not one given in the spec's envp.
    if (spec->search_path && strchr(spec->path, '/') == nullptr)
        execvpe(spec->path, spec->argv, envp);
    else
        execve(spec->path, spec->argv, envp);
    child_fail(status_fd);
}

bool open_pipe(int fds[2])
{
    return pipe2(fds, O_CLOEXEC) == 0;
}

} // namespace

extern "C" {

pid_t tarnvale_proc_spawn(const struct tarnvale_proc_spec *spec)
{
    if (spec == nullptr || spec->path == nullptr || spec->argv == nullptr || spec->argv[0] == nullptr ||
        spec->keep_count < 0 || (spec->keep_count > 0 && spec->keep_fds == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    child_plan plan;
    plan.spec = spec;
    plan.env = merge_environment(spec->envp);

    bool ok = open_pipe(plan.status_pipe);
    if (ok && spec->out_fd)
        ok = open_pipe(plan.out_pipe);
    if (ok && spec->err_fd)
        ok = open_pipe(plan.err_pipe);
    if (ok && (spec->flags & (TARNVALE_PROC_NULL_STDIN | TARNVALE_PROC_NULL_STDIO))) {
        plan.devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        ok = plan.devnull >= 0;
    }
    if (ok) {
        plan.keep.assign(spec->keep_fds, spec->keep_fds + spec->keep_count);
        // The status pipe has to outlast the closing in the child, or a failed exec could not be
        // reported.
        plan.keep.push_back(plan.status_pipe[1]);
        std::sort(plan.keep.begin(), plan.keep.end());
    }
    pid_t pid = ok ? fork() : -1;
    if (pid == 0)
        run_child(plan);

    int saved = errno;
    // The parent's write end must be closed before the read below, which would otherwise never see
    // end of file.
    close(plan.status_pipe[1]);
    plan.status_pipe[1] = -1;
    if (plan.devnull >= 0)
        close(plan.devnull);
    if (plan.out_pipe[1] >= 0)
        close(plan.out_pipe[1]);
    if (plan.err_pipe[1] >= 0)
        close(plan.err_pipe[1]);
    plan.out_pipe[1] = plan.err_pipe[1] = -1;

    if (pid > 0) {
        // Wait for exec: the pipe closes on success, carries errno on failure.
        int child_errno = 0;
        ssize_t n;
        do
            n = read(plan.status_pipe[0], &child_errno, sizeof child_errno);
        while (n < 0 && errno == EINTR);
        // A full errno means that exec or a setup step before it failed. The child is reaped here,
        // as the caller never learns its pid and could not do so.
        if (n == (ssize_t)sizeof child_errno) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid = -1;
            saved = child_errno;
        }
    }
    close(plan.status_pipe[0]);

    if (pid < 0) {
        close_pair(plan.out_pipe);
        close_pair(plan.err_pipe);
        errno = saved;
        return -1;
    }
    if (spec->out_fd) {
        // Only the parent's reading end becomes nonblocking; the program's writing end is left as
        // it was.
        fcntl(plan.out_pipe[0], F_SETFL, O_NONBLOCK);
        *spec->out_fd = plan.out_pipe[0];
    }
    if (spec->err_fd) {
        fcntl(plan.err_pipe[0], F_SETFL, O_NONBLOCK);
        *spec->err_fd = plan.err_pipe[0];
    }
    return pid;
}

int tarnvale_proc_exec(const char *path, char *const argv[])
{
    // Hold SIGCHLD back so a caller's reaper cannot collect our child first.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);

    struct tarnvale_proc_spec spec = {};
    spec.path = path;
    spec.argv = argv;
    pid_t pid = tarnvale_proc_spawn(&spec);
    int result = -1;
    int saved = errno;
    if (pid > 0) {
        int status = 0;
        pid_t got;
        do
            got = waitpid(pid, &status, 0);
        while (got < 0 && errno == EINTR);
        saved = errno;
        // Exit status 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
        if (got == pid)
            result = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return result;
}

pid_t tarnvale_proc_exec_nowait(const char *path, char *const argv[], int flags)
{
    return tarnvale_proc_exec_env_nowait(path, argv, nullptr, flags);
}

pid_t tarnvale_proc_exec_env_nowait(const char *path, char *const argv[], char *const envp[], int flags)
{
    struct tarnvale_proc_spec spec = {};
    spec.path = path;
    spec.argv = argv;
    spec.envp = envp;
    spec.flags = flags;
    return tarnvale_proc_spawn(&spec);
}

pid_t tarnvale_proc_execp_nowait_fds(const char *file, char *const argv[], int flags, int *out_fd, int *err_fd)
{
    struct tarnvale_proc_spec spec = {};
    spec.path = file;
    spec.argv = argv;
    spec.flags = flags;
    spec.search_path = 1;
    // The child enters its group before exec and the spawn returns after exec, so the caller can
    // signal the whole group through the negative pid at once.
    spec.new_group = 1;
    spec.out_fd = out_fd;
    spec.err_fd = err_fd;
    return tarnvale_proc_spawn(&spec);
}

int tarnvale_proc_redir_std_null(void)
{
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = 0;
    for (int target = 0; target <= 2 && rc == 0; target++)
        if (fd != target && dup2(fd, target) < 0)
            rc = -1;
    int saved = errno;
    // If 0, 1 or 2 was closed on entry, open may return that number. It then is one of the
    // standard descriptors itself, so it stays open and loses close-on-exec.
    if (fd > 2)
        close(fd);
    else
        fcntl(fd, F_SETFD, 0);
    errno = saved;
    return rc;
}

} // extern "C"
