// Asynchronous IPv4 resolution: c-ares driven from the program's event loop.
#include <portlib/queue.h>
#include <portlib/resolv.h>

#include <event2/event.h>
#include <event2/event_compat.h>
#include <event2/event_struct.h>

#include <ares.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

struct resolv_lookup {
    resolv_cb cb;       // NULL once cancelled
    void *arg;
    uint32_t addr;      // the answer, network byte order, held for deferred delivery
    int querying;       // c-ares still holds this record
    int starting;       // inside resolv_start: an answer now must wait a loop turn
    struct event *deliver;
    TAILQ_ENTRY(resolv_lookup) link;
};

namespace {

// One socket c-ares wants watched.
struct watch {
    ares_socket_t fd;
    struct event *ev;
    TAILQ_ENTRY(watch) link;
};

TAILQ_HEAD(lookup_list, resolv_lookup);
TAILQ_HEAD(watch_list, watch);

struct resolver {
    int ready;
    ares_channel channel;
    event_base *base;
    struct event *timer;
    lookup_list pending = TAILQ_HEAD_INITIALIZER(pending);  // in start order
    watch_list watches = TAILQ_HEAD_INITIALIZER(watches);
};

resolver R;

event_base *current_base()
{
    // event_set() binds an event to the event library's current base; that is the
    // only public way to learn it.
    struct event probe;
    event_set(&probe, -1, 0, nullptr, nullptr);
    return event_get_base(&probe);
}

void free_lookup(resolv_lookup *l)
{
    TAILQ_REMOVE(&R.pending, l, link);
    event_free(l->deliver);
    free(l);
}

// Unlink and free the record, then call back (the callback may start new lookups).
void finish(resolv_lookup *l, uint32_t addr)
{
    resolv_cb cb = l->cb;
    void *arg = l->arg;
    free_lookup(l);
    if (cb)
        cb(arg, addr);
}

void on_deliver(evutil_socket_t, short, void *arg)
{
    auto *l = static_cast<resolv_lookup *>(arg);
    finish(l, l->addr);
}

void schedule_delivery(resolv_lookup *l, uint32_t addr)
{
    l->addr = addr;
    timeval now = {0, 0};
    evtimer_add(l->deliver, &now);
}

void update_timer()
{
    timeval buf;
    timeval *tv = ares_timeout(R.channel, nullptr, &buf);
    if (tv)
        evtimer_add(R.timer, tv);
    else
        evtimer_del(R.timer);
}

void on_timer(evutil_socket_t, short, void *)
{
    ares_process_fd(R.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    update_timer();
}

void on_socket(evutil_socket_t fd, short what, void *)
{
    ares_process_fd(R.channel, (what & EV_READ) ? fd : ARES_SOCKET_BAD,
                    (what & EV_WRITE) ? fd : ARES_SOCKET_BAD);
    update_timer();
}

void drop_watch(watch *w)
{
    TAILQ_REMOVE(&R.watches, w, link);
    event_free(w->ev);
    free(w);
}

// c-ares tells which of its sockets to watch for what.
void on_sock_state(void *, ares_socket_t fd, int readable, int writable)
{
    watch *w;
    TAILQ_FOREACH(w, &R.watches, link)
        if (w->fd == fd)
            break;
    if (w)
        drop_watch(w);
    if (!readable && !writable)
        return;
    w = static_cast<watch *>(calloc(1, sizeof *w));
    if (!w)
        return;  // the query times out instead
    short what = static_cast<short>((readable ? EV_READ : 0) | (writable ? EV_WRITE : 0) | EV_PERSIST);
    w->fd = fd;
    w->ev = event_new(R.base, fd, what, on_socket, nullptr);
    if (!w->ev || event_add(w->ev, nullptr) < 0) {
        if (w->ev)  // the event library's free does not take NULL
            event_free(w->ev);
        free(w);
        return;
    }
    TAILQ_INSERT_TAIL(&R.watches, w, link);
}

void on_host(void *arg, int status, int, hostent *h)
{
    auto *l = static_cast<resolv_lookup *>(arg);
    l->querying = 0;
    if (status == ARES_EDESTRUCTION) {  // the resolver is going away: no callback
        free_lookup(l);
        return;
    }
    uint32_t addr = 0;
    if (status == ARES_SUCCESS && h && h->h_addrtype == AF_INET && h->h_length >= 4 && h->h_addr_list &&
        h->h_addr_list[0])
        memcpy(&addr, h->h_addr_list[0], 4);
    if (!l->cb)
        free_lookup(l);
    else if (l->starting)
        schedule_delivery(l, addr);
    else
        finish(l, addr);
}

} // namespace

void resolv_shutdown(void)
{
    if (!R.ready)
        return;
    R.ready = 0;
    // Records c-ares holds are freed by its destruction callbacks; the rest here.
    resolv_lookup *l, *tmp;
    TAILQ_FOREACH_SAFE(l, &R.pending, link, tmp)
        if (!l->querying)
            free_lookup(l);
    ares_destroy(R.channel);
    TAILQ_FOREACH_SAFE(l, &R.pending, link, tmp)
        free_lookup(l);
    while (!TAILQ_EMPTY(&R.watches))
        drop_watch(TAILQ_FIRST(&R.watches));
    event_free(R.timer);
    R.timer = nullptr;
    R.base = nullptr;
    ares_library_cleanup();
}

int resolv_init(void)
{
    resolv_shutdown();
    TAILQ_INIT(&R.pending);
    TAILQ_INIT(&R.watches);
    R.base = current_base();
    if (!R.base) {
        errno = EINVAL;
        return -1;
    }
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
        errno = ENOMEM;
        return -1;
    }
    R.timer = evtimer_new(R.base, on_timer, nullptr);
    ares_options opts = {};
    opts.sock_state_cb = on_sock_state;
    int rc = R.timer ? ares_init_options(&R.channel, &opts, ARES_OPT_SOCK_STATE_CB) : ARES_ENOMEM;
    if (rc != ARES_SUCCESS) {
        if (R.timer)
            event_free(R.timer);
        R.timer = nullptr;
        ares_library_cleanup();
        errno = rc == ARES_ENOMEM ? ENOMEM : EIO;
        return -1;
    }
    R.ready = 1;
    return 0;
}

