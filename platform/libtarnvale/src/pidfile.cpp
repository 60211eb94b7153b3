// Pid files and lock files.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "internal.h"

namespace {

// A name becomes a file name: no path separators, nothing hidden or empty.
bool valid_name(const char *name)
{
    return name && *name && *name != '.' && strchr(name, '/') == nullptr;
}

std::string pid_path(const char *dir, const char *name)
{
    return std::string(dir) + "/" + name + ".pid";
}

// Callers check NAME first; "port05" gives DIR/LCK..port05.lck.
std::string lock_path(const char *dir, const char *name)
{
    return std::string(dir) + "/LCK.." + name + ".lck";
}

// The pid written in PATH: 0 and errno ENOENT / EINVAL when there is none.
pid_t read_pid(const std::string &path)
{
    // O_NOFOLLOW makes a symbolic link in the file's place fail with ELOOP instead of having its
    // target read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) {
        errno = EINVAL;
        return 0;
    }
    buf[n] = '\0';
    char *p = buf;
    while (*p == ' ' || *p == '\t')
        p++;
    char *end = nullptr;
    long pid = strtol(p, &end, 10);
    // The pid must be positive because kill treats 0 and negative numbers as process groups. Other
    // text may follow only after a blank or a line end: "123\n" gives 123, while "123x" and an
    // empty line give EINVAL.
    if (end == p || pid <= 0 || pid > INT_MAX || (*end != '\0' && *end != '\n' && *end != ' ')) {
        errno = EINVAL;
        return 0;
    }
    return (pid_t)pid;
}

bool alive(pid_t pid)
{
    // Signal 0 tests for existence without sending anything; EPERM means the process exists but
    // this one may not signal it.
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Text of a small /proc file, without its line end.
std::string proc_text(pid_t pid, const char *what)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, what);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return "";
    std::string text(buf, (size_t)n);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Whether process PID runs the program NAME: its command name (which the kernel
// cuts to 15 bytes) or the base name of its executable.
bool runs_program(pid_t pid, const char *name)
{
    std::string comm = proc_text(pid, "comm");
    // NAME is cut to the same length, so a 20-character name matches on its first 15 characters.
    if (!comm.empty() && comm == std::string(name).substr(0, 15))
        return true;
    char path[64], exe[PATH_MAX];
    snprintf(path, sizeof path, "/proc/%d/exe", (int)pid);
    ssize_t n = readlink(path, exe, sizeof exe - 1);
    // readlink fails when the process is gone or its link may not be read; either counts as no
    // match.
    if (n <= 0)
        return false;
    exe[n] = '\0';
    const char *base = strrchr(exe, '/');
    base = base ? base + 1 : exe;
    // A replaced executable reads "name (deleted)".
    size_t len = strlen(name);
    // The text after the prefix is checked too, so that the name "abc" does not match an
    // executable called "abcd".
    return strncmp(base, name, len) == 0 && (base[len] == '\0' || strcmp(base + len, " (deleted)") == 0);
}

} // namespace

int tarnvale_pidfile_create_in(const char *dir, const char *name)
{
    if (!valid_name(name)) {
        errno = EINVAL;
        return -1;
    }
    std::string path = pid_path(dir, name);
    // The text goes to a temporary file in the same directory and rename puts it in place, so a
    // reader sees either the old file or the complete new one.
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[24];
    int len = snprintf(text, sizeof text, "%d\n", (int)getpid());
    // mkostemp creates the file with mode 0600; 0644 lets other users read the pid.
    bool ok = write(fd, text, (size_t)len) == len && fchmod(fd, 0644) == 0;
    int saved = errno;
    // A write error can surface only at close, so that counts as a failure too and stops the
    // rename.
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = saved;
        return -1;
    }
    return 0;
}

int tarnvale_pidfile_clear_in(const char *dir, const char *name)
{
    if (!valid_name(name)) {
        errno = EINVAL;
        return -1;
    }
    // An absent file already is the wanted state, so clearing twice succeeds.
    if (unlink(pid_path(dir, name).c_str()) != 0 && errno != ENOENT)
        return -1;
    return 0;
}

// The pid of the live program NAME named in its pid file, or 0 with errno.
static pid_t live_pid(const char *dir, const char *name)
{
    if (!valid_name(name)) {
        errno = EINVAL;
        return 0;
    }
    pid_t pid = read_pid(pid_path(dir, name));
    if (pid == 0)
        return 0;
    // A file left by a dead program can name a pid since given to another one; the name check
    // keeps tarnvale_pidfile_kill from signalling that process.
    if (!alive(pid) || !runs_program(pid, name)) {
        errno = ESRCH;
        return 0;
    }
    return pid;
}

int tarnvale_pidfile_valid_in(const char *dir, const char *name)
{
    return live_pid(dir, name) > 0 ? 0 : -1;
}

int tarnvale_lockfile_valid_in(const char *dir, const char *name)
{
    if (!valid_name(name)) {
        errno = EINVAL;
        return -1;
    }
    pid_t pid = read_pid(lock_path(dir, name));
    if (pid == 0)
        return -1;
    // Unlike a pid file, a lock counts as valid while its process lives, whatever program that is:
    // NAME is not compared with it.
    if (!alive(pid)) {
        errno = ESRCH;
        return -1;
    }
    return 0;
}

extern "C" {

int tarnvale_pidfile_create(const char *name)
{
    return tarnvale_pidfile_create_in(TARNVALE_PIDFILE_DIR, name);
}

int tarnvale_pidfile_clear(const char *name)
{
    return tarnvale_pidfile_clear_in(TARNVALE_PIDFILE_DIR, name);
}

int tarnvale_pidfile_valid(const char *name)
{
    return tarnvale_pidfile_valid_in(TARNVALE_PIDFILE_DIR, name);
}

int tarnvale_pidfile_kill(const char *name, int sig)
{
    pid_t pid = live_pid(TARNVALE_PIDFILE_DIR, name);
    return pid > 0 ? kill(pid, sig) : -1;
}

int tarnvale_lockfile_valid(const char *name)
{
    return tarnvale_lockfile_valid_in(TARNVALE_LOCKFILE_DIR, name);
}

} // extern "C"
