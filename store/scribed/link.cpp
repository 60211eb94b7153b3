// The event logger's own store link: queued SUBSCRIBE/UNSUBSCRIBE frames written
// as the socket allows, frames read through the shared bounded reader, and each
// NOTIFY handed to the instances whose prefix the key contains.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "portlib/log.h"
#include "scribed.h"

// Makes the socket non-blocking and sets up its reader and events. On failure it leaves whatever
// was built in place, and scribed_daemon_create cleans up through tallyd_link_close.
int tallyd_link_init(struct scribed_daemon *d, int fd)
{
    d->fd = fd;
    TAILQ_INIT(&d->out);
    d->written = 0;
    d->write_armed = 0;
    // The current flags are read first so that setting O_NONBLOCK keeps the others.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    d->reader = tallyd_reader_create(TALLYD_MAX_REPLY_BODY);
    if (d->reader == nullptr)
        return -1;
    d->read_ev = event_new(d->base, fd, EV_READ | EV_PERSIST, tallyd_link_on_readable, d);
    d->write_ev = event_new(d->base, fd, EV_WRITE | EV_PERSIST, tallyd_link_on_writable, d);
    // Only the read event is added here. An idle socket is nearly always writable, so the write
    // event waits until tallyd_link_send has queued a frame; otherwise the loop would spin.
    if (d->read_ev == nullptr || d->write_ev == nullptr || event_add(d->read_ev, nullptr) != 0)
        return -1;
    return 0;
}

void tallyd_link_close(struct scribed_daemon *d)
{
    struct scribed_msg *m, *tmp;
    TAILQ_FOREACH_SAFE(m, &d->out, link, tmp)
    {
        TAILQ_REMOVE(&d->out, m, link);
        free(m);
    }
    // The events are freed before the descriptor is closed, so the loop never watches a closed or
    // reused number.
    if (d->read_ev != nullptr)
        event_free(d->read_ev);
    if (d->write_ev != nullptr)
        event_free(d->write_ev);
    d->read_ev = d->write_ev = nullptr;
    tallyd_reader_destroy(d->reader);
    d->reader = nullptr;
    if (d->fd >= 0)
        close(d->fd);
    d->fd = -1;
}

// Queues one frame and returns without writing; the bytes leave from the event loop. Success
// therefore means queued, not delivered.
int tallyd_link_send(struct scribed_daemon *d, int type, const char *pattern)
{
    // The first call, with no buffer, yields the frame's size. The second encodes into the space
    // allocated behind the header and must return the same size.
    ssize_t n = tallyd_encode_subscribe(nullptr, 0, type, SCRIBED_NAME, pattern);
    struct scribed_msg *m = n > 0 ? static_cast<struct scribed_msg *>(malloc(sizeof *m + n)) : nullptr;
    if (m == nullptr || tallyd_encode_subscribe(m->data, n, type, SCRIBED_NAME, pattern) != n) {
        free(m);
        log_message(LOG_P_ERROR, "Could not allocate message");
        return -1;
    }
    m->len = static_cast<size_t>(n);
    TAILQ_INSERT_TAIL(&d->out, m, link);
    // write_armed avoids adding the event again while earlier frames are still waiting.
    if (!d->write_armed && d->write_ev != nullptr && event_add(d->write_ev, nullptr) == 0)
        d->write_armed = 1;
    return 0;
}

int tallyd_link_subscribe(struct scribed_daemon *d, const char *pattern)
{
    return tallyd_link_send(d, TALLYD_MSG_SUBSCRIBE, pattern);
}

int tallyd_link_unsubscribe(struct scribed_daemon *d, const char *pattern)
{
    return tallyd_link_send(d, TALLYD_MSG_UNSUBSCRIBE, pattern);
}

void tallyd_link_on_writable(evutil_socket_t fd, short, void *arg)
{
    struct scribed_daemon *d = static_cast<struct scribed_daemon *>(arg);
    struct scribed_msg *m = TAILQ_FIRST(&d->out);
    // The event that follows the last frame finds the queue empty and disarms itself.
    if (m == nullptr) {
        event_del(d->write_ev);
        d->write_armed = 0;
        return;
    }
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t n = send(fd, m->data + d->written, m->len - d->written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        // Nothing was sent, but the persistent event stays armed and brings the next attempt.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        log_message(LOG_P_ERROR, "Error writing to tallyd");
        scribed_fail(d, SCRIBED_EXIT_LINK);
        return;
    }
    // written counts only the bytes of the head frame. If 25 bytes of a 40-byte frame go out, the
    // next event sends the remaining 15; then the count returns to 0 for the next frame.
    d->written += static_cast<size_t>(n);
    if (d->written == m->len) {
        TAILQ_REMOVE(&d->out, m, link);
        free(m);
        d->written = 0;
    }
}

void tallyd_link_on_readable(evutil_socket_t fd, short, void *arg)
{
    struct scribed_daemon *d = static_cast<struct scribed_daemon *>(arg);
    // One frame per event at the most, so that a failure stops at once and a
    // busy store cannot starve the timers.
    int r = tallyd_reader_read(d->reader, fd);
    if (r == 1) {
        if (tallyd_link_parse_message(d, d->reader->body, d->reader->body_len) != 0) {
            log_message(LOG_P_ERROR, "Error handling message");
            scribed_fail(d, SCRIBED_EXIT_LINK);
        }
        return;
    }
    // No complete frame can be read yet, so the link stays up and waits for the next event.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // errno has a meaning only for a negative result, so the other case is logged without it. Both
    // end the daemon.
    if (r < 0)
        log_message(LOG_P_ERROR, "Error reading message from tallyd: %s", strerror(errno));
    else
        log_message(LOG_P_ERROR, "Error reading message from tallyd");
    scribed_fail(d, SCRIBED_EXIT_LINK);
}

// Hands one NOTIFY to the matching instances. Returning -1 makes tallyd_link_on_readable stop the
// daemon, so skipped messages return 0.
int tallyd_link_parse_message(struct scribed_daemon *d, char *body, size_t len)
{
    int type = -1;
    struct tallyd_entry e = {};
    if (tallyd_parse_reply(body, len, &type, &e) != 0)
        return -1;
    if (type != TALLYD_MSG_NOTIFY)
        return 0;  // ACKs and anything else the store may say
    // The text ends at the first line end: a log line is one line.
    char *text = const_cast<char *>(e.text);
    // "up\r\ndown" is cut to "up". Without a line end, strcspn gives the full length and the
    // terminator is simply rewritten.
    text[strcspn(text, "\r\n")] = '\0';
    if (text[0] == '\0') {
        // An empty text is a legal entry but makes no line.
        log_message(LOG_P_WARN, "Ignoring notification without text for %s", e.key);
        return 0;
    }
    struct scribed_instance *inst, *tmp;
    TAILQ_FOREACH_SAFE(inst, &d->instances, link, tmp)
    {
        // The prefix may occur anywhere in the key: "net" also matches "a/net/b". One notification
        // can reach several instances, and each makes its own copy.
        if (strstr(e.key, inst->prefix) == nullptr)
            continue;
        // The first failure ends the loop, so instances later in the list do not get this entry.
        if (scribed_add_entry(inst, e.key, e.type, e.stamp, text) != 0) {
            log_message(LOG_P_ERROR, "error appending entry to logger instance");
            return -1;
        }
    }
    return 0;
}
