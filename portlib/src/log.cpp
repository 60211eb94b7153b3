/*
 * Sends the program's log lines through one log4c category, and translates priority and facility
 * names into numbers. log_setup starts log4c once, binds the named category to a stream or syslog
 * appender, and publishes it in log_category as its last step. log_message and log_set_priority
 * read that pointer and do nothing while it is null, so both may be called before setup and after
 * log_teardown. The name lookups use constant tables and need no setup.
 */
#include "portlib/log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <strings.h>

log4c_category_t *log_category = nullptr;

// One fixed location record for every line: the appenders print nothing of it.
static const log4c_location_info_t log_location = {"log4c/category.h", 356, "log4c_category_vlog", nullptr};

void log_message(int priority, const char *format, ...)
{
    log4c_category_t *cat = log_category;
    if (cat == nullptr)
        return;
    // log4c numbers grow as severity falls, so a greater number is less urgent and is dropped
    // before any formatting.
    if (priority > log4c_category_get_chainedpriority(cat))
        return;
    // Logging and flushing may change errno; restoring it lets a caller log a failure and still
    // report its cause.
    int saved = errno;
    va_list ap;
    va_start(ap, format);
    __log4c_category_vlog(cat, &log_location, priority, format, ap);
    va_end(ap);
    fflush(nullptr);
    errno = saved;
}

static bool log4c_ready = false;

int log_setup(const char *name, int priority, int flags)
{
    // A later call skips the start and only rebinds the category, so the target or priority can be
    // changed by calling again.
    if (!log4c_ready) {
        if (log4c_init() != 0)
            return -1;
        log4c_ready = true;
    }
    log4c_category_t *cat = log4c_category_get(name);
    if (cat == nullptr)
        return -1;
    // log4c's "stdout" and "stderr" appenders are already streams; any other
    // appender is made a syslog one, whose name is the syslog identity.
    bool to_stream = (flags & (LOG_SETUP_STDOUT | LOG_SETUP_STDERR)) != 0;
    const char *app_name = name;
    // Stdout wins when both stream flags are given.
    if (flags & LOG_SETUP_STDOUT)
        app_name = "stdout";
    else if (flags & LOG_SETUP_STDERR)
        app_name = "stderr";
    log4c_appender_t *app = log4c_appender_get(app_name);
    if (app == nullptr)
        return -1;
    const log4c_appender_type_t *syslog_type = to_stream ? nullptr : log4c_appender_type_get("syslog");
    if (syslog_type != nullptr)
        log4c_appender_set_type(app, syslog_type);
    const log4c_layout_t *layout = log4c_layout_get("basic");
    if (layout != nullptr)
        log4c_appender_set_layout(app, const_cast<log4c_layout_t *>(layout));
    log4c_category_set_appender(cat, app);
    // Without this, lines would also go to the appenders of the parent categories and could appear
    // twice.
    log4c_category_set_additivity(cat, 0);
    log4c_category_set_priority(cat, priority);
    log_category = cat;
    return 0;
}

void log_set_priority(int priority)
{
    if (log_category != nullptr)
        log4c_category_set_priority(log_category, priority);
}

// log4c cannot be initialised again once shut down, so it stays up for the
// life of the process; only the program's category is let go.
void log_teardown(void)
{
    log_category = nullptr;
}

static const struct syslog_name log4c_priority_names[] = {
    {"fatal", LOG_P_FATAL}, {"alert", LOG_P_ALERT}, {"crit", LOG_P_CRIT},
    {"error", LOG_P_ERROR}, {"warn", LOG_P_WARN},   {"notice", LOG_P_NOTICE},
    {"info", LOG_P_INFO},   {"debug", LOG_P_DEBUG}, {"trace", LOG_P_TRACE},
    {nullptr, 0},
};

// Values are the facility number times 8, ready to be combined with a priority: local0 is 16 * 8 =
// 128.
const struct syslog_name syslog_facility_names[] = {
    {"auth", 32},    {"authpriv", 80}, {"cron", 72},    {"daemon", 24},
    {"ftp", 88},     {"kern", 0},      {"lpr", 48},     {"mail", 16},
    {"news", 56},    {"syslog", 40},   {"user", 8},     {"uucp", 64},
    {"local0", 128}, {"local1", 136},  {"local2", 144}, {"local3", 152},
    {"local4", 160}, {"local5", 168},  {"local6", 176}, {"local7", 184},
    {nullptr, 0},
};

const struct syslog_name syslog_priority_names[] = {
    {"alert", 1}, {"critical", 2}, {"debug", 7},  {"emergency", 0},
    {"error", 3}, {"info", 6},     {"notice", 5}, {"warning", 4},
    {nullptr, 0},
};

// Ignores case and gives -1 for a null, empty or unknown name. Callers must test for a negative
// result, since "kern" and "emergency" are valid and give 0.
static int lookup(const struct syslog_name *table, const char *name)
{
    if (name == nullptr || *name == '\0')
        return -1;
    for (; table->name != nullptr; table++)
        if (strcasecmp(table->name, name) == 0)
            return table->value;
    return -1;
}

int log_priority_from_name(const char *name) { return lookup(log4c_priority_names, name); }
int syslog_facility_from_name(const char *name) { return lookup(syslog_facility_names, name); }
int syslog_priority_from_name(const char *name) { return lookup(syslog_priority_names, name); }
