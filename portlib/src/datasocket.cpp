// Framed message channel over a connected unix stream socket.
#include <portlib/bufq.h>
#include <portlib/datasocket.h>

#include <event2/event.h>
#include <event2/event_compat.h>
#include <event2/event_struct.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// State of one channel. Receiving moves from hdr_have counting up, to body filling, to a finished
// message, and can pause at any byte between calls. Sending goes straight to the descriptor, and
// outq holds just the unsent rest of a message that was partly written. The events are embedded
// and refer back to this struct, so it must stay at its address.
struct datasocket {
    bufq outq;  // accepted for sending, not yet written
    int fd;
    struct event rev;
    struct event wev;
    // These two flags record whether each event is currently added, so that adding and removing
    // can be repeated harmlessly.
    int read_enabled;
    int write_pending;
    datasocket_cb on_readable;
    datasocket_cb on_drained;
    void *arg;
    uint32_t hdr_have;  // header bytes received so far
    uint8_t hdr[DATASOCKET_HEADER_LEN];
    buf *body;          // payload being filled once the header is complete
    int error;          // a write error that broke the channel, else 0
};

namespace {

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t *p)
{
    // The casts come before the shifts because a uint8_t promotes to int, where a top byte of 0x80
    // or more shifted by 24 would reach the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// One gathering write. MSG_NOSIGNAL keeps a peer that has gone from raising
// SIGPIPE; a descriptor that is not a socket falls back to writev.
ssize_t write_iov(int fd, const iovec *iov, int count)
{
    msghdr mh = {};
    mh.msg_iov = const_cast<iovec *>(iov);
    mh.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = writev(fd, iov, count);
        // Retried only when a signal interrupted the call before anything was transferred; a short
        // count goes back to the caller as it is.
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

ssize_t read_some(int fd, void *dst, size_t n)
{
    for (;;) {
        ssize_t r = read(fd, dst, n);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

void add_write_event(datasocket *ds)
{
    if (!ds->write_pending && event_add(&ds->wev, nullptr) == 0)
        ds->write_pending = 1;
}

void remove_write_event(datasocket *ds)
{
    if (ds->write_pending) {
        event_del(&ds->wev);
        ds->write_pending = 0;
    }
}

// The channel cannot go on: remember why, so that the owner's next receive or send
// tells it, and let the owner know now. The callback may destroy the channel.
void fail_channel(datasocket *ds, int err)
{
    // The error is stored and the event removed before the callback, because ds may be gone
    // afterwards. Without a read callback, on_drained carries the news.
    ds->error = err;
    remove_write_event(ds);
    datasocket_cb cb = ds->on_readable ? ds->on_readable : ds->on_drained;
    if (cb)
        cb(ds->arg, ds);
}

void on_read_event(evutil_socket_t, short, void *arg)
{
    auto *ds = static_cast<datasocket *>(arg);
    // Nothing is read here: the owner must call datasocket_recv. The event is persistent and
    // level-triggered, so bytes left unread make it fire again.
    if (ds->on_readable)
        ds->on_readable(ds->arg, ds);
}

void on_write_event(evutil_socket_t, short, void *arg)
{
    auto *ds = static_cast<datasocket *>(arg);
    while (buf *head = bufq_head(&ds->outq)) {
        iovec iov = {buf_data(head), buf_len(head)};
        ssize_t n = write_iov(ds->fd, &iov, 1);
        if (n < 0) {
            // The descriptor is full again. The unsent rest stays at the head of the queue and the
            // persistent event resumes it.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            fail_channel(ds, errno);
            return;
        }
        buf_consume(head, static_cast<size_t>(n));
        if (buf_empty(head))
            bufq_drop(&ds->outq);
    }
    // Remove the event before the callback: the callback may send again (and add
    // it anew) or destroy the channel.
    remove_write_event(ds);
    // This also runs when the queue was empty from the start, as after a send refused with EAGAIN;
    // it is then the owner's signal to try that message again.
    if (ds->on_drained)
        ds->on_drained(ds->arg, ds);
}

int set_nonblocking(int fd, bool on)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return -1;
    int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return want == fl ? 0 : fcntl(fd, F_SETFL, want);
}

void reset_receive(datasocket *ds)
{
    ds->hdr_have = 0;
    buf_free(ds->body);
    ds->body = nullptr;
}

} // namespace

int datasocket_create(datasocket **out, int fd, datasocket_cb on_readable, datasocket_cb on_drained,
                      void *arg)
{
    *out = nullptr;
    // Reading the descriptor flags first rejects a bad descriptor before anything is changed. On
    // any failure here the descriptor is left open and still belongs to the caller.
    int fdfl = fcntl(fd, F_GETFD);
    if (fdfl < 0 || set_nonblocking(fd, true) < 0 || fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0)
        return -1;
    // Zeroed memory is the valid starting state: no header bytes, no body, no error and neither
    // event added.
    auto *ds = static_cast<datasocket *>(calloc(1, sizeof(datasocket)));
    if (!ds)
        return -1;
    event_set(&ds->rev, fd, EV_READ | EV_PERSIST, on_read_event, ds);
    event_set(&ds->wev, fd, EV_WRITE | EV_PERSIST, on_write_event, ds);
    // event_set takes the event library's current base; without one the events could never be
    // added, so creation fails with EINVAL.
    if (!event_get_base(&ds->rev)) {
        free(ds);
        errno = EINVAL;
        return -1;
    }
    bufq_init(&ds->outq);
    ds->fd = fd;
    ds->on_readable = on_readable;
    ds->on_drained = on_drained;
    ds->arg = arg;
    *out = ds;
    return 0;
}

void datasocket_destroy(datasocket *ds)
{
    if (!ds)
        return;
    // Both events must go before the memory and the descriptor, or the event loop would call back
    // into a freed struct. Queued bytes are dropped unsent.
    datasocket_disable(ds);
    remove_write_event(ds);
    bufq_clear(&ds->outq);
    buf_free(ds->body);
    close(ds->fd);
    free(ds);
}

int datasocket_enable(datasocket *ds)
{
    // Without a read callback this reports success and adds nothing.
    if (!ds->on_readable || ds->read_enabled)
        return 0;
    if (event_add(&ds->rev, nullptr) < 0)
        return -1;
    ds->read_enabled = 1;
    return 0;
}

void datasocket_disable(datasocket *ds)
{
    if (ds->read_enabled) {
        event_del(&ds->rev);
        ds->read_enabled = 0;
    }
}

int datasocket_fd(const datasocket *ds) { return ds->fd; }

int datasocket_pending(const datasocket *ds) { return !bufq_empty(&ds->outq); }

int datasocket_set_blocking(datasocket *ds, int blocking) { return set_nonblocking(ds->fd, !blocking); }

ssize_t datasocket_sendv(datasocket *ds, uint32_t type, const datasocket_piece *pieces, int count)
{
    if (ds->error) {
        errno = ds->error;
        return -1;
    }
    // Messages never overtake queued bytes, and at most one message waits.
    if (!bufq_empty(&ds->outq)) {
        errno = EAGAIN;
        return -1;
    }
    if (count < 0 || count > DATASOCKET_MAX_PIECES) {
        errno = EMSGSIZE;
        return -1;
    }
    size_t payload = 0;
    for (int i = 0; i < count; i++) {
        payload += pieces[i].len;
        if (payload > DATASOCKET_MAX_PAYLOAD) {  // the peer would refuse the frame
            errno = EMSGSIZE;
            return -1;
        }
    }
    uint8_t hdr[DATASOCKET_HEADER_LEN];
    put_be32(hdr, type);
    // The length field counts the header too: with an 8-byte header, a payload of 5 is announced
    // as 13. datasocket_recv subtracts the header again.
    put_be32(hdr + 4, static_cast<uint32_t>(DATASOCKET_HEADER_LEN + payload));
    iovec iov[1 + DATASOCKET_MAX_PIECES];
    iov[0] = {hdr, sizeof hdr};
    for (int i = 0; i < count; i++)
        iov[1 + i] = {const_cast<void *>(pieces[i].data), pieces[i].len};

    size_t total = sizeof hdr + payload;
    ssize_t n = write_iov(ds->fd, iov, 1 + count);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Nothing was written, so the message is not kept; the caller sends it again once
            // on_drained has run.
            add_write_event(ds);
            errno = EAGAIN;
        }
        return -1;
    }
    if (static_cast<size_t>(n) < total) {
        // Part of the message is on the wire: queue the rest in one buf.
        size_t skip = static_cast<size_t>(n);
        buf *rest;
        if (buf_alloc(&rest, total - skip) < 0) {
            // The peer holds half a message; the stream cannot be resumed.
            ds->error = errno;
            return -1;
        }
        for (int i = 0; i < 1 + count; i++) {
            const iovec &v = iov[i];
            // Skip what was already sent. With an 8-byte header, pieces of 10 and 20 bytes and n =
            // 12, the header uses up 8 and leaves skip at 4; the first piece adds its last 6 bytes
            // and the second all 20, which fills the 26-byte buf exactly.
            if (skip >= v.iov_len) {
                skip -= v.iov_len;
                continue;
            }
            buf_write(rest, static_cast<const uint8_t *>(v.iov_base) + skip, v.iov_len - skip);
            skip = 0;
        }
        bufq_append(&ds->outq, rest);
        add_write_event(ds);
    }
    // The full payload length is returned even when part of it is queued: the message is accepted
    // and must not be sent again.
    return static_cast<ssize_t>(payload);
}

