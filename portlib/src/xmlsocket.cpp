// XML document channel over a connected stream socket.
#include <portlib/bufq.h>
#include <portlib/listensock.h>
#include <portlib/log.h>
#include <portlib/xmlsocket.h>

#include <event2/event.h>
#include <event2/event_compat.h>
#include <event2/event_struct.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

struct xmlsocket {
    int fd;
    struct event rev;
    struct event wev;
    int read_enabled;
    int write_pending;
    xmlsocket_cb cb;
    void *arg;
    xml_parser *parser;
    bufq outq;       // reply bytes the socket has not taken yet
    size_t queued;   // bytes in outq
    int error;       // what broke the connection, else 0
    int ended;       // the owner has been told the connection ended
    int dispatching; // depth of owner callbacks running now
    int dead;        // destroyed from inside a callback; freed when it returns
};

namespace {

ssize_t send_some(int fd, const void *data, size_t n)
{
    for (;;) {
        // MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE.
        ssize_t r = send(fd, data, n, MSG_NOSIGNAL);
        if (r < 0 && errno == ENOTSOCK)
            r = write(fd, data, n);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

bool would_block(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

void release(xmlsocket *xs)
{
    xml_parser_destroy(xs->parser);
    bufq_clear(&xs->outq);
    free(xs);
}

void remove_read_event(xmlsocket *xs)
{
    if (xs->read_enabled) {
        event_del(&xs->rev);
        xs->read_enabled = 0;
    }
}

void remove_write_event(xmlsocket *xs)
{
    if (xs->write_pending) {
        event_del(&xs->wev);
        xs->write_pending = 0;
    }
}

// Tell the owner, once, that the connection has ended. Returns false when the
// owner destroyed the socket meanwhile (it is gone: touch nothing).
bool end_connection(xmlsocket *xs)
{
    if (xs->ended)
        return true;
    xs->ended = 1;
    remove_read_event(xs);
    if (xs->cb) {
        xs->dispatching++;
        xs->cb(xs->arg, xs, nullptr);
        xs->dispatching--;
    }
    if (xs->dead && xs->dispatching == 0) {
        release(xs);
        return false;
    }
    return true;
}

// The output cannot go on: drop what is queued and end the connection from the
// read side, which runs the owner's callback outside of whatever wrote.
void fail_output(xmlsocket *xs, int err)
{
    if (!xs->error)
        xs->error = err;
    bufq_clear(&xs->outq);
    xs->queued = 0;
    remove_write_event(xs);
    if (xs->read_enabled && xs->dispatching == 0)
        event_active(&xs->rev, EV_READ, 1);
}

// Document hook of the streaming parser: one complete top-level document.
void xmlsocket_scew_callback(void *context, xml_tree *tree)
{
    auto *xs = static_cast<xmlsocket *>(context);
    log_message(LOG_P_TRACE, "%s:%d sock=%p fd=%d", "xmlsocket_scew_callback", __LINE__,
                static_cast<void *>(xs), xs->fd);
    if (xs->cb && !xs->dead && !xs->ended && !xs->error && xml_tree_root(tree)) {
        xs->dispatching++;
        xs->cb(xs->arg, xs, tree);
        xs->dispatching--;
    }
    xml_tree_destroy(tree);
}

void xmlsocket_rxevent(evutil_socket_t, short, void *arg)
{
    auto *xs = static_cast<xmlsocket *>(arg);
    if (xs->error) {
        end_connection(xs);
        return;
    }
    char data[XMLSOCKET_READ_SIZE];
    ssize_t n = read(xs->fd, data, sizeof data);
    if (n < 0) {
        if (errno == EINTR || would_block(errno))
            return;
        // Anything else would fire again at once: the connection is over.
        log_message(LOG_P_ERROR, "XML socket fd=%d read failed: %s", xs->fd, strerror(errno));
        end_connection(xs);
        return;
    }
    if (n == 0) {
        end_connection(xs);
        return;
    }
    xs->dispatching++;
    int rc = xml_parser_stream_feed(xs->parser, data, static_cast<size_t>(n), xmlsocket_scew_callback, xs);
    xs->dispatching--;
    if (xs->dead) {
        if (xs->dispatching == 0)
            release(xs);
        return;
    }
    if (rc < 0) {
        log_message(LOG_P_ERROR, "XML socket fd=%d: request refused: %s", xs->fd,
                    xml_parser_error_string(xs->parser));
        end_connection(xs);
        return;
    }
    if (xs->error)
        end_connection(xs);
}

void xmlsocket_txevent(evutil_socket_t, short, void *arg)
{
    auto *xs = static_cast<xmlsocket *>(arg);
    while (buf *head = bufq_head(&xs->outq)) {
        ssize_t n = send_some(xs->fd, buf_data(head), buf_len(head));
        if (n < 0) {
            if (!would_block(errno))
                fail_output(xs, errno);
            return;
        }
        buf_consume(head, static_cast<size_t>(n));
        xs->queued -= static_cast<size_t>(n);
        if (buf_empty(head))
            bufq_drop(&xs->outq);
    }
    remove_write_event(xs);
}

}  // namespace

int xmlsocket_create(xmlsocket **out, int fd, xmlsocket_cb cb, void *arg)
{
    *out = nullptr;
    int fdfl = fcntl(fd, F_GETFD);
    int fl = fcntl(fd, F_GETFL);
    if (fdfl < 0 || fl < 0 || fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0 ||
        fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
        return -1;
    // Best effort: a descriptor that is not a socket has no send buffer to raise.
    (void)socket_raise_sndbuf(fd, XMLSOCKET_SNDBUF);
    auto *xs = static_cast<xmlsocket *>(calloc(1, sizeof(xmlsocket)));
    if (!xs)
        return -1;
    xs->parser = xml_parser_create(XMLSOCKET_MAX_DOCUMENT);
    if (!xs->parser) {
        free(xs);
        errno = ENOMEM;
        return -1;
    }
    event_set(&xs->rev, fd, EV_READ | EV_PERSIST, xmlsocket_rxevent, xs);
    event_set(&xs->wev, fd, EV_WRITE | EV_PERSIST, xmlsocket_txevent, xs);
    if (!event_get_base(&xs->rev)) {
        xml_parser_destroy(xs->parser);
        free(xs);
        errno = EINVAL;
        return -1;
    }
    bufq_init(&xs->outq);
    xs->fd = fd;
    xs->cb = cb;
    xs->arg = arg;
    *out = xs;
    return 0;
}

int xmlsocket_enable(xmlsocket *xs)
{
    if (xs->read_enabled || !xs->cb || xs->ended || xs->dead)
        return 0;
    if (event_add(&xs->rev, nullptr) < 0)
        return -1;
    xs->read_enabled = 1;
    return 0;
}

void xmlsocket_destroy(xmlsocket *xs)
{
    if (!xs || xs->dead)
        return;
    remove_read_event(xs);
    remove_write_event(xs);
    close(xs->fd);
    xs->fd = -1;
    if (xs->dispatching > 0) {
        // The parser or the callback's caller still uses the record.
        xs->dead = 1;
        bufq_clear(&xs->outq);
        xs->queued = 0;
        return;
    }
    release(xs);
}

ssize_t xmlsocket_write(xmlsocket *xs, const xml_tree *tree)
{
    if (xs->dead) {
        errno = EBADF;
        return -1;
    }
    if (xs->error) {
        errno = xs->error;
        return -1;
    }
    size_t len = 0;
    char *text = xml_tree_write_buffer(tree, &len);
    if (!text) {
        errno = ENOMEM;
        return -1;
    }
    size_t off = 0;
    if (bufq_empty(&xs->outq)) {
        ssize_t n = send_some(xs->fd, text, len);
        if (n < 0 && !would_block(errno)) {
            int err = errno;
            free(text);
            fail_output(xs, err);
            errno = err;
            return -1;
        }
        off = n > 0 ? static_cast<size_t>(n) : 0;
    }
    size_t rest = len - off;
    if (rest > 0) {
        int err = 0;
        if (xs->queued + rest > XMLSOCKET_MAX_QUEUED) {
            log_message(LOG_P_ERROR, "XML socket fd=%d: peer does not read its replies, closing", xs->fd);
            err = ENOBUFS;
        } else if (bufq_write(&xs->outq, text + off, rest) != static_cast<ssize_t>(rest)) {
            err = ENOMEM;
        }
        if (err) {
            // Part of the stream is missing for the peer: it cannot go on.
            free(text);
            fail_output(xs, err);
            errno = err;
            return -1;
        }
        xs->queued += rest;
        if (!xs->write_pending && event_add(&xs->wev, nullptr) == 0)
            xs->write_pending = 1;
    }
    free(text);
    return static_cast<ssize_t>(len);
}

int xmlsocket_fd(const xmlsocket *xs)
{
    return xs->fd;
}

size_t xmlsocket_pending(const xmlsocket *xs)
{
    return xs->queued;
}
