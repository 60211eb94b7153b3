// Connection, request and reply of the TACACS+ client, all inside one time budget.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "packet.h"
#include "portlib/log.h"
#include "tacplus.h"

// One exchange with one server: tac_connect_config creates it, tac_author_send and then
// tac_author_read use it, and tac_close ends it.
struct tac_session {
    int fd;
    uint32_t session_id;
    // An absolute time, set once before the first connect, so that connecting, sending and reading
    // all draw on the same budget.
    int64_t deadline_ms;  // CLOCK_MONOTONIC
    // The session's own copy, so the configuration may be freed earlier; NULL with secret_len 0
    // when there is none.
    char *secret;
    size_t secret_len;
    // "ADDRESS:PORT" for the log lines: at most 63 + 1 + 5 characters and the NUL, 70 of the 72
    // bytes.
    char server[TAC_ADDRESS_LEN + 8];
};

namespace {

// Monotonic time does not jump when the wall clock is set, so a deadline keeps its length.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Wait for EVENTS on FD until DEADLINE. 0 when ready, -1 with errno ETIMEDOUT or
// the poll error.
int wait_fd(int fd, short events, int64_t deadline)
{
    // The time left is worked out again on each pass, so signals and 60-second slices that end
    // without an event do not stretch the deadline.
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, left > 60000 ? 60000 : int(left));
        // poll also reports errors and hang-ups this way; the caller's next socket call brings out
        // the actual error.
        if (r > 0)
            return 0;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

// A non-blocking connect to one server, waiting no later than DEADLINE.
int connect_one(const struct tac_server *srv, int64_t deadline)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    // These flags keep getaddrinfo from looking up names, which could block past the deadline.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    char service[8];
    snprintf(service, sizeof service, "%u", unsigned(srv->port));
    struct addrinfo *ai = nullptr;
    if (getaddrinfo(srv->address, service, &hints, &ai) != 0 || ai == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking, so that connect, send and recv return at once and the waiting is left to
    // wait_fd with its deadline.
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        int e = errno;
        freeaddrinfo(ai);
        errno = e;
        return -1;
    }
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    freeaddrinfo(ai);
    if (r < 0 && errno != EINPROGRESS) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // The connect is still in progress. The socket turns writable when the attempt ends, whether
    // it worked or not, so SO_ERROR has to tell which.
    if (r < 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (wait_fd(fd, POLLOUT, deadline) < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            err = errno;
        if (err != 0) {
            close(fd);
            errno = err;
            return -1;
        }
    }
    return fd;
}

// Tries to send first and waits only when the socket takes no more; after a partial send it goes
// on with the rest.
int send_all(tac_session *s, const unsigned char *p, size_t len)
{
    while (len > 0) {
        // Without MSG_NOSIGNAL a connection closed by the peer would raise SIGPIPE, which ends the
        // process by default, instead of returning EPIPE.
        ssize_t n = send(s->fd, p, len, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            len -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (wait_fd(s->fd, POLLOUT, s->deadline_ms) < 0)
            return -1;
    }
    return 0;
}

// Reads exactly LEN bytes or fails. LEN 0 succeeds without touching the socket, which covers a
// reply whose header announces no body.
int recv_all(tac_session *s, unsigned char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = recv(s->fd, p, len, 0);
        if (n > 0) {
            p += n;
            len -= size_t(n);
            continue;
        }
        // The server closed before all of LEN arrived, so a partly read header or body is a
        // failure too.
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (wait_fd(s->fd, POLLIN, s->deadline_ms) < 0)
            return -1;
    }
    return 0;
}

} // namespace

