// Log instances: their subscription, fields and pending entries, and the two
// ways they assemble lines (one line per entry, or one line per batch of
// readings at most once per interval).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "portlib/log.h"
#include "scribed.h"

// ---- Fields ------------------------------------------------------------------------

char *scribed_extract_text(const struct scribed_field *field, const char *key, const char *text)
{
    if (strstr(key, field->pattern) == nullptr)
        return nullptr;
    // The result is a heap copy that the caller frees. Null means either that the key does not
    // contain the pattern or that memory ran out.
    return strdup(text);
}

// Extractor for constant columns: the pattern itself is the output, whatever the key and text are.
char *scribed_extract_pattern(const struct scribed_field *field, const char *, const char *)
{
    return strdup(field->pattern);
}

int scribed_field_matches(const struct scribed_field *field, const char *key)
{
    // Constant fields are recognised by their extractor's address and never match a key. Otherwise
    // an entry whose key happened to contain the constant would be taken for a reading of that
    // column.
    return field->extract != scribed_extract_pattern && strstr(key, field->pattern) != nullptr;
}

int scribed_field_add(struct scribed_instance *inst, const char *pattern, scribed_extractor extract)
{
    struct scribed_field *f = static_cast<struct scribed_field *>(calloc(1, sizeof *f));
    // calloc leaves pattern null and f itself may be null, and free accepts either case, so one
    // branch serves both failures.
    if (f == nullptr || (f->pattern = strdup(pattern)) == nullptr) {
        free(f);
        return -1;
    }
    f->extract = extract;
    // Tail insertion keeps the order of the calls, which is the column order in interval mode and
    // the matching order in immediate mode.
    TAILQ_INSERT_TAIL(&inst->fields, f, link);
    return 0;
}

// Fills the field list from a scribed_field_spec passed as arg, with the constant, if there is
// one, as the first column. On failure the fields already added stay on the instance, and
// finish_create frees them with it.
int scribed_setup_fields(struct scribed_instance *inst, void *arg)
{
    const struct scribed_field_spec *spec = static_cast<const struct scribed_field_spec *>(arg);
    inst->timestamp = 1;
    if (spec->constant != nullptr && scribed_field_add(inst, spec->constant, scribed_extract_pattern) != 0)
        return -1;
    // The pattern list ends at a null pointer, and a null list means no patterns.
    for (const char *const *p = spec->patterns; p != nullptr && *p != nullptr; p++) {
        char buf[256];
        const char *pattern = *p;
        // A pattern holding %d is a template for spec->arg: "fan%d" with an argument of 2 becomes
        // "fan2". The result is cut to 255 characters. scribed_field_add copies it, so the local
        // buffer may go out of scope.
        if (strstr(pattern, "%d") != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            snprintf(buf, sizeof buf, pattern, spec->arg);
#pragma GCC diagnostic pop
            pattern = buf;
        }
        if (scribed_field_add(inst, pattern, scribed_extract_text) != 0)
            return -1;
    }
    return 0;
}

static void entry_free(struct scribed_entry *e)
{
    free(e->key);
    free(e->text);
    free(e);
}

static void drop_pending(struct scribed_instance *inst)
{
    struct scribed_entry *e, *tmp;
    // The safe form of the loop fetches the next entry before the body frees the current one.
    TAILQ_FOREACH_SAFE(e, &inst->pending, link, tmp)
    {
        TAILQ_REMOVE(&inst->pending, e, link);
        entry_free(e);
    }
}

// ---- Instances ---------------------------------------------------------------------

struct scribed_instance *scribed_instance_new(struct scribed_daemon *d, const char *prefix, int mode, int dest,
                                              unsigned interval)
{
    struct scribed_instance *inst = static_cast<struct scribed_instance *>(calloc(1, sizeof *inst));
    if (inst == nullptr) {
        log_message(LOG_P_ERROR, "Could not allocate log instance");
        return nullptr;
    }
    inst->prefix = strdup(prefix);
    if (inst->prefix == nullptr) {
        log_message(LOG_P_ERROR, "Could not allocate log prefix");
        free(inst);
        return nullptr;
    }
    inst->daemon = d;
    inst->mode = mode;
    inst->dest = dest;
    inst->interval = interval;
    // Zero is a valid descriptor, so both backends need -1 to show that nothing is open yet.
    inst->file.fd = -1;
    inst->syslog.fd = -1;
    TAILQ_INIT(&inst->fields);
    TAILQ_INIT(&inst->pending);
    // Subscribing comes before the instance joins d->instances, so this failure path has nothing
    // to unlink and can free the two allocations directly.
    if (tallyd_link_subscribe(d, prefix) != 0) {
        log_message(LOG_P_ERROR, "Could not subscribe to prefix %s", prefix);
        free(inst->prefix);
        free(inst);
        return nullptr;
    }
    TAILQ_INSERT_TAIL(&d->instances, inst, link);
    return inst;
}

