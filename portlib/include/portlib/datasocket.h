// Framed message channel between the port manager and a local client of one port,
// over a connected unix stream socket.
//
// A message is an 8-byte header of two big-endian 32-bit words, the type and the
// total length including the header (8 to 4104), then the payload. Sending never
// blocks: what the socket does not take at once is queued and finished from the
// write event, and while anything is queued a send fails with EAGAIN; the
// on-drained callback runs once the queue has gone. Receiving collects header and
// body across as many read events as it takes.
//
// The channel's events belong to the event library's current base (the one
// event_init() made); creating a channel without one fails with EINVAL.
#pragma once

#include <portlib/buf.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

enum {
    DATASOCKET_DATA = 1,
    DATASOCKET_STARTPOS = 2,
    DATASOCKET_BACKLOG = 3,
    DATASOCKET_DCD = 0x101,
    DATASOCKET_CTS = 0x102,
    DATASOCKET_DSR = 0x103,
    DATASOCKET_SETSIGNAL_RTS = 0x104,
    DATASOCKET_SETSIGNAL_DTR = 0x105,
    DATASOCKET_BREAK = 0x201,
};

enum {
    DATASOCKET_HEADER_LEN = 8,
    DATASOCKET_MAX_PAYLOAD = 4096,
    DATASOCKET_MAX_LEN = DATASOCKET_HEADER_LEN + DATASOCKET_MAX_PAYLOAD,
    DATASOCKET_MAX_PIECES = 8,
};

struct datasocket;

// Both callbacks get the user data given at creation and the channel.
typedef void (*datasocket_cb)(void *arg, struct datasocket *ds);

// One piece of a gathered payload.
struct datasocket_piece {
    const void *data;
    size_t len;
};

// Takes over the connected descriptor FD (set non-blocking and close-on-exec) and
// prepares the read and write events; neither is enabled. 0, or -1 with errno, in
// which case the descriptor is left open for the caller.
int datasocket_create(struct datasocket **out, int fd, datasocket_cb on_readable,
                      datasocket_cb on_drained, void *arg);
// Removes the events, frees what is queued or partly received, closes the descriptor.
void datasocket_destroy(struct datasocket *ds);

// Add or remove the read event. Enabling does nothing without an on-readable
// callback or when already enabled. 0, or -1 when the event cannot be added.
int datasocket_enable(struct datasocket *ds);
void datasocket_disable(struct datasocket *ds);

int datasocket_fd(const struct datasocket *ds);
// True while output is queued.
int datasocket_pending(const struct datasocket *ds);
// True: the descriptor blocks (a client waiting for a reply); false: non-blocking.
int datasocket_set_blocking(struct datasocket *ds, int blocking);

// Send one message. The payload length on success; -1 with errno: EAGAIN while
// earlier output is queued or when the socket took nothing (on-drained follows),
// EMSGSIZE for a payload over 4096 bytes or more than 8 pieces, the error of a
// failed write, or ENOMEM when the unwritten rest cannot be queued. A message the
// socket took in part counts as sent: its rest is queued.
ssize_t datasocket_send(struct datasocket *ds, uint32_t type, const void *payload, size_t len);
ssize_t datasocket_sendv(struct datasocket *ds, uint32_t type, const struct datasocket_piece *pieces,
                         int count);

// Receive one message.
//   >= 0 with *msg set: a complete message; *type is its type, *msg holds the
//        payload (empty for an 8-byte message) and the caller frees it. The result
//        is the payload length, so an empty message returns 0 with *msg set.
//   0 with *msg NULL: end of stream (the peer closed).
//   -1 with errno EAGAIN: the message is not complete yet.
//   -1 with errno EMSGSIZE: a header announced a length outside 8..4104; the
//        bytes after it are taken as the next header, so drop the connection.
//   -1 with another errno: a read error, or an earlier write error of the
//        channel (see below).
// A write error other than EAGAIN while finishing queued output stops writing and
// is reported through the on-readable callback (else on-drained), after which
// datasocket_recv and the send functions fail with that error: the owner closes
// the channel.
ssize_t datasocket_recv(struct datasocket *ds, uint32_t *type, struct buf **msg);
