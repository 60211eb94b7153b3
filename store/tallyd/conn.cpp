// Client connections of the store: the listening socket, accepting with peer
// credentials, reading frames, the bounded output queue and writing.
#include "tallyd.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "portlib/log.h"

namespace {

enum { WRITEV_FRAMES = 64 };

// The supplementary groups of the peer at connect time; falls back to the group
// file's membership of the peer's user where the kernel cannot tell.
bool peer_in_group(int fd, uid_t uid, gid_t gid, gid_t want)
{
    if (gid == want)
        return true;
#ifdef SO_PEERGROUPS
    std::vector<gid_t> groups(64);
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    int rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
    if (rc != 0 && errno == ERANGE) {
        groups.resize(len / sizeof(gid_t) + 1);
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
    }
    if (rc == 0) {
        for (size_t i = 0; i < len / sizeof(gid_t); i++) {
            if (groups[i] == want)
                return true;
        }
        return false;
    }
#endif
    struct passwd *pw = getpwuid(uid);
    struct group *gr = getgrgid(want);
    if (pw == nullptr || gr == nullptr)
        return false;
    for (char **m = gr->gr_mem; *m != nullptr; m++) {
        if (strcmp(*m, pw->pw_name) == 0)
            return true;
    }
    return false;
}

// Record the peer's uid and whether it may change the store (root or "admin").
void peer_credentials(struct tallyd_connection *conn)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    conn->uid = static_cast<uid_t>(-1);
    conn->may_write = 0;
    if (getsockopt(conn->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return;
    conn->uid = cred.uid;
    if (cred.uid == 0) {
        conn->may_write = 1;
        return;
    }
    struct group *gr = getgrnam(TALLYD_ADMIN_GROUP);
    if (gr != nullptr && peer_in_group(conn->fd, cred.uid, cred.gid, gr->gr_gid))
        conn->may_write = 1;
}

void arm_write(struct tallyd_connection *conn)
{
    if (!conn->write_armed) {
        event_add(&conn->write_ev, nullptr);
        conn->write_armed = 1;
    }
}

void disarm_write(struct tallyd_connection *conn)
{
    if (conn->write_armed) {
        event_del(&conn->write_ev);
        conn->write_armed = 0;
    }
}

void drop_queue(struct tallyd_connection *conn)
{
    struct tallyd_frame *f;
    while ((f = TAILQ_FIRST(&conn->outq)) != nullptr) {
        TAILQ_REMOVE(&conn->outq, f, link);
        free(f);
    }
    conn->queued = 0;
    conn->head_written = 0;
}

// Close every connection doomed while a callback ran.
void reap(struct tallyd_store *store)
{
    struct tallyd_connection *c;
    while ((c = TAILQ_FIRST(&store->doomed)) != nullptr)
        tallyd_client_free(c);
}

void resume_accept(evutil_socket_t, short, void *arg)
{
    auto *store = static_cast<struct tallyd_store *>(arg);
    store->accept_paused = 0;
    event_add(&store->accept_ev, nullptr);
}

// Hand every complete frame of BUF to the store; false when CONN is to close.
bool take_frames(struct tallyd_connection *conn, const char *buf, size_t n)
{
    struct tallyd_store *store = conn->store;
    while (n > 0 && !conn->doomed) {
        if (conn->zero_frame) {
            // The empty frame's connection reads nothing more and closes.
            log_message(LOG_P_FATAL, "Could not read message from client");
            return false;
        }
        int rc = tallyd_reader_feed(&conn->reader, &buf, &n);
        if (rc < 0) {
            log_message(LOG_P_FATAL, "Incoming message is too big!");
            return false;
        }
        if (rc == 0)
            break;
        if (conn->reader.body_len == 0) {
            conn->zero_frame = 1;
            continue;
        }
        if (tallyd_handle_message(store, conn, conn->reader.body, conn->reader.body_len) != 0) {
            if (!conn->doomed)
                log_message(LOG_P_FATAL, "Could not process message from client");
            return false;
        }
    }
    return !conn->doomed;
}

}  // namespace

int tallyd_sockaddr(const char *path, struct sockaddr_un *sa)
{
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    if (strlen(path) >= sizeof sa->sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(sa->sun_path, path);
    return 0;
}

int tallyd_open_socket(const char *path)
{
    struct sockaddr_un sa;
    if (tallyd_sockaddr(path, &sa) != 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    unlink(path);
    // Every local user may connect; what each may do is decided per request.
    mode_t old = umask(0);
    int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    int err = errno;
    umask(old);
    if (rc != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int tallyd_listen(struct tallyd_store *store, int fd)
{
    if (listen(fd, TALLYD_LISTEN_BACKLOG) != 0)
        return -1;
    store->listen_fd = fd;
    if (event_assign(&store->accept_ev, store->base, fd, EV_READ | EV_PERSIST, tallyd_accept_cb, store) != 0 ||
        evtimer_assign(&store->backoff_ev, store->base, resume_accept, store) != 0 ||
        event_add(&store->accept_ev, nullptr) != 0)
        return -1;
    return 0;
}

void tallyd_accept_cb(evutil_socket_t fd, short, void *arg)
{
    auto *store = static_cast<struct tallyd_store *>(arg);
    int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return;
        log_message(LOG_P_FATAL, "Error accepting new client connection");
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The pending connection stays readable: pause instead of spinning on it.
            struct timeval tv = {store->accept_backoff_ms / 1000, (store->accept_backoff_ms % 1000) * 1000};
            event_del(&store->accept_ev);
            store->accept_paused = 1;
            evtimer_add(&store->backoff_ev, &tv);
        }
        return;
    }
    if (tallyd_connection_create(store, c) == nullptr) {
        log_message(LOG_P_FATAL, "Could not allocate connection object");
        close(c);
    }
}

struct tallyd_connection *tallyd_connection_create(struct tallyd_store *store, int fd)
{
    auto *conn = static_cast<struct tallyd_connection *>(calloc(1, sizeof(struct tallyd_connection)));
    if (conn == nullptr)
        return nullptr;
    conn->store = store;
    conn->fd = fd;
    TAILQ_INIT(&conn->outq);
    tallyd_reader_init(&conn->reader, conn->body, TALLYD_MAX_BODY);
    peer_credentials(conn);
    if (event_assign(&conn->read_ev, store->base, fd, EV_READ | EV_PERSIST, tallyd_read_cb, conn) != 0 ||
        event_assign(&conn->write_ev, store->base, fd, EV_WRITE | EV_PERSIST, tallyd_write_cb, conn) != 0 ||
        event_add(&conn->read_ev, nullptr) != 0) {
        free(conn);
        return nullptr;
    }
    TAILQ_INSERT_TAIL(&store->conns, conn, link);
    return conn;
}

void tallyd_read_cb(evutil_socket_t fd, short, void *arg)
{
    auto *conn = static_cast<struct tallyd_connection *>(arg);
    struct tallyd_store *store = conn->store;
    if (conn->zero_frame) {
        log_message(LOG_P_FATAL, "Could not read message from client");
        tallyd_client_free(conn);
        return;
    }
    ssize_t n = read(fd, store->rbuf, sizeof store->rbuf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        // Inside a body the client broke off a message; between frames or in the
        // length it simply went away.
        if (conn->reader.state == TALLYD_READER_BODY)
            log_message(LOG_P_FATAL, "Could not read message from client");
        tallyd_client_free(conn);
        return;
    }
    store->in_callback = 1;
    bool keep = take_frames(conn, store->rbuf, static_cast<size_t>(n));
    store->in_callback = 0;
    if (!keep)
        tallyd_connection_close(conn);
    reap(store);
}

void tallyd_write_cb(evutil_socket_t fd, short, void *arg)
{
    auto *conn = static_cast<struct tallyd_connection *>(arg);
    if (TAILQ_EMPTY(&conn->outq)) {
        disarm_write(conn);
        return;
    }
    struct iovec iov[WRITEV_FRAMES];
    int cnt = 0;
    struct tallyd_frame *f;
    TAILQ_FOREACH(f, &conn->outq, link)
    {
        if (cnt == WRITEV_FRAMES)
            break;
        size_t skip = cnt == 0 ? conn->head_written : 0;
        iov[cnt].iov_base = f->bytes + skip;
        iov[cnt].iov_len = f->len - skip;
        cnt++;
    }
    ssize_t n = writev(fd, iov, cnt);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        log_message(LOG_P_FATAL, "Error sending message");
        tallyd_client_free(conn);
        return;
    }
    size_t done = static_cast<size_t>(n);
    while (done > 0 && (f = TAILQ_FIRST(&conn->outq)) != nullptr) {
        size_t rest = f->len - conn->head_written;
        if (done < rest) {
            conn->head_written += done;
            break;
        }
        done -= rest;
        TAILQ_REMOVE(&conn->outq, f, link);
        conn->queued -= f->len;
        conn->head_written = 0;
        free(f);
    }
    if (TAILQ_EMPTY(&conn->outq))
        disarm_write(conn);
}

int tallyd_queue_reply(struct tallyd_connection *conn, int type, const struct tallyd_entry *e)
{
    if (conn->doomed)
        return 0;
    ssize_t need = e != nullptr ? tallyd_encode_entry(nullptr, 0, type, e) : tallyd_encode_arg(nullptr, 0, type, nullptr);
    auto *f = need > 0 ? static_cast<struct tallyd_frame *>(malloc(sizeof(struct tallyd_frame) + static_cast<size_t>(need)))
                       : nullptr;
    if (f == nullptr) {
        log_message(LOG_P_FATAL, "Couldnt create message for client");
        return -1;
    }
    f->len = static_cast<size_t>(need);
    if (e != nullptr)
        tallyd_encode_entry(f->bytes, f->len, type, e);
    else
        tallyd_encode_arg(f->bytes, f->len, type, nullptr);
    if (conn->queued + f->len > conn->store->queue_limit) {
        free(f);
        log_message(LOG_P_FATAL, "Client output queue above %zu bytes, closing its connection",
                    conn->store->queue_limit);
        tallyd_connection_close(conn);
        return 0;
    }
    TAILQ_INSERT_TAIL(&conn->outq, f, link);
    conn->queued += f->len;
    arm_write(conn);
    return 0;
}

void tallyd_connection_close(struct tallyd_connection *conn)
{
    struct tallyd_store *store = conn->store;
    if (conn->doomed)
        return;
    if (!store->in_callback) {
        tallyd_client_free(conn);
        return;
    }
    // Inside a callback other code may still hold CONN: stop its events and its
    // subscription now, free it when the callback ends.
    conn->doomed = 1;
    event_del(&conn->read_ev);
    disarm_write(conn);
    drop_queue(conn);
    if (conn->sub != nullptr) {
        tallyd_subscriber_free(store, conn->sub);
        conn->sub = nullptr;
    }
    TAILQ_REMOVE(&store->conns, conn, link);
    TAILQ_INSERT_TAIL(&store->doomed, conn, link);
}

void tallyd_client_free(struct tallyd_connection *conn)
{
    struct tallyd_store *store = conn->store;
    event_del(&conn->read_ev);
    event_del(&conn->write_ev);
    close(conn->fd);
    drop_queue(conn);
    if (conn->sub != nullptr)
        tallyd_subscriber_free(store, conn->sub);
    if (conn->doomed)
        TAILQ_REMOVE(&store->doomed, conn, link);
    else
        TAILQ_REMOVE(&store->conns, conn, link);
    free(conn);
}
