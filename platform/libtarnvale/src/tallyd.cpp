// Store client: persistent, time-bounded connections to tallyd.
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <new>
#include <string>
#include <vector>

#include "internal.h"

namespace {

// Notifications read while waiting for another answer, kept for
// tallyd_next_notification up to this many; older ones are dropped beyond it.
constexpr size_t kMaxHeldNotifications = 256;

// The monotonic clock keeps deadlines steady when the system time is changed. 12 s and 345678901
// ns give 12345.
long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until DEADLINE (-1 = none) for poll.
int remaining(long long deadline)
{
    if (deadline < 0)
        return -1;
    long long left = deadline - now_ms();
    // A deadline already past gives 0, since poll would take a negative number as an endless wait.
    // The cap keeps the value within an int.
    return left <= 0 ? 0 : left > 1000000 ? 1000000 : (int)left;
}

// Null and empty keys fail here too, so the callers need no check of their own before sending.
bool valid_key(const char *key)
{
    return key && *key && strpbrk(key, TALLYD_SEP_STR "\r\n") == nullptr;
}

} // namespace

// A connection outlives its socket. connect_now sets fd and reader together and drop clears them
// together, while the path, the time limit and the held notifications stay, so a later send can
// connect again. Requests go through send_encoded and send_frame; answers come back through await
// and read_frame.
struct tallyd_conn {
    std::string path;
    int timeout_ms = TALLYD_CLIENT_TIMEOUT_MS;
    int fd = -1;
    tallyd_reader *reader = nullptr;
    std::deque<std::string> held;  // bodies of NOTIFY frames not yet handed out
    std::string current;           // body of the notification last handed out
};

namespace {

// A half-read frame goes away with the reader, so the next socket starts at a frame boundary. Held
// notifications survive. Closing can change errno, so callers set or restore it afterwards.
void drop(tallyd_conn *conn)
{
    if (conn->fd >= 0)
        close(conn->fd);
    conn->fd = -1;
    tallyd_reader_destroy(conn->reader);
    conn->reader = nullptr;
}

int connect_now(tallyd_conn *conn)
{
    struct sockaddr_un addr;
    if (tallyd_sockaddr(conn->path.c_str(), &addr) != 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        int saved = errno;
        close(fd);
        // A non-blocking Unix socket reports a full listen queue as EAGAIN. It is passed on as a
        // refusal, so it is not mistaken for the EAGAIN of a later send or read.
        errno = saved == EAGAIN ? ECONNREFUSED : saved;
        return -1;
    }
    conn->reader = tallyd_reader_create(TALLYD_MAX_REPLY_BODY);
    if (conn->reader == nullptr) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    // The descriptor is stored last, so a failure above leaves the connection marked as not
    // connected.
    conn->fd = fd;
    return 0;
}

// Connect when there is no socket or the store has closed it.
int ensure_connected(tallyd_conn *conn)
{
    if (conn->fd >= 0) {
        struct pollfd p = {conn->fd, POLLIN, 0};
        // The zero time-out makes this a mere look. Waiting input alone does not drop the socket;
        // a hang-up or an error does, even if unread data remains.
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)))
            drop(conn);
    }
    return conn->fd >= 0 ? 0 : connect_now(conn);
}

// Write the whole frame within the connection's bound. A frame that cannot go
// out whole drops the connection, so no half frame is ever continued.
int send_frame(tallyd_conn *conn, const char *frame, size_t length)
{
    // The second round is reached only when the first found the peer gone before a byte was sent.
    // Each round has its own deadline.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (ensure_connected(conn) < 0)
            return -1;
        long long deadline = now_ms() + conn->timeout_ms;
        size_t sent = 0;
        while (sent < length) {
            ssize_t n = send(conn->fd, frame + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += (size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                struct pollfd p = {conn->fd, POLLOUT, 0};
                int left = remaining(deadline);
                // With no time left poll is skipped and the frame counts as timed out.
                int r = left > 0 ? poll(&p, 1, left) : 0;
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0) {
                    drop(conn);
                    errno = ETIMEDOUT;
                    return -1;
                }
                continue;
            }
            // Saved because drop may change errno. Once part of the frame is out nothing is
            // repeated: if 40 of 100 bytes were sent before EPIPE, the call fails.
            int saved = errno;
            drop(conn);
            // The store went away since the last call: one fresh connection.
            if (sent == 0 && attempt == 0 && (saved == EPIPE || saved == ECONNRESET || saved == ENOTCONN))
                break;
            errno = saved;
            return -1;
        }
        if (sent == length)
            return 0;
    }
    return -1;
}

