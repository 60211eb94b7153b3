// scribed: the event logger. No options; logs the store entries the
// configuration names to local files or a remote syslog server.
#include "portlib/log.h"
#include "scribed.h"

int main(int argc, char **argv)
{
    const char *prog = argc > 0 && argv[0] != nullptr ? argv[0] : SCRIBED_NAME;
    log_setup(prog, LOG_P_INFO, 0);
    int status = scribed_run(TALLYD_SOCKET_PATH, SCRIBED_RETRY_SLEEP, nullptr);
    log_teardown();
    return status;
}