tac_session *tac_connect_config(const struct tac_config *cfg)
{
    if (cfg == nullptr || cfg->server_count == 0) {
        log_message(LOG_P_ERROR, "No TACACS+ server configured");
        errno = ENOENT;
        return nullptr;
    }
    tac_session *s = static_cast<tac_session *>(calloc(1, sizeof *s));
    if (s == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // calloc leaves 0 here, which is a valid descriptor; -1 keeps tac_close from closing it and
    // lets the server loop below start.
    s->fd = -1;
    // With 5000 ms, a first server that refuses after 200 ms leaves 4800 ms for the next server,
    // the request and the reply.
    s->deadline_ms = now_ms() + (cfg->timeout_ms > 0 ? cfg->timeout_ms : TAC_DEFAULT_TIMEOUT * 1000);
    if (cfg->secret != nullptr && cfg->secret[0] != '\0') {
        s->secret_len = strlen(cfg->secret);
        s->secret = strdup(cfg->secret);
        if (s->secret == nullptr) {
            free(s);
            errno = ENOMEM;
            return nullptr;
        }
    }
    // The reply must carry this id, and it is also hashed into the pad that hides the bodies.
    if (getrandom(&s->session_id, sizeof s->session_id, 0) != sizeof s->session_id) {
        log_message(LOG_P_ERROR, "TACACS+: no random session id: %s", strerror(errno));
        tac_close(s);
        errno = EAGAIN;
        return nullptr;
    }
    int err = ETIMEDOUT;
    unsigned count = cfg->server_count < TAC_MAX_SERVERS ? cfg->server_count : TAC_MAX_SERVERS;
    for (unsigned i = 0; i < count && s->fd < 0; i++) {
        const struct tac_server *srv = &cfg->servers[i];
        s->fd = connect_one(srv, s->deadline_ms);
        if (s->fd >= 0) {
            snprintf(s->server, sizeof s->server, "%s:%u", srv->address, unsigned(srv->port));
            return s;
        }
        err = errno;
        log_message(LOG_P_ERROR, "TACACS+ server %s port %u: %s", srv->address, unsigned(srv->port),
                    strerror(err));
        // The budget is shared, so once it has run out the remaining servers would time out as
        // well.
        if (err == ETIMEDOUT)
            break;
    }
    tac_close(s);
    errno = err;
    return nullptr;
}

int tac_author_send(tac_session *s, const char *user, const char *port, const char *rem_addr,
                    const struct tac_attrib *attrs)
{
    unsigned char *packet = nullptr;
    size_t len = 0;
    // On failure the builder hands over no packet, so there is nothing to free here.
    if (tac_author_request_build(s->session_id, s->secret, user, port, rem_addr, attrs, &packet, &len) < 0)
        return -1;
    int r = send_all(s, packet, len);
    // Saved at once, because the freeing and logging below may change errno.
    int e = errno;
    tac_wipe(packet, len);
    free(packet);
    if (r < 0) {
        log_message(LOG_P_ERROR, "TACACS+ request to %s failed: %s", s->server, strerror(e));
        errno = e;
    }
    return r;
}

int tac_author_read(tac_session *s, struct tac_author_reply *reply)
{
    memset(reply, 0, sizeof *reply);
    unsigned char raw[TAC_HEADER_LEN];
    if (recv_all(s, raw, sizeof raw) < 0) {
        int e = errno;
        log_message(LOG_P_ERROR, "TACACS+ reply from %s: %s", s->server, strerror(e));
        errno = e;
        return -1;
    }
    struct tac_header h;
    tac_header_decode(raw, &h);
    const char *why = "";
    // This check caps h.length at TAC_MAX_BODY, so it has to come before the malloc that uses the
    // length taken from the wire.
    if (tac_reply_header_check(&h, s->session_id, s->secret_len > 0, &why) < 0) {
        int e = errno;
        log_message(LOG_P_ERROR, "TACACS+ reply from %s refused: %s", s->server, why);
        errno = e;
        return -1;
    }
    // malloc(0) may return NULL, which would pass for being out of memory.
    unsigned char *body = static_cast<unsigned char *>(malloc(h.length ? h.length : 1));
    if (body == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int status = -1;
    if (recv_all(s, body, h.length) < 0) {
        int e = errno;
        log_message(LOG_P_ERROR, "TACACS+ reply from %s: %s", s->server, strerror(e));
        errno = e;
    } else {
        // Without a secret the body travels in the clear, flagged or not.
        if (!(h.flags & TAC_PLUS_UNENCRYPTED_FLAG))
            tac_crypt(body, h.length, h.session_id, s->secret, s->secret_len, h.version, h.seq);
        status = tac_author_reply_parse(body, h.length, reply);
        if (status < 0) {
            int e = errno;
            log_message(LOG_P_ERROR, "TACACS+ reply from %s refused: %s", s->server,
                        e == EBADMSG ? "malformed body" : strerror(e));
            errno = e;
        }
    }
    int e = errno;
    tac_wipe(body, h.length);
    free(body);
    errno = e;
    return status;
}

// Frees what the reply holds, not the struct itself. It also works on a half-filled reply, and the
// final zeroing makes a second call harmless.
void tac_author_reply_free(struct tac_author_reply *reply)
{
    if (reply == nullptr)
        return;
    free(reply->server_msg);
    free(reply->data);
    tac_free_attrib(&reply->attrs);
    memset(reply, 0, sizeof *reply);
}

void tac_close(tac_session *s)
{
    if (s == nullptr)
        return;
    if (s->fd >= 0)
        close(s->fd);
    if (s->secret != nullptr)
        tac_wipe(s->secret, s->secret_len);
    free(s->secret);
    free(s);
}

int tac_add_attrib(struct tac_attrib **list, const char *name, const char *value)
{
    if (name == nullptr || name[0] == '\0' || strpbrk(name, "=*") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (value == nullptr)
        value = "";
    size_t nlen = strlen(name), vlen = strlen(value);
    // The length goes into one byte of the packet, '=' included: "service" with "ppp" gives 7 + 1
    // + 3 = 11, and 12 bytes are allocated for the NUL.
    if (nlen + 1 + vlen > TAC_FIELD_MAX) {
        errno = EINVAL;
        return -1;
    }
    struct tac_attrib *a = static_cast<struct tac_attrib *>(calloc(1, sizeof *a));
    char *text = a ? static_cast<char *>(malloc(nlen + vlen + 2)) : nullptr;
    if (text == nullptr) {
        free(a);
        errno = ENOMEM;
        return -1;
    }
    memcpy(text, name, nlen);
    text[nlen] = '=';
    memcpy(text + nlen + 1, value, vlen + 1);
    a->attr = text;
    a->len = nlen + 1 + vlen;
    // Walking to the end keeps the attributes in the order they were added, which is also their
    // order in the packet.
    while (*list != nullptr)
        list = &(*list)->next;
    *list = a;
    return 0;
}

void tac_free_attrib(struct tac_attrib **list)
{
    if (list == nullptr)
        return;
    struct tac_attrib *a = *list;
    while (a != nullptr) {
        struct tac_attrib *next = a->next;
        free(a->attr);
        free(a);
        a = next;
    }
    *list = nullptr;
}
