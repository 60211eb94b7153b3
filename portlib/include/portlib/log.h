// Logging helpers shared by every program that logs through log4c.
#pragma once

#include <log4c.h>

#ifdef __cplusplus
extern "C" {
#endif

// Log priorities: the log library's numbers. A smaller number is more severe.
enum {
    LOG_P_FATAL = 0,
    LOG_P_ALERT = 100,
    LOG_P_CRIT = 200,
    LOG_P_ERROR = 300,
    LOG_P_WARN = 400,
    LOG_P_NOTICE = 500,
    LOG_P_INFO = 600,
    LOG_P_DEBUG = 700,
    LOG_P_TRACE = 800,
};

// The program's one log category; NULL until log_setup (or the program) sets it.
extern log4c_category_t *log_category;

// Log one formatted line through the program's category. Does nothing (and formats
// nothing) when no category is set up or the category's chained priority is below
// the message's. Flushes every standard output stream; errno is left unchanged.
void log_message(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

enum {
    LOG_SETUP_STDOUT = 1,  // log to standard output instead of syslog (debug modes)
    LOG_SETUP_STDERR = 2,  // log to standard error instead of syslog
};

// Create (or reuse) the category NAME with its own appender: syslog with the
// identity NAME, or standard output / error when FLAGS ask for it; set its priority
// and make it the program's category. Returns 0, or -1 when log4c cannot be set up.
int log_setup(const char *name, int priority, int flags);

// Change the program's category priority (e.g. from a -l option).
void log_set_priority(int priority);

// Let go of the program's category: log_message is a no-op afterwards, and
// log_setup may set a category up again.
void log_teardown(void);

// Log4c priority number for a name (fatal, alert, crit, error, warn, notice, info,
// debug, trace; case-insensitive), or -1.
int log_priority_from_name(const char *name);

// Syslog facility value (already shifted left by 3) for a name such as "local3",
// or -1 when the name is empty or unknown. Case-insensitive.
int syslog_facility_from_name(const char *name);

// Syslog severity 0..7 for "alert", "critical", "debug", "emergency", "error",
// "info", "notice" or "warning" (long forms only), or -1. Case-insensitive.
int syslog_priority_from_name(const char *name);

struct syslog_name {
    const char *name;  // NULL in the closing entry
    int value;
};
// The two constant tables in their documented order, each closed by {NULL, 0}.
extern const struct syslog_name syslog_facility_names[];
extern const struct syslog_name syslog_priority_names[];

#ifdef __cplusplus
}
#endif
