/*
 * Diverts one log4c category into a vector in memory, which the query functions then search or
 * print. log_capture_start wires the category to the capturing appender and points log_category at
 * it, and log_capture_stop sets that pointer back to null. The vector is shared by the whole
 * process and has no lock.
 */
#include "portlib/testing/log_capture.h"

#include <log4c.h>

static std::vector<logged_line> lines;

static int capture_append(log4c_appender_t *, const log4c_logging_event_t *event)
{
    // A null message is stored as empty text, because a std::string must not be built from a null
    // pointer.
    lines.push_back({event->evt_priority, event->evt_msg != nullptr ? event->evt_msg : ""});
    return 0;
}

static const log4c_appender_type_t capture_type = {"test_capture", nullptr, capture_append, nullptr};

void log_capture_start(int priority)
{
    static bool ready = false;
    if (!ready) {
        log4c_init();
        log4c_appender_type_set(&capture_type);
        ready = true;
    }
    log4c_appender_t *app = log4c_appender_get("test_capture");
    log4c_appender_set_type(app, &capture_type);
    log4c_category_t *cat = log4c_category_get("test.capture");
    log4c_category_set_appender(cat, app);
    // Without additivity, events do not also travel up to the appenders of parent categories.
    log4c_category_set_additivity(cat, 0);
    log4c_category_set_priority(cat, priority);
    log_category = cat;
    lines.clear();
}

void log_capture_stop()
{
    log_category = nullptr;
    lines.clear();
}

void log_capture_clear() { lines.clear(); }

// The reference is to the live vector, so later messages and clears show through it.
const std::vector<logged_line> &log_captured() { return lines; }

bool log_captured_has(const std::string &text, int priority)
{
    for (const logged_line &line : lines)
        if (line.text == text && (priority == -1 || line.priority == priority))
            return true;
    return false;
}

bool log_captured_contains(const std::string &part)
{
    for (const logged_line &line : lines)
        if (line.text.find(part) != std::string::npos)
            return true;
    return false;
}

std::string log_captured_dump()
{
    std::string out;
    for (const logged_line &line : lines)
        out += std::to_string(line.priority) + " " + line.text + "\n";
    return out;
}
