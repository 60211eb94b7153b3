// tallyd-launcher: keeps the information store running. It waits 2 seconds,
// starts /bin/tallyd unless the process named in /var/run/tallyd.pid is alive,
// and looks again every 10 seconds. It never exits.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tarnvale.h"

namespace {

const unsigned kFirstDelay = 2;
const unsigned kInterval = 10;

// tallyd daemonizes: the child we start exits soon and is collected here.
void reap(void)
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

} // namespace

int main(void)
{
    signal(SIGHUP, SIG_IGN);
    sleep(kFirstDelay);
    for (;;) {
        reap();
        if (tarnvale_pidfile_valid("tallyd") != 0) {
            char *argv[] = {(char *)"tallyd", nullptr};
            if (tarnvale_proc_exec_nowait("/bin/tallyd", argv, TARNVALE_PROC_NULL_STDIN) < 0)
                fprintf(stderr, "tallyd-launcher: cannot start /bin/tallyd: %s\n", strerror(errno));
        }
        sleep(kInterval);
    }
}
