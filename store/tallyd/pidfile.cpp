// The daemon's pid file and the test for a store already serving.
#include "tallyd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

int tallyd_pidfile_create(const char *path)
{
    // Written whole to a new file and renamed, so a reader never sees half a pid.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%d\n", static_cast<int>(getpid()));
    bool ok = fchmod(fd, 0644) == 0 && write(fd, buf, static_cast<size_t>(n)) == n;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok || rename(tmp.c_str(), path) != 0) {
        if (ok)
            err = errno;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

void tallyd_pidfile_clear(const char *path)
{
    unlink(path);
}

pid_t tallyd_pidfile_live(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char buf[32] = {0};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    long pid = strtol(buf, &end, 10);
    if (end == buf || pid <= 0 || pid == getpid() || (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM))
        return 0;
    // A pid reused by another program does not count.
    std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    fd = open(comm.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    memset(buf, 0, sizeof buf);
    n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0 || strcmp(buf, "tallyd\n") != 0)
        return 0;
    return static_cast<pid_t>(pid);
}

int tallyd_socket_answers(const char *path)
{
    struct sockaddr_un sa;
    if (tallyd_sockaddr(path, &sa) != 0)
        return 0;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return 0;
    // A full backlog (EAGAIN) still means a live listener.
    int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    int answers = rc == 0 || errno == EAGAIN;
    close(fd);
    return answers;
}
