// Client connections of the store: the listening socket, accepting with peer
// credentials, reading frames, the bounded output queue and writing.
#include "tallyd.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "portlib/log.h"

namespace {

enum {
    OUTQ_MIN = 4096,          // first allocation of an output queue
    OUTQ_KEEP = 256 * 1024,   // an emptied queue larger than this is released
};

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
    free(conn->outq.buf);
    conn->outq = {nullptr, 0, 0, 0};
}

void unpend(struct tallyd_connection *conn)
{
    if (conn->in_pending) {
        TAILQ_REMOVE(&conn->store->pending, conn, plink);
        conn->in_pending = 0;
    }
}

// Room for N more bytes at the end of Q; false when it cannot be had.
bool outq_reserve(struct tallyd_outq *q, size_t n)
{
    if (q->len + n <= q->cap)
        return true;
    size_t waiting = q->len - q->head;
    if (q->head > 0 && waiting + n <= q->cap) {
        memmove(q->buf, q->buf + q->head, waiting);
        q->head = 0;
        q->len = waiting;
        return true;
    }
    size_t cap = q->cap > 0 ? q->cap : size_t(OUTQ_MIN);
    while (cap < waiting + n)
        cap *= 2;
    char *b = static_cast<char *>(malloc(cap));
    if (b == nullptr)
        return false;
    if (waiting > 0)
        memcpy(b, q->buf + q->head, waiting);
    free(q->buf);
    q->buf = b;
    q->head = 0;
    q->len = waiting;
    q->cap = cap;
    return true;
}

// Write as much of the queue as the socket takes. False after a write error (the
// connection is freed); the write event is armed while bytes wait.
bool write_some(struct tallyd_connection *conn)
{
    struct tallyd_outq *q = &conn->outq;
    while (q->head < q->len) {
        ssize_t n = write(conn->fd, q->buf + q->head, q->len - q->head);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            log_message(LOG_P_FATAL, "Error sending message");
            tallyd_connection_close(conn);
            return false;
        }
        q->head += static_cast<size_t>(n);
    }
    if (q->head < q->len) {
        arm_write(conn);
        return true;
    }
    disarm_write(conn);
    if (q->cap > OUTQ_KEEP)
        drop_queue(conn);
    q->head = q->len = 0;
    return true;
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

// The complete frames of a read that are not handled yet, walked ahead of the
// handler to fetch what their requests will touch.
struct frame_cursor {
    const char *p;
    size_t n;
    int ahead;  // frames walked past and not yet handled

    bool next(const char **body, size_t *len)
    {
        if (n < TALLYD_HEADER_LEN)
            return false;
        const auto *u = reinterpret_cast<const unsigned char *>(p);
        size_t l = (size_t(u[0]) << 24) | (size_t(u[1]) << 16) | (size_t(u[2]) << 8) | size_t(u[3]);
        if (l > TALLYD_MAX_BODY || n - TALLYD_HEADER_LEN < l)
            return false;
        *body = p + TALLYD_HEADER_LEN;
        *len = l;
        p += TALLYD_HEADER_LEN + l;
        n -= TALLYD_HEADER_LEN + l;
        ahead++;
        return true;
    }
    void handled()
    {
        if (ahead > 0)
            ahead--;
    }
};

enum { PREFETCH_SLOTS_AHEAD = 16, PREFETCH_ENTRIES_AHEAD = 8, PREFETCH_LINKS_AHEAD = 4 };

