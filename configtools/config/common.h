// Helpers shared by the parts of the configuration command.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnvale {

// Log TEXT at error priority and write it with a line feed to standard error.
void print_error(const std::string &text);

// Start "/bin/bash -c" with "set -o pipefail; " and COMMAND. The child keeps the
// descriptors KEEP (same numbers) besides 0-2; with OUT not NULL its standard
// output is a pipe whose read end goes to *OUT. Every outside value in COMMAND
// must be quoted by the caller (shell_quote). The pid, or -1 with errno.
pid_t shell_start(const std::string &command, const std::vector<int> &keep, int *out);

// Wait for a child of shell_start: its exit status, or -1 when it was ended by a
// signal or cannot be waited for.
int shell_wait(pid_t pid);

// shell_start and shell_wait; -1 also when the shell cannot be started.
int shell_run(const std::string &command, const std::vector<int> &keep = {});

// TEXT as one single-quoted shell word.
std::string shell_quote(const std::string &text);

} // namespace tarnvale
