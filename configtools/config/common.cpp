/*
 * Runs shell command lines for the rest of the program and reports errors both to the log and to
 * standard error. A command goes to shell_start, and shell_wait turns the pid it returns into an
 * exit status; shell_run joins the two. Text from outside passes through shell_quote before it is
 * put into a command.
 */
#include "common.h"

#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>

#include "portlib/log.h"
#include "tarnvale/proc.h"

namespace tarnvale {

void print_error(const std::string &text)
{
    log_message(LOG_P_ERROR, "%s\n", text.c_str());
    fprintf(stderr, "%s\n", text.c_str());
}

pid_t shell_start(const std::string &command, const std::vector<int> &keep, int *out)
{
    // Without pipefail a pipeline reports just its last command, so a failing openssl in front of
    // gzip would go unnoticed.
    std::string line = "set -o pipefail; " + command;
    char *argv[] = {const_cast<char *>("bash"), const_cast<char *>("-c"), const_cast<char *>(line.c_str()), nullptr};
    struct tarnvale_proc_spec spec = {};
    spec.path = "/bin/bash";
    spec.argv = argv;
    spec.out_fd = out;
    spec.keep_fds = keep.empty() ? nullptr : keep.data();
    spec.keep_count = static_cast<int>(keep.size());
    // Pending stdio output is written out first, so that it comes before what the child prints.
    fflush(nullptr);
    return tarnvale_proc_spawn(&spec);
}

int shell_wait(pid_t pid)
{
    int status = 0;
    pid_t r;
    do
        r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int shell_run(const std::string &command, const std::vector<int> &keep)
{
    pid_t pid = shell_start(command, keep, nullptr);
    return pid < 0 ? -1 : shell_wait(pid);
}

std::string shell_quote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        // A quote cannot be escaped inside single quotes, so the word is closed, \' added and the
        // word reopened: a'b becomes 'a'\''b'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

} // namespace tarnvale
