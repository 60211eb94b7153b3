// Test helper: the program's log category writes into memory instead of syslog.
#pragma once

#include "portlib/log.h"

#include <string>
#include <vector>

struct logged_line {
    int priority;
    std::string text;
};

// Route log_message into memory at PRIORITY (and below); clears what was kept.
void log_capture_start(int priority = LOG_P_TRACE);
// Stop routing (log_message becomes a no-op) and clear what was kept.
void log_capture_stop();
void log_capture_clear();
const std::vector<logged_line> &log_captured();
// Whether a line equal to TEXT was logged (at PRIORITY, when not -1).
bool log_captured_has(const std::string &text, int priority = -1);
// Whether any logged line contains PART.
bool log_captured_contains(const std::string &part);
// Every kept line, one per row, for failure messages.
std::string log_captured_dump();
