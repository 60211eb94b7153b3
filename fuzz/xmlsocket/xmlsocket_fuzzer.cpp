// The XML channel fed arbitrary bytes through a real socket, cut into writes
// whose sizes come from the input. Every request is answered; the connection
// ends at most once, and nothing is handed out after it ended.
#include <portlib/xmlsocket.h>

#include <event2/event.h>
#include <event2/event_compat.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct State {
    xmlsocket *xs = nullptr;
    int requests = 0;
    int ends = 0;
};

void on_doc(void *arg, xmlsocket *xs, xml_tree *tree)
{
    State *s = static_cast<State *>(arg);
    if (s->ends)
        abort();  // nothing after the end
    if (!tree) {
        s->ends++;
        xmlsocket_destroy(xs);
        s->xs = nullptr;
        return;
    }
    if (!xml_tree_root(tree))
        abort();
    s->requests++;
    xml_tree *reply = xml_tree_create();
    xml_element *root = xml_tree_set_root(reply, "response");
    xml_element_add_text(root, "name", xml_element_name(xml_tree_root(tree)));
    xmlsocket_write(xs, reply);
    xml_tree_destroy(reply);
}

void drain(int fd)
{
    char b[4096];
    while (read(fd, b, sizeof b) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: how many write sizes follow (1 to 4); then the sizes; then the stream.
    size_t nsizes = (data[0] & 3) + 1;
    if (size < 1 + nsizes)
        return 0;
    const uint8_t *sizes = data + 1;
    const uint8_t *stream = data + 1 + nsizes;
    size_t len = size - 1 - nsizes;

    event_base *base = event_init();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    State s;
    if (xmlsocket_create(&s.xs, sv[0], on_doc, &s) != 0 || xmlsocket_enable(s.xs) != 0)
        abort();
    size_t off = 0;
    for (size_t i = 0; off < len && s.xs; i++) {
        size_t n = sizes[i % nsizes] + 1;
        if (n > len - off)
            n = len - off;
        ssize_t w = write(sv[1], stream + off, n);
        if (w > 0)
            off += static_cast<size_t>(w);
        for (int k = 0; k < 4; k++)
            event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
        drain(sv[1]);
    }
    close(sv[1]);
    for (int k = 0; k < 8 && s.xs; k++)
        event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    if (s.xs)
        abort();  // the peer's close was never seen
    if (s.ends != 1)
        abort();
    event_base_free(base);
    return 0;
}