resolv_lookup *resolv_start(const char *name, resolv_cb cb, void *arg)
{
    if (!R.ready || !name) {
        errno = EINVAL;
        return nullptr;
    }
    auto *l = static_cast<resolv_lookup *>(calloc(1, sizeof(resolv_lookup)));
    if (!l)
        return nullptr;
    l->deliver = evtimer_new(R.base, on_deliver, l);
    if (!l->deliver) {
        free(l);
        errno = ENOMEM;
        return nullptr;
    }
    l->cb = cb;
    l->arg = arg;
    TAILQ_INSERT_TAIL(&R.pending, l, link);

    in_addr literal;
    if (inet_pton(AF_INET, name, &literal) == 1) {
        schedule_delivery(l, literal.s_addr);
        return l;
    }
    // c-ares may answer before it returns (hosts file, immediate errors): the
    // answer then waits for the next loop turn.
    l->querying = 1;
    l->starting = 1;
    ares_gethostbyname(R.channel, name, AF_INET, on_host, l);
    l->starting = 0;
    update_timer();
    return l;
}

void resolv_cancel(resolv_lookup *lookup)
{
    if (!lookup)
        return;
    resolv_lookup *l;
    TAILQ_FOREACH(l, &R.pending, link)
        if (l == lookup)
            break;
    if (!l)
        return;
    l->cb = nullptr;
    if (!l->querying)  // c-ares no longer holds it: only a delivery is scheduled
        free_lookup(l);
}