// Hand every complete frame of BUF to the store; false when CONN is to close.
bool take_frames(struct tallyd_connection *conn, const char *buf, size_t n)
{
    struct tallyd_store *store = conn->store;
    // The cursors start at the first frame boundary: at once when no frame of an
    // earlier read is unfinished.
    bool walking = conn->reader.state == TALLYD_READER_IDLE;
    frame_cursor slots{buf, n, 0}, entries{buf, n, 0}, links{buf, n, 0};
    while (n > 0 && !conn->doomed) {
        if (walking) {
            const char *b;
            size_t l;
            while (slots.ahead < PREFETCH_SLOTS_AHEAD && slots.next(&b, &l))
                tallyd_prefetch(store, b, l, 0);
            while (entries.ahead < PREFETCH_ENTRIES_AHEAD && entries.next(&b, &l))
                tallyd_prefetch(store, b, l, 1);
            while (links.ahead < PREFETCH_LINKS_AHEAD && links.next(&b, &l))
                tallyd_prefetch(store, b, l, 2);
        }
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
        if (walking) {
            slots.handled();
            entries.handled();
            links.handled();
        } else {
            walking = true;
            slots = entries = links = frame_cursor{buf, n, 0};
        }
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

int tallyd_open_socket(const char *path)
{
    struct sockaddr_un sa;
    if (tallyd_sockaddr(path, &sa) != 0)
        return -1;
    // Bound and listening under a temporary name first, then renamed into place:
    // a client that finds PATH can always connect, never meets a socket that is
    // bound but not yet listening (ECONNREFUSED).
    char temp[sizeof sa.sun_path];
    int n = snprintf(temp, sizeof temp, "%s.%d", path, (int)getpid());
    if (n < 0 || (size_t)n >= sizeof temp) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct sockaddr_un ta;
    if (tallyd_sockaddr(temp, &ta) != 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    unlink(temp);
    // Every local user may connect; what each may do is decided per request.
    mode_t old = umask(0);
    int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&ta), sizeof ta);
    umask(old);
    if (rc != 0 || listen(fd, TALLYD_LISTEN_BACKLOG) != 0 || rename(temp, path) != 0) {
        int err = errno;
        if (rc == 0)
            unlink(temp);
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
    if (!keep)
        tallyd_connection_close(conn);
    tallyd_flush_pending(store);
    store->in_callback = 0;
    reap(store);
}

void tallyd_write_cb(evutil_socket_t, short, void *arg)
{
    auto *conn = static_cast<struct tallyd_connection *>(arg);
    write_some(conn);
}

const char *tallyd_print_frame(struct tallyd_store *store, int type, const struct tallyd_entry *e, size_t *len,
                               char **heap)
{
    *heap = nullptr;
    auto print = [&](char *out, size_t cap) {
        return e != nullptr ? tallyd_encode_entry(out, cap, type, e) : tallyd_encode_arg(out, cap, type, nullptr);
    };
    ssize_t n = print(store->fbuf, sizeof store->fbuf);
    if (n < 0)
        return nullptr;
    *len = static_cast<size_t>(n);
    if (*len <= sizeof store->fbuf)
        return store->fbuf;
    *heap = static_cast<char *>(malloc(*len));
    if (*heap == nullptr)
        return nullptr;
    print(*heap, *len);
    return *heap;
}

int tallyd_queue_frame(struct tallyd_connection *conn, const char *frame, size_t len)
{
    if (conn->doomed)
        return 0;
    struct tallyd_outq *q = &conn->outq;
    if (q->len - q->head + len > conn->store->queue_limit) {
        log_message(LOG_P_FATAL, "Client output queue above %zu bytes, closing its connection",
                    conn->store->queue_limit);
        tallyd_connection_close(conn);
        return 0;
    }
    if (!outq_reserve(q, len)) {
        log_message(LOG_P_FATAL, "Couldnt create message for client");
        return -1;
    }
    memcpy(q->buf + q->len, frame, len);
    q->len += len;
    // Inside a callback the write waits for its end, so that one write carries
    // every frame the callback queued; otherwise the write event sends it.
    if (conn->store->in_callback) {
        if (!conn->in_pending && !conn->write_armed) {
            TAILQ_INSERT_TAIL(&conn->store->pending, conn, plink);
            conn->in_pending = 1;
        }
    } else {
        arm_write(conn);
    }
    return 0;
}

int tallyd_queue_reply(struct tallyd_connection *conn, int type, const struct tallyd_entry *e)
{
    if (conn->doomed)
        return 0;
    size_t len = 0;
    char *heap = nullptr;
    const char *f = tallyd_print_frame(conn->store, type, e, &len, &heap);
    if (f == nullptr) {
        log_message(LOG_P_FATAL, "Couldnt create message for client");
        return -1;
    }
    int rc = tallyd_queue_frame(conn, f, len);
    free(heap);
    return rc;
}

void tallyd_flush_pending(struct tallyd_store *store)
{
    struct tallyd_connection *c;
    while ((c = TAILQ_FIRST(&store->pending)) != nullptr) {
        unpend(c);
        write_some(c);
    }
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
    unpend(conn);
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
    unpend(conn);
    drop_queue(conn);
    if (conn->sub != nullptr)
        tallyd_subscriber_free(store, conn->sub);
    if (conn->doomed)
        TAILQ_REMOVE(&store->doomed, conn, link);
    else
        TAILQ_REMOVE(&store->conns, conn, link);
    free(conn);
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