// Compares the whole prefix, unlike tallyd_link_parse_message, which looks for the prefix inside a
// key. The first match in creation order is returned.
struct scribed_instance *scribed_instance_find(struct scribed_daemon *d, const char *prefix, int mode)
{
    struct scribed_instance *inst;
    TAILQ_FOREACH(inst, &d->instances, link)
    {
        if (inst->mode == mode && strcmp(inst->prefix, prefix) == 0)
            return inst;
    }
    return nullptr;
}

// Takes the instance out of the daemon and frees all it owns. It also serves half-built instances
// from finish_create, where name may still be null. The result reports only whether the
// UNSUBSCRIBE frame could be queued; the instance is gone in either case.
int scribed_instance_free(struct scribed_instance *inst)
{
    struct scribed_daemon *d = inst->daemon;
    log_message(LOG_P_INFO, "Destroying log instance subscription: %s", inst->prefix);
    TAILQ_REMOVE(&d->instances, inst, link);
    if (scribed_backend_close(inst) != 0)
        log_message(LOG_P_ERROR, "Error closing log backend");
    int rc = 0;
    if (tallyd_link_unsubscribe(d, inst->prefix) != 0) {
        log_message(LOG_P_ERROR, "Error communicating with tallyd");
        rc = -1;
    }
    drop_pending(inst);
    struct scribed_field *f, *ftmp;
    TAILQ_FOREACH_SAFE(f, &inst->fields, link, ftmp)
    {
        TAILQ_REMOVE(&inst->fields, f, link);
        free(f->pattern);
        free(f);
    }
    // The timer event carries inst as its argument, so it must be released before the instance is
    // freed, or it could fire on freed memory.
    if (d->timers != nullptr)
        d->timers->release(d->timer_ctx, inst);
    scribed_line_free(&inst->line);
    free(inst->name);
    free(inst->prefix);
    free(inst);
    return rc;
}

void scribed_instance_free_all(struct scribed_daemon *d)
{
    // Each call unlinks the head whatever it returns, so the loop ends even when unsubscribing
    // fails.
    while (!TAILQ_EMPTY(&d->instances))
        scribed_instance_free(TAILQ_FIRST(&d->instances));
}

// Several instances may share a prefix and mode, so the search restarts after each deletion until
// none is left. Returns how many were freed; a negative log_kind suppresses the message.
int scribed_instance_free_matching(struct scribed_daemon *d, const char *prefix, int mode, int log_kind)
{
    int n = 0;
    struct scribed_instance *inst;
    while ((inst = scribed_instance_find(d, prefix, mode)) != nullptr) {
        if (log_kind >= 0)
            log_message(LOG_P_INFO, "Deleting log instance subscription: %d: %s", log_kind, prefix);
        scribed_instance_free(inst);
        n++;
    }
    return n;
}

// Copies key and text into a new pending entry and passes it to the code for the instance's mode.
// A nonzero result travels back through tallyd_link_parse_message to tallyd_link_on_readable,
// which stops the daemon.
int scribed_add_entry(struct scribed_instance *inst, const char *key, int32_t type, uint64_t stamp, const char *text)
{
    if (inst->mode != SCRIBED_MODE_IMMEDIATE && inst->mode != SCRIBED_MODE_INTERVAL)
        return -1;
    struct scribed_entry *e = static_cast<struct scribed_entry *>(calloc(1, sizeof *e));
    // The zeroed entry lets entry_free handle a partial one, since strings not yet copied are
    // null.
    if (e == nullptr || (e->key = strdup(key)) == nullptr || (e->text = strdup(text)) == nullptr) {
        if (e != nullptr)
            entry_free(e);
        log_message(LOG_P_ERROR, "Could not allocate entry");
        return -1;
    }
    e->type = type;
    e->stamp = stamp;
    TAILQ_INSERT_TAIL(&inst->pending, e, link);
    if (inst->mode == SCRIBED_MODE_IMMEDIATE)
        return scribed_write_immediate(inst);
    return scribed_queue_interval(inst);
}

// ---- Immediate mode --------------------------------------------------------------------

