// Feeds arbitrary bytes to a data socket's receiver in pieces of varying size.
// Input: one byte choosing how the rest is cut into writes, then the stream.
// Every complete message is sent back and must come out as the same frame.
#include <portlib/datasocket.h>

#include <event2/event.h>
#include <event2/event_compat.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

std::string frame(uint32_t type, const uint8_t *payload, size_t len)
{
    uint32_t total = static_cast<uint32_t>(len + 8);
    std::string f;
    for (uint32_t v : {type, total})
        for (int shift = 24; shift >= 0; shift -= 8)
            f.push_back(static_cast<char>((v >> shift) & 0xff));
    f.append(reinterpret_cast<const char *>(payload), len);
    return f;
}

// Receive until the socket has nothing more; returns false at end of stream.
bool drain(datasocket *ds, int peer)
{
    for (;;) {
        uint32_t type = 0;
        buf *msg = nullptr;
        errno = 0;
        ssize_t n = datasocket_recv(ds, &type, &msg);
        if (n < 0) {
            check(msg == nullptr, "a failed receive handed out a buffer");
            if (errno == EAGAIN)
                return true;
            check(errno == EMSGSIZE, "unexpected receive error");
            continue;  // the next bytes are read as a new header
        }
        if (!msg)
            return false;
        check(static_cast<size_t>(n) == buf_len(msg), "result is not the payload length");
        check(n <= DATASOCKET_MAX_PAYLOAD, "payload over the limit");
        std::string want = frame(type, buf_data(msg), buf_len(msg));
        check(datasocket_send(ds, type, buf_data(msg), buf_len(msg)) == n, "echo refused");
        buf_free(msg);
        std::string got(want.size(), '\0');
        size_t have = 0;
        while (have < got.size()) {
            ssize_t r = recv(peer, &got[have], got.size() - have, 0);
            check(r > 0, "echo missing");
            have += static_cast<size_t>(r);
        }
        check(got == want, "echo differs from the received frame");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static event_base *base = event_init();
    (void)base;
    if (size < 1 || size > 65536)
        return 0;
    unsigned cut = data[0];
    data++;
    size--;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        return 0;
    datasocket *ds;
    if (datasocket_create(&ds, sv[0], nullptr, nullptr, nullptr) < 0) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    size_t off = 0;
    unsigned step = 0;
    bool open = true;
    while (off < size && open) {
        // Piece sizes cycle through a pattern chosen by the first byte: single
        // bytes, header-sized pieces, whole messages and everything in between.
        size_t piece = 1 + ((cut * 2654435761u + step++ * 40503u) >> 20) % (cut % 2 ? 9 : 4200);
        if (piece > size - off)
            piece = size - off;
        ssize_t w = write(sv[1], data + off, piece);
        check(w == static_cast<ssize_t>(piece), "socket pair refused a piece");
        off += piece;
        open = drain(ds, sv[1]);
    }
    check(open, "end of stream before the peer closed");
    shutdown(sv[1], SHUT_WR);
    check(!drain(ds, sv[1]), "no end of stream after the peer closed");
    datasocket_destroy(ds);
    close(sv[1]);
    return 0;
}