ssize_t datasocket_send(datasocket *ds, uint32_t type, const void *payload, size_t len)
{
    datasocket_piece piece = {payload, len};
    // An empty payload is sent as a header alone, with no piece.
    return datasocket_sendv(ds, type, &piece, len ? 1 : 0);
}

ssize_t datasocket_recv(datasocket *ds, uint32_t *type, buf **msg)
{
    *msg = nullptr;
    if (ds->error) {
        errno = ds->error;
        return -1;
    }
    // Each call continues where the last one stopped, and EAGAIN means the message is not complete
    // yet. A return of 0 has two meanings: with *msg null the peer has closed, with *msg set an
    // empty message has arrived.
    if (ds->hdr_have < DATASOCKET_HEADER_LEN) {
        ssize_t n = read_some(ds->fd, ds->hdr + ds->hdr_have, DATASOCKET_HEADER_LEN - ds->hdr_have);
        if (n <= 0)
            return n;
        ds->hdr_have += static_cast<uint32_t>(n);
        if (ds->hdr_have < DATASOCKET_HEADER_LEN) {
            errno = EAGAIN;
            return -1;
        }
    }
    if (!ds->body) {
        uint32_t total = get_be32(ds->hdr + 4);
        // A length below the header's own would make the subtraction below wrap around, and the
        // upper bound limits what a peer can make this side allocate.
        if (total < DATASOCKET_HEADER_LEN || total > DATASOCKET_MAX_LEN) {
            reset_receive(ds);
            errno = EMSGSIZE;
            return -1;
        }
        // The body gets exactly the payload's size, so a full buf marks the end of the message and
        // a read cannot run into the next one.
        if (buf_alloc(&ds->body, total - DATASOCKET_HEADER_LEN) < 0) {
            reset_receive(ds);
            return -1;
        }
    }
    if (!buf_full(ds->body)) {
        ssize_t n = read_some(ds->fd, buf_space_ptr(ds->body), buf_space(ds->body));
        // At end of stream or on an error, the partial body stays in ds for a later call or for
        // datasocket_destroy to free.
        if (n <= 0)
            return n;
        buf_produce(ds->body, static_cast<size_t>(n));
        if (!buf_full(ds->body)) {
            errno = EAGAIN;
            return -1;
        }
    }
    *type = get_be32(ds->hdr);
    *msg = ds->body;
    // The buf now belongs to the caller, who releases it with buf_free. Clearing both fields makes
    // the next call start on a new header.
    ds->body = nullptr;
    ds->hdr_have = 0;
    return static_cast<ssize_t>(buf_len(*msg));
}