int scribed_write_immediate(struct scribed_instance *inst)
{
    // The entry just added is normally the only one here, because this mode takes it off the queue
    // within the same call.
    struct scribed_entry *e = TAILQ_FIRST(&inst->pending);
    if (e == nullptr)
        return 0;
    TAILQ_REMOVE(&inst->pending, e, link);
    struct scribed_field *f;
    // The first matching field decides, so field order matters and an entry makes one line at the
    // most, even if several patterns occur in its key.
    TAILQ_FOREACH(f, &inst->fields, link)
    {
        if (scribed_field_matches(f, e->key))
            break;
    }
    // The loop ends with f null when no field matched. Such an entry is dropped and counts as
    // success.
    if (f == nullptr) {
        entry_free(e);
        return 0;
    }
    // The value is a separate copy and the stamp is saved, so the entry can be freed before
    // anything is written.
    char *value = f->extract(f, e->key, e->text);
    uint64_t stamp = e->stamp;
    entry_free(e);
    if (value == nullptr) {
        log_message(LOG_P_ERROR, "Log line generation failed");
        return 0;
    }
    int rc = scribed_begin_line(inst);
    // Each step runs only while rc is 0, so the first write error skips the rest and becomes the
    // result.
    if (rc == 0 && inst->timestamp)
        rc = scribed_write_timestamp(inst, stamp);
    if (rc == 0)
        rc = scribed_write_text(inst, value);
    if (rc == 0)
        rc = scribed_end_line(inst);
    free(value);
    return rc;
}

// ---- Interval mode ----------------------------------------------------------------------

static int matches_any_field(const struct scribed_instance *inst, const char *key)
{
    const struct scribed_field *f;
    TAILQ_FOREACH(f, &inst->fields, link)
    {
        if (scribed_field_matches(f, key))
            return 1;
    }
    return 0;
}

// Compares each pending entry with those after it. Full keys are compared, so two different keys
// that match the same field do not count as a repeat.
static int has_repeated_key(const struct scribed_instance *inst)
{
    const struct scribed_entry *a, *b;
    TAILQ_FOREACH(a, &inst->pending, link)
    {
        for (b = TAILQ_NEXT(a, link); b != nullptr; b = TAILQ_NEXT(b, link)) {
            if (strcmp(a->key, b->key) == 0)
                return 1;
        }
    }
    return 0;
}

// Decides after each new entry whether the batch waits or is written. With fields a and b, the
// first a arms the timer and b joins the batch. A second a cancels the timer and flushes; if the
// interval allows a line, it holds the first a and b, and the second a opens the next batch. Write
// and timer failures are not returned, so they do not stop the daemon.
int scribed_queue_interval(struct scribed_instance *inst)
{
    struct scribed_entry *e, *tmp;
    size_t count = 0;
    TAILQ_FOREACH_SAFE(e, &inst->pending, link, tmp)
    {
        // Entries that no field wants are removed first, so they neither open a batch nor count as
        // a repeat.
        if (!matches_any_field(inst, e->key)) {
            TAILQ_REMOVE(&inst->pending, e, link);
            entry_free(e);
        } else {
            count++;
        }
    }
    struct scribed_daemon *d = inst->daemon;
    if (count == 1) {
        // The first reading gives the whole batch its time, which is both printed on the line and
        // compared with the interval.
        inst->batch_time = TAILQ_FIRST(&inst->pending)->stamp;
        if (d->timers->arm(d->timer_ctx, inst, SCRIBED_BATCH_SECONDS) != 0)
            log_message(LOG_P_ERROR, "Could not arm the interval timer for %s", inst->prefix);
    } else if (count > 1 && has_repeated_key(inst)) {
        // A second reading of some key: a new batch has begun.
        d->timers->cancel(d->timer_ctx, inst);
        scribed_flush_interval(inst);
    }
    return 0;
}

void scribed_flush_interval(struct scribed_instance *inst)
{
    // The cast makes the product 64 bits wide; in 32 bits, intervals above 4294967 seconds would
    // wrap.
    uint64_t interval_ms = static_cast<uint64_t>(inst->interval) * 1000;
    // Stamps count in milliseconds. With an interval of 60 and last_line at 100000, a batch at
    // 130000 is dropped and one at 160000 is written. One at 90000 is written too, so a clock set
    // back does not silence the log until it catches up. An interval of 0 drops nothing.
    if (inst->batch_time < inst->last_line + interval_ms && inst->batch_time >= inst->last_line) {
        drop_pending(inst);
        return;
    }
    // Set before writing, so a line that fails still uses up its interval.
    inst->last_line = inst->batch_time;
    int rc = scribed_begin_line(inst);
    if (rc == 0 && inst->timestamp) {
        rc = scribed_write_timestamp(inst, inst->batch_time);
        if (rc == 0)
            rc = scribed_write_text(inst, ",");
    }
    struct scribed_field *f;
    // Writes one column per field in list order. A field without a reading leaves its column
    // empty, so the columns stay aligned: a constant x, no reading for a and 5 for b give "x,,5"
    // after the timestamp. The loop goes on after a write error so that the batch's entries are
    // still consumed.
    TAILQ_FOREACH(f, &inst->fields, link)
    {
        char *value = nullptr;
        // scribed_field_matches rejects constant fields, so they are handled here without looking
        // for an entry.
        if (f->extract == scribed_extract_pattern) {
            value = f->extract(f, "", "");
        } else {
            struct scribed_entry *e;
            TAILQ_FOREACH(e, &inst->pending, link)
            {
                if (scribed_field_matches(f, e->key))
                    break;
            }
            // e is null if the search ran to the end. A found entry is used up, so a second field
            // with a matching pattern needs an entry of its own.
            if (e != nullptr) {
                value = f->extract(f, e->key, e->text);
                TAILQ_REMOVE(&inst->pending, e, link);
                entry_free(e);
            }
        }
        if (value != nullptr && rc == 0)
            rc = scribed_write_text(inst, value);
        free(value);
        // The comma goes between columns, so none follows the last field.
        if (TAILQ_NEXT(f, link) != nullptr && rc == 0)
            rc = scribed_write_text(inst, ",");
    }
    if (rc == 0)
        scribed_end_line(inst);  // a failure is logged by the backend
    // What is left opens the next batch.
    scribed_queue_interval(inst);
}

