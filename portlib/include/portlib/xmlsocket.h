// A connection that carries XML documents back to back: whatever arrives is fed
// to a streaming parser, and every complete document is handed to the owner as a
// tree; replies are printed trees.
//
// A document is at most XMLSOCKET_MAX_DOCUMENT bytes; DTDs and entity
// declarations are refused. Input that breaks either rule, or is not
// well-formed, ends the connection: the read event is removed and the callback
// gets no tree, as when the peer closes. What the socket does not take of a reply
// is queued and finished from the write event, so a reply is never cut; the queue
// holds at most XMLSOCKET_MAX_QUEUED bytes, beyond which the connection ends too.
//
// The events belong to the event library's current base (the one event_init()
// made); creating a socket without one fails with EINVAL.
#pragma once

#include <xmltree.h>

#include <stddef.h>
#include <sys/types.h>

struct xmlsocket;

// Document callback: the owner data, the socket, and a complete document's tree,
// or NULL when the connection has ended (the peer closed, a read failed, the
// input was refused, or the output broke). The tree is freed when the callback
// returns. The callback may write replies and may destroy the socket.
typedef void (*xmlsocket_cb)(void *arg, struct xmlsocket *xs, xml_tree *tree);

enum {
    XMLSOCKET_READ_SIZE = 4096,
    XMLSOCKET_MAX_DOCUMENT = 64 * 1024,
    XMLSOCKET_MAX_QUEUED = 1024 * 1024,
    XMLSOCKET_SNDBUF = 65536,
};

// Take over the connected descriptor FD: it is made non-blocking and
// close-on-exec, its send buffer raised to XMLSOCKET_SNDBUF when smaller. The read
// event is not enabled yet. 0, or -1 with errno, in which case the descriptor is
// left open for the caller.
int xmlsocket_create(struct xmlsocket **out, int fd, xmlsocket_cb cb, void *arg);
// Add the read event; nothing when already enabled or without a callback.
// 0, or -1 when the event cannot be added.
int xmlsocket_enable(struct xmlsocket *xs);
// Release the parser and any queued output, remove the events, close and free.
// From inside the socket's own callback the memory is released once the callback
// returns. NULL is ignored.
void xmlsocket_destroy(struct xmlsocket *xs);
// Print TREE (XML declaration included) and send it: the length of the text, all
// of which is written or queued in order behind earlier replies; or -1 with errno
// (ENOMEM when printing fails, ENOBUFS when the queue would grow past its bound,
// or the error that broke the connection).
ssize_t xmlsocket_write(struct xmlsocket *xs, const xml_tree *tree);
// The connection's descriptor (for the peer's credentials).
int xmlsocket_fd(const struct xmlsocket *xs);
// Bytes of replies still queued.
size_t xmlsocket_pending(const struct xmlsocket *xs);