// Read one frame body, waiting until DEADLINE (-1: no limit). 1 with the body in
// the reader, 0 on time-out (the partial frame is kept), -1 on failure (the
// connection is dropped).
int read_frame(tallyd_conn *conn, long long deadline)
{
    // Reading does not reconnect, because an answer to an earlier request cannot arrive on a new
    // socket.
    if (conn->fd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    for (;;) {
        // The read comes before the look at the deadline, so a frame that has already arrived is
        // returned even with a time-out of 0.
        int r = tallyd_reader_read(conn->reader, conn->fd);
        if (r == 1)
            return 1;
        if (r == 0) {
            // End of stream is reported as EPIPE, which keeps it apart from a time-out, where the
            // connection stays open.
            drop(conn);
            errno = EPIPE;
            return -1;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            int saved = errno;
            drop(conn);
            errno = saved;
            return -1;
        }
        struct pollfd p = {conn->fd, POLLIN, 0};
        int left = remaining(deadline);
        int n = left != 0 ? poll(&p, 1, left) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
    }
}

void hold(tallyd_conn *conn, const char *body, size_t length)
{
    if (conn->held.size() >= kMaxHeldNotifications)
        conn->held.pop_front();
    conn->held.emplace_back(body, length);
}

// Read frames until one of type WANTED; NOTIFY frames met on the way are held.
// For each ENTRY frame ON_ENTRY is called. A time-out drops the connection (an
// answer would still be on its way).
template <typename OnEntry>
int await(tallyd_conn *conn, int wanted, OnEntry on_entry)
{
    // One deadline covers the whole answer, so a stream of entries or notifications does not
    // extend the wait.
    long long deadline = now_ms() + conn->timeout_ms;
    for (;;) {
        int r = read_frame(conn, deadline);
        if (r == 0) {
            drop(conn);
            errno = ETIMEDOUT;
        }
        if (r <= 0)
            return -1;
        tallyd_reader *reader = conn->reader;
        // Copied before parsing, since the parser is given the reader's own buffer. A held
        // notification must keep its unparsed body, because tallyd_next_notification parses it
        // again.
        std::string copy(reader->body, reader->body_len);
        int type = -1;
        struct tallyd_entry entry = {};
        if (tallyd_parse_reply(reader->body, reader->body_len, &type, &entry) < 0) {
            drop(conn);
            errno = EPROTO;
            return -1;
        }
        if (type == TALLYD_MSG_NOTIFY)
            hold(conn, copy.data(), copy.size());
        else if (type == TALLYD_MSG_ENTRY)
            on_entry(entry);
        if (type == wanted)
            return 0;
    }
}

// ENCODE fills the frame and returns its length, or a negative value, in which case nothing is
// sent and the connection is left as it was.
template <typename Encode>
int send_encoded(tallyd_conn *conn, Encode encode)
{
    if (conn == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char frame[TALLYD_HEADER_LEN + TALLYD_MAX_BODY];
    ssize_t length = encode(frame, sizeof frame);
    if (length < 0)
        return -1;
    return send_frame(conn, frame, (size_t)length);
}

} // namespace

// Connects at once, so an absent store is reported here and not at the first request. A time limit
// of 0 or less selects the default.
tallyd_conn *tallyd_conn_open(const char *path, int timeout_ms)
{
    auto *conn = new (std::nothrow) tallyd_conn;
    if (conn == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    conn->path = path;
    conn->timeout_ms = timeout_ms > 0 ? timeout_ms : TALLYD_CLIENT_TIMEOUT_MS;
    if (connect_now(conn) < 0) {
        int saved = errno;
        delete conn;
        errno = saved;
        return nullptr;
    }
    return conn;
}

extern "C" {

// The descriptor stays owned by the connection: drop closes it, and a reconnect may bring another
// number. Held notifications have already left the socket, so polling the descriptor does not show
// them.
tallyd_conn *tallyd_multiple_start_unix(int *fd)
{
    tallyd_conn *conn = tallyd_conn_open(TALLYD_SOCKET_PATH, TALLYD_CLIENT_TIMEOUT_MS);
    if (conn && fd)
        *fd = conn->fd;
    return conn;
}

tallyd_conn *tallyd_get_multiple_start(void)
{
    return tallyd_conn_open(TALLYD_SOCKET_PATH, TALLYD_CLIENT_TIMEOUT_MS);
}

void tallyd_get_multiple_end(tallyd_conn *conn)
{
    if (conn == nullptr)
        return;
    drop(conn);
    delete conn;
}

// Returns a heap copy that the caller frees, or null with ENOENT when the answer holds no entry
// for exactly this key.
char *tallyd_get_multiple(tallyd_conn *conn, const char *key)
{
    if (!valid_key(key)) {
        errno = EINVAL;
        return nullptr;
    }
    if (send_encoded(conn, [&](char *out, size_t cap) { return tallyd_encode_arg(out, cap, TALLYD_MSG_GET, key); }) < 0)
        return nullptr;
    std::string text;
    bool found = false;
    // The first match is copied, because the entry is handed over just for this call. Reading goes
    // on to the END frame, so nothing of this answer is left for the next request.
    int rc = await(conn, TALLYD_MSG_END, [&](const struct tallyd_entry &e) {
        if (!found && strcmp(e.key, key) == 0) {
            text = e.text;
            found = true;
        }
    });
    if (rc < 0)
        return nullptr;
    if (!found) {
        errno = ENOENT;
        return nullptr;
    }
    char *copy = strdup(text.c_str());
    if (copy == nullptr)
        errno = ENOMEM;
    return copy;
}

// No answer is awaited: 0 means the frame was written to the socket, not that the store has taken
// the value.
int tallyd_push_multiple_text(tallyd_conn *conn, const char *key, int type, const char *text)
{
    if (!valid_key(key)) {
        errno = EINVAL;
        return -1;
    }
    return send_encoded(conn, [&](char *out, size_t cap) { return tallyd_encode_push(out, cap, key, type, text); });
}

int tallyd_push_multiple_long(tallyd_conn *conn, const char *key, int type, long value)
{
    std::string text = std::to_string(value);
    return tallyd_push_multiple_text(conn, key, type, text.c_str());
}

int tallyd_push_text(const char *key, int type, const char *text)
{
    // One connection serves all calls in the process and is kept between them. It starts without a
    // socket; send_frame connects on the first push and again after a loss.
    static tallyd_conn *own = nullptr;
    if (own == nullptr) {
        own = new (std::nothrow) tallyd_conn;
        if (own == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        own->path = TALLYD_SOCKET_PATH;
    }
    return tallyd_push_multiple_text(own, key, type, text);
}

// An empty prefix is refused here, unlike in tallyd_dump_multiple. As with a push, success means
// the frame was sent.
int tallyd_delete_multiple(tallyd_conn *conn, const char *prefix)
{
    if (prefix == nullptr || *prefix == '\0') {
        errno = EINVAL;
        return -1;
    }
    return send_encoded(conn,
                        [&](char *out, size_t cap) { return tallyd_encode_arg(out, cap, TALLYD_MSG_DELETE, prefix); });
}

int tallyd_dump_multiple(tallyd_conn *conn, const char *prefix)
{
    if (send_encoded(conn, [&](char *out, size_t cap) {
            // Null and empty prefixes are sent alike, as a request without an argument.
            return tallyd_encode_arg(out, cap, TALLYD_MSG_DUMP, prefix && *prefix ? prefix : nullptr);
        }) < 0)
        return -1;
    return await(conn, TALLYD_MSG_END, [](const struct tallyd_entry &) {});
}

// Waits for the ACK, so on return the store has answered the subscription. Notifications that
// overtake the ACK are held for tallyd_next_notification.
int tallyd_subscribe_multiple(tallyd_conn *conn, const char *name, const char *pattern)
{
    if (send_encoded(conn, [&](char *out, size_t cap) {
            return tallyd_encode_subscribe(out, cap, TALLYD_MSG_SUBSCRIBE, name, pattern);
        }) < 0)
        return -1;
    return await(conn, TALLYD_MSG_ACK, [](const struct tallyd_entry &) {});
}

// Returns 1 with a notification, 0 on time-out and -1 on failure. Held ones come first, in order
// of arrival, and are served even when the socket is gone.
int tallyd_next_notification(tallyd_conn *conn, int timeout_ms, struct tallyd_entry *entry)
{
    if (conn == nullptr || entry == nullptr) {
        errno = EINVAL;
        return -1;
    }
    long long deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        if (!conn->held.empty()) {
            // The body moves into the connection, and the entry is parsed from there. Whatever the
            // entry refers to in it lasts until the next fetch replaces the body.
            conn->current = std::move(conn->held.front());
            conn->held.pop_front();
        } else {
            int r = read_frame(conn, deadline);
            if (r <= 0)
                return r;
            conn->current.assign(conn->reader->body, conn->reader->body_len);
        }
        int type = -1;
        if (tallyd_parse_reply(&conn->current[0], conn->current.size(), &type, entry) < 0) {
            drop(conn);
            errno = EPROTO;
            return -1;
        }
        // Frames of other types are passed over, and the search goes on under the same deadline.
        if (type == TALLYD_MSG_NOTIFY)
            return 1;
    }
}

} // extern "C"

namespace {

std::string trimmed(const char *begin, const char *end)
{
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        begin++;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t'))
        end--;
    return std::string(begin, end);
}

} // namespace

extern "C" {

// Splits "[a, b]" into "a" and "b". Blanks and tabs around items and brackets are dropped, and
// other text outside the brackets is an error. The outputs are written only on success, and the
// caller releases the array with tallyd_array_free.
int tallyd_array_parse(const char *text, char ***items, size_t *count)
{
    if (text == nullptr || items == nullptr || count == nullptr) {
        errno = EINVAL;
        return -1;
    }
    size_t len = strlen(text);
    const char *open = strchr(text, '[');
    if (open == nullptr || trimmed(text, open) != "" || len == 0) {
        errno = EINVAL;
        return -1;
    }
    const char *close_bracket = strrchr(text, ']');
    if (close_bracket == nullptr || close_bracket < open || trimmed(close_bracket + 1, text + len) != "") {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> parts;
    const char *inner = open + 1;
    // Nested lists are refused, as is a second pair of brackets: the search spans the first '[' to
    // the last ']'.
    if (strpbrk(std::string(inner, close_bracket).c_str(), "[]") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    // "[]" and "[ ]" are valid and give a count of 0; "[a,]" fails below because of its empty
    // item.
    if (trimmed(inner, close_bracket) != "") {
        for (const char *p = inner;;) {
            const char *comma = static_cast<const char *>(memchr(p, ',', (size_t)(close_bracket - p)));
            const char *end = comma ? comma : close_bracket;
            std::string item = trimmed(p, end);
            if (item.empty()) {
                errno = EINVAL;
                return -1;
            }
            parts.push_back(item);
            if (comma == nullptr)
                break;
            p = comma + 1;
        }
    }
    // The extra zeroed slot ends the array with a null pointer and keeps the allocation above zero
    // bytes for an empty list.
    char **out = static_cast<char **>(calloc(parts.size() + 1, sizeof *out));
    if (out == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    for (size_t i = 0; i < parts.size(); i++) {
        out[i] = strdup(parts[i].c_str());
        if (out[i] == nullptr) {
            // Just the first i strings exist at this point, so that count is passed on.
            tallyd_array_free(out, i);
            errno = ENOMEM;
            return -1;
        }
    }
    *items = out;
    *count = parts.size();
    return 0;
}

void tallyd_array_free(char **items, size_t count)
{
    if (items == nullptr)
        return;
    for (size_t i = 0; i < count; i++)
        free(items[i]);
    free(items);
}

} // extern "C"