// ---- Creation ---------------------------------------------------------------------------

static struct scribed_instance *finish_create(struct scribed_instance *inst, int opened, const char *name,
                                              scribed_field_setup setup, void *arg)
{
    // The caller has already tried to open the backend and passes the result in. By now the
    // instance is subscribed and listed, so failures go through scribed_instance_free, which
    // undoes both.
    if (opened != 0) {
        log_message(LOG_P_ERROR, "Could not construct logging backend");
        scribed_instance_free(inst);
        return nullptr;
    }
    inst->backend_open = 1;
    inst->name = strdup(name);
    // A null setup is allowed and leaves the instance without fields, so no key matches until some
    // are added.
    if (inst->name == nullptr || (setup != nullptr && setup(inst, arg) != 0)) {
        log_message(LOG_P_ERROR, "Could not create log fields");
        scribed_instance_free(inst);
        return nullptr;
    }
    return inst;
}

struct scribed_instance *scribed_create_file_logger(struct scribed_daemon *d, const char *prefix, int mode, int dest,
                                                    const char *name, uint64_t limit, int count, unsigned interval,
                                                    scribed_field_setup setup, void *arg)
{
    struct scribed_instance *inst = scribed_instance_new(d, prefix, mode, dest, interval);
    if (inst == nullptr)
        return nullptr;
    // The open call is an argument, so it has finished before finish_create looks at its result.
    return finish_create(inst, scribed_file_open(inst, name, limit, count), name, setup, arg);
}

struct scribed_instance *scribed_create_syslog_logger(struct scribed_daemon *d, const char *prefix, int mode,
                                                      const char *name, const char *server, int port,
                                                      const char *facility, const char *priority, unsigned interval,
                                                      scribed_field_setup setup, void *arg)
{
    struct sockaddr_in sin;
    // Resolve first: a server that cannot be found makes no instance at all.
    if (scribed_resolve(d, server, port, &sin) != 0) {
        log_message(LOG_P_ERROR, "Could not construct logging backend");
        return nullptr;
    }
    struct scribed_instance *inst = scribed_instance_new(d, prefix, mode, SCRIBED_DEST_SYSLOG, interval);
    if (inst == nullptr)
        return nullptr;
    // The address resolved above is handed over, so the backend opens with the same one that was
    // checked.
    return finish_create(inst, scribed_syslog_open(inst, name, server, &sin, facility, priority), name, setup, arg);
}

struct scribed_instance *scribed_create_logger(struct scribed_daemon *d, const char *prefix, int mode,
                                               const char *name, uint64_t limit, int count, unsigned interval,
                                               const char *facility, const char *priority,
                                               scribed_field_setup setup, void *arg)
{
    log_message(LOG_P_INFO, "Creating log instance: dest: %d: prefix: %s", d->dest, prefix);
    // The daemon's current destination picks the backend. limit and count reach only the file
    // kinds, while facility and priority are used only for syslog, where a null one falls back to
    // the daemon's setting.
    switch (d->dest) {
    case SCRIBED_DEST_NONE:
    case SCRIBED_DEST_USB:
    case SCRIBED_DEST_SD:
    case SCRIBED_DEST_CIFS:
    case SCRIBED_DEST_NFS:
    case SCRIBED_DEST_NVLOG:
        return scribed_create_file_logger(d, prefix, mode, d->dest, name, limit, count, interval, setup, arg);
    case SCRIBED_DEST_SYSLOG:
        return scribed_create_syslog_logger(d, prefix, mode, name, d->server != nullptr ? d->server : "",
                                            SCRIBED_SYSLOG_PORT, facility != nullptr ? facility : d->facility,
                                            priority != nullptr ? priority : d->priority, interval, setup, arg);
    default:
        return nullptr;
    }
}
