// tallyd: the information store daemon. No options; serves /var/run/tallyd-sock.
#include "tallyd.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "portlib/log.h"
#include "tarnvale/pidfile.h"

int main(int argc, char **argv)
{
    const char *prog = argc > 0 && argv[0] != nullptr ? argv[0] : "tallyd";
    log_setup(prog, LOG_P_INFO, 0);

    // A second store must not take the socket from one that is serving.
    if (tarnvale_pidfile_valid(TALLYD_PID_NAME) == 0 && tallyd_socket_answers(TALLYD_SOCKET_PATH)) {
        log_message(LOG_P_FATAL, "Another tallyd is serving %s", TALLYD_SOCKET_PATH);
        fprintf(stderr, "%s: another tallyd is serving %s\n", prog, TALLYD_SOCKET_PATH);
        return 1;
    }

    if (daemon(0, 0) != 0) {
        fprintf(stderr, "%s: Failed to daemonize: %s\n", prog, strerror(errno));
        return 1;
    }

    // Signals are ignored before the store can be found: one sent as soon as
    // the pid file or the socket appears must not end it.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    if (signal(SIGHUP, SIG_IGN) == SIG_ERR) {
        log_message(LOG_P_FATAL, "Failed to ignore SIGHUP");
        return 1;
    }

    // The pid file first: whoever finds the socket also finds the pid file.
    if (tarnvale_pidfile_create(TALLYD_PID_NAME) != 0) {
        log_message(LOG_P_FATAL, "Failed creating: pid file: %s", strerror(errno));
        return 1;
    }

    int fd = tallyd_open_socket(TALLYD_SOCKET_PATH);
    if (fd < 0) {
        log_message(LOG_P_FATAL, "Failed to create socket %s: %s", TALLYD_SOCKET_PATH, strerror(errno));
        tarnvale_pidfile_clear(TALLYD_PID_NAME);
        return 1;
    }

    struct event_base *base = event_base_new();
    if (base == nullptr)
        return 1;
    struct tallyd_store *store = tallyd_store_create(base);
    if (store == nullptr || tallyd_listen(store, fd) != 0) {
        log_message(LOG_P_FATAL, "Failed to listen on %s", TALLYD_SOCKET_PATH);
        return 1;
    }

    event_base_dispatch(base);
    tarnvale_pidfile_clear(TALLYD_PID_NAME);
    tallyd_store_destroy(store);
    event_base_free(base);
    return 0;
}
