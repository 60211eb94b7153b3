// The daemon's state, its batch timers and its start-up.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "portlib/log.h"
#include "scribed.h"

// ---- libevent batch timers ---------------------------------------------------------------

static void timer_fired(evutil_socket_t, short, void *arg)
{
    // Runs when a batch's wait ends, and does the same flush that scribed_queue_interval starts
    // early when a key repeats.
    scribed_flush_interval(static_cast<struct scribed_instance *>(arg));
}

static int event_timer_arm(void *ctx, struct scribed_instance *inst, unsigned seconds)
{
    struct scribed_daemon *d = static_cast<struct scribed_daemon *>(ctx);
    // The event is created on first use and then kept in inst->timer for later batches.
    if (inst->timer == nullptr) {
        inst->timer = evtimer_new(d->base, timer_fired, inst);
        if (inst->timer == nullptr)
            return -1;
    }
    struct timeval tv = {static_cast<time_t>(seconds), 0};
    // Adding an event that is already pending replaces its timeout, so a second arm restarts the
    // wait.
    return evtimer_add(static_cast<struct event *>(inst->timer), &tv);
}

static void event_timer_cancel(void *, struct scribed_instance *inst)
{
    // The event leaves the loop but is not freed, so the next batch can arm it again.
    if (inst->timer != nullptr)
        evtimer_del(static_cast<struct event *>(inst->timer));
}

static void event_timer_release(void *, struct scribed_instance *inst)
{
    if (inst->timer != nullptr)
        event_free(static_cast<struct event *>(inst->timer));
    inst->timer = nullptr;
}

const struct scribed_timer_ops scribed_event_timers = {event_timer_arm, event_timer_cancel, event_timer_release};

// ---- Daemon ----------------------------------------------------------------------------------

struct scribed_daemon *scribed_daemon_create(struct event_base *base, int fd, const struct scribed_timer_ops *timers,
                                             void *timer_ctx, const struct scribed_platform *platform)
{
    struct scribed_daemon *d = static_cast<struct scribed_daemon *>(calloc(1, sizeof *d));
    if (d == nullptr)
        return nullptr;
    d->base = base;
    // After calloc the field holds 0, which is a valid descriptor number, so "no socket" has to be
    // set by hand.
    d->fd = -1;
    TAILQ_INIT(&d->out);
    TAILQ_INIT(&d->instances);
    d->timers = timers != nullptr ? timers : &scribed_event_timers;
    // The built-in operations cast their context to the daemon, so timer_ctx counts only when the
    // caller passes its own timers.
    d->timer_ctx = timers != nullptr ? timer_ctx : d;
    if (platform != nullptr)
        d->platform = *platform;
    if (tallyd_link_init(d, fd) != 0) {
        d->fd = -1;  // the caller keeps its descriptor
        tallyd_link_close(d);
        free(d);
        return nullptr;
    }
    return d;
}

void scribed_daemon_destroy(struct scribed_daemon *d)
{
    if (d == nullptr)
        return;
    // Instances go first: freeing one uses the timers and queues an UNSUBSCRIBE frame on d->out,
    // which tallyd_link_close then releases.
    scribed_instance_free_all(d);
    tallyd_link_close(d);
    free(d->server);
    free(d->facility);
    free(d->priority);
    free(d->resolved_host);
    free(d);
}

void scribed_fail(struct scribed_daemon *d, int status)
{
    // The first failure decides the exit status, and later ones do not overwrite it. The loop
    // stops once the running callback returns.
    if (d->exit_status == 0)
        d->exit_status = status;
    event_base_loopbreak(d->base);
}

int scribed_connect(const char *path)
{
    struct sockaddr_un sa;
    if (tallyd_sockaddr(path, &sa) != 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        // close may change errno, so the reason connect failed is saved across it.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// libevent calls this from the event loop and not in signal context, so it may log and allocate.
void scribed_on_sighup(evutil_socket_t, short, void *arg)
{
    struct scribed_daemon *d = static_cast<struct scribed_daemon *>(arg);
    log_message(LOG_P_INFO, "SIGHUP - Reloading Config");
    scribed_configure(d);
}

int scribed_run(const char *socket_path, unsigned retry_sleep, const struct scribed_platform *platform)
{
    int fd = scribed_connect(socket_path);
    if (fd < 0) {
        log_message(LOG_P_FATAL, "Could not open tallyd socket");
        sleep(retry_sleep);
        return SCRIBED_EXIT_START;
    }
    struct event_base *base = event_base_new();
    if (base == nullptr) {
        close(fd);
        return SCRIBED_EXIT_START;
    }
    struct scribed_daemon *d = scribed_daemon_create(base, fd, nullptr, nullptr, platform);
    // A failed create leaves the socket with this function. After a successful one,
    // scribed_daemon_destroy closes it.
    if (d == nullptr) {
        close(fd);
        event_base_free(base);
        return SCRIBED_EXIT_START;
    }
    int status = 0;
    struct event *hup = nullptr;
    if (scribed_configure(d) != 0) {
        status = SCRIBED_EXIT_START;
    } else {
        hup = evsignal_new(base, SIGHUP, scribed_on_sighup, d);
        if (hup == nullptr || event_add(hup, nullptr) != 0)
            status = SCRIBED_EXIT_START;
        else if (event_base_dispatch(base) < 0)
            status = SCRIBED_EXIT_LINK;
        // A loop stopped by scribed_fail does not make dispatch return a negative value, so the
        // recorded status is what reports that failure.
        if (d->exit_status != 0)
            status = d->exit_status;
    }
    if (hup != nullptr)
        event_free(hup);
    // The daemon's events belong to base, so they are freed before it.
    scribed_daemon_destroy(d);
    event_base_free(base);
    return status;
}
