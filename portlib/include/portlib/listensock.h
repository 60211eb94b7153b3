// Listening unix-domain stream socket at a path, with a persistent read event
// that hands each incoming connection to its owner.
//
// The socket's event belongs to the event library's current base (the one
// event_init() made); creating a socket without one fails with EINVAL.
#pragma once

#include <stddef.h>

struct listensock;

// Accept callback: the owner data given at creation and the socket. It calls
// listensock_accept to take the connection.
typedef void (*listensock_cb)(void *arg, struct listensock *ls);

enum {
    LISTENSOCK_BACKLOG = 5,
    LISTENSOCK_MAX_PATH = 107,   // longest path a unix socket address holds
    LISTENSOCK_SNDBUF = 65536,   // smallest send buffer, so a 64 KiB reply fits one write
};

// Create the socket (non-blocking, close-on-exec), raise its send buffer to
// LISTENSOCK_SNDBUF when smaller, remove any file at PATH, bind to PATH and
// listen. The read event is prepared, not added. A path longer than
// LISTENSOCK_MAX_PATH fails with ENAMETOOLONG. 0, or -1 with the failing call's
// errno; on failure nothing is left behind (the path is removed if it was bound).
int listensock_create(struct listensock **out, const char *path, listensock_cb cb, void *arg);
// Remove the event, unlink the path, close and free. NULL is ignored.
void listensock_destroy(struct listensock *ls);
// Add the read event; nothing when already enabled or without a callback.
// 0, or -1 when the event cannot be added.
int listensock_enable(struct listensock *ls);
// Accept one connection: its descriptor (close-on-exec), or -1 with errno.
int listensock_accept(struct listensock *ls);

// Raise FD's send buffer to SIZE bytes when it is smaller. 0, or -1 with errno.
int socket_raise_sndbuf(int fd, int size);
