// Listening unix-domain stream socket with a persistent accept event.
#include <portlib/listensock.h>

#include <event2/event.h>
#include <event2/event_compat.h>
#include <event2/event_struct.h>

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Owned by the caller from a successful listensock_create until listensock_destroy. The event is
// embedded, so the record must stay at one address while the event is added.
struct listensock {
    int fd;
    struct event rev;
    int enabled;
    char *path;
    listensock_cb cb;
    void *arg;
};

namespace {

// Accepts nothing itself: the callback has to call listensock_accept, or the persistent event
// fires again on the next loop turn. ls is not touched after the callback returns.
void on_accept_event(evutil_socket_t, short, void *arg)
{
    auto *ls = static_cast<listensock *>(arg);
    if (ls->cb)
        ls->cb(ls->arg, ls);
}

}  // namespace

int socket_raise_sndbuf(int fd, int size)
{
    int have = 0;
    socklen_t len = sizeof have;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &have, &len) < 0)
        return -1;
    // Only raises, never shrinks. Linux reports twice the size that was set, so 65536 reads back
    // as 131072.
    if (have >= size)
        return 0;
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

int listensock_create(listensock **out, const char *path, listensock_cb cb, void *arg)
{
    *out = nullptr;
    size_t plen = strlen(path);
    sockaddr_un sa = {};
    // The last test keeps one byte for the terminator, which comes from the zeroed sa: a 108-byte
    // sun_path takes at most 107 characters.
    if (plen == 0 || plen > LISTENSOCK_MAX_PATH || plen >= sizeof sa.sun_path) {
        // A cut path would bind (and first remove) some other file.
        errno = plen == 0 ? EINVAL : ENAMETOOLONG;
        return -1;
    }
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path, plen);

    auto *ls = static_cast<listensock *>(calloc(1, sizeof(listensock)));
    if (!ls)
        return -1;
    ls->fd = -1;
    ls->path = strdup(path);
    if (!ls->path) {
        free(ls);
        return -1;
    }
    bool bound = false;
    int err = 0;
    ls->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ls->fd < 0 || socket_raise_sndbuf(ls->fd, LISTENSOCK_SNDBUF) < 0) {
        err = errno;
    } else {
        // A socket file left by an earlier run would make bind fail with EADDRINUSE. Having none
        // is the normal case.
        if (unlink(path) < 0 && errno != ENOENT) {
            err = errno;
        } else if (bind(ls->fd, reinterpret_cast<sockaddr *>(&sa),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + plen)) < 0) {
            err = errno;
        } else {
            bound = true;
            if (listen(ls->fd, LISTENSOCK_BACKLOG) < 0)
                err = errno;
        }
    }
    if (!err) {
        // Only prepares the event on the library's current base; listensock_enable adds it.
        // Without a base, creation fails here.
        event_set(&ls->rev, ls->fd, EV_READ | EV_PERSIST, on_accept_event, ls);
        if (!event_get_base(&ls->rev))
            err = EINVAL;
    }
    if (err) {
        if (ls->fd >= 0)
            close(ls->fd);
        if (bound)
            unlink(path);
        free(ls->path);
        free(ls);
        errno = err;
        return -1;
    }
    ls->cb = cb;
    ls->arg = arg;
    *out = ls;
    return 0;
}

void listensock_destroy(listensock *ls)
{
    if (!ls)
        return;
    if (ls->enabled)
        event_del(&ls->rev);
    unlink(ls->path);
    close(ls->fd);
    free(ls->path);
    free(ls);
}

int listensock_enable(listensock *ls)
{
    if (ls->enabled || !ls->cb)
        return 0;
    if (event_add(&ls->rev, nullptr) < 0)
        return -1;
    ls->enabled = 1;
    return 0;
}

int listensock_accept(listensock *ls)
{
    for (;;) {
        // The listener is non-blocking, so an empty queue gives -1 with EAGAIN. On Linux the
        // accepted socket does not inherit that flag and starts out blocking.
        int fd = accept4(ls->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR)
            continue;
        return fd;
    }
}
