// Asynchronous IPv4 name resolution inside the event loop.
//
// Names are looked up through the hosts file and DNS without blocking; their
// answers arrive as events of the same loop. A dotted IPv4 address, and any
// answer the resolver has at once (a hosts-file hit, an immediate failure), is
// delivered on the next turn of the loop: the callback never runs inside
// resolv_start. The resolver uses the event library's current base (the one
// event_init() made).
#pragma once

#include <stdint.h>

// The address in network byte order, or 0 when the name could not be resolved.
typedef void (*resolv_cb)(void *arg, uint32_t addr);

struct resolv_lookup;

// Drop any earlier state and set the resolver up: 0, or -1 with errno (EINVAL
// without an event base, ENOMEM, or EIO when the resolver's configuration cannot be
// read).
int resolv_init(void);

// Start a lookup; CB runs exactly once with the result unless the lookup is
// cancelled first. The handle, or NULL with errno (EINVAL before resolv_init or
// without a name, ENOMEM).
struct resolv_lookup *resolv_start(const char *name, resolv_cb cb, void *arg);

// For an owner that goes away before its answer: the callback will not run. Only
// for a lookup whose callback has not run yet; NULL, or a handle no longer
// pending, is ignored.
void resolv_cancel(struct resolv_lookup *lookup);

// Drop every pending lookup without calling back and release the resolver (before
// the event base is freed).
void resolv_shutdown(void);
