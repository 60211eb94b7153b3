// scribed, the event logger: records and operations inside the daemon.
//
// The daemon subscribes to store keys and turns the notified entries into log
// lines. Each log instance holds one subscription prefix, a list of fields (the
// columns of its lines) and a backend: a local file rotated by size, or a remote
// syslog server over UDP.
#pragma once

#include <event2/event.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "portlib/queue.h"
#include "store/proto.h"

#define SCRIBED_NAME "scribed"              // subscriber name at the store
#define SCRIBED_MEDIAPREP "/bin/mediaprep"  // prepares the log storage
#define SCRIBED_SPACE_PROBE "/var/log/messages"
#define SCRIBED_LOCAL_DIR "/var/log"

enum {
    SCRIBED_SYSLOG_PORT = 514,
    SCRIBED_BATCH_SECONDS = 5,        // an interval batch waits this long for its readings
    SCRIBED_RETRY_SLEEP = 5,          // seconds before exiting when the store is absent
    SCRIBED_DEFAULT_SPACE = 262144,   // log space when the file system cannot be measured
    SCRIBED_EXIT_START = 255,         // store or configuration unavailable at start
    SCRIBED_EXIT_LINK = 1,            // store link failure
};

// Destination kinds (the configuration's words in this order).
enum {
    SCRIBED_DEST_NONE = 0,
    SCRIBED_DEST_USB = 1,
    SCRIBED_DEST_SD = 2,
    SCRIBED_DEST_CIFS = 3,
    SCRIBED_DEST_NFS = 4,
    SCRIBED_DEST_SYSLOG = 5,
    SCRIBED_DEST_NVLOG = 6,
};

enum {
    SCRIBED_MODE_IMMEDIATE = 0,
    SCRIBED_MODE_INTERVAL = 1,
};

struct scribed_daemon;
struct scribed_instance;
struct scribed_field;

// ---- Timers ----------------------------------------------------------------------
// The interval batch timer sits behind this table so that tests can fire it
// themselves; production uses one libevent timer per instance.
struct scribed_timer_ops {
    // (Re)arm the one-shot batch timer of INST to call scribed_flush_interval after
    // SECONDS. 0, or -1.
    int (*arm)(void *ctx, struct scribed_instance *inst, unsigned seconds);
    // Cancel it; harmless when not armed.
    void (*cancel)(void *ctx, struct scribed_instance *inst);
    // The instance goes away: release whatever arm made for it.
    void (*release)(void *ctx, struct scribed_instance *inst);
};
extern const struct scribed_timer_ops scribed_event_timers;  // ctx: the daemon

// ---- Fields and entries -------------------------------------------------------------

// A field's extractor: the column's text for entry KEY/TEXT (allocated), or NULL.
typedef char *(*scribed_extractor)(const struct scribed_field *field, const char *key, const char *text);

struct scribed_field {
    TAILQ_ENTRY(scribed_field) link;
    char *pattern;
    scribed_extractor extract;
};
TAILQ_HEAD(scribed_field_list, scribed_field);

// A copy of the entry's text when the key contains the pattern, else NULL.
char *scribed_extract_text(const struct scribed_field *field, const char *key, const char *text);
// A copy of the pattern itself: a constant column that takes no entry.
char *scribed_extract_pattern(const struct scribed_field *field, const char *key, const char *text);
// 1 when FIELD takes entries whose key contains its pattern (entry-text fields);
// constant fields match no entry.
int scribed_field_matches(const struct scribed_field *field, const char *key);

struct scribed_entry {
    TAILQ_ENTRY(scribed_entry) link;
    char *key;
    int32_t type;
    uint64_t stamp;
    char *text;
};
TAILQ_HEAD(scribed_entry_list, scribed_entry);

// Field setup run by the creation operations: adds the instance's fields.
typedef int (*scribed_field_setup)(struct scribed_instance *inst, void *arg);

// Append a field to INST. 0, or -1 on allocation failure.
int scribed_field_add(struct scribed_instance *inst, const char *pattern, scribed_extractor extract);

// A field list description: entry-text fields named by PATTERNS (NULL-terminated),
// printed with ARG when the pattern holds "%d"; an optional constant column first.
struct scribed_field_spec {
    const char *constant;           // NULL: none; else a pattern-text field in front
    const char *const *patterns;    // entry-text fields, NULL-terminated
    int arg;                        // number for patterns that hold "%d"
};
// scribed_field_setup over a struct scribed_field_spec; sets the time-stamp flag.
int scribed_setup_fields(struct scribed_instance *inst, void *spec);

// ---- Backends ----------------------------------------------------------------------

struct scribed_file_backend {
    char *path;
    int fd;
    uint64_t size;      // bytes in the current file
    uint64_t limit;     // size limit
    int count;          // rotated files kept (-1: only F.0; 0: truncate at rotation)
    int no_follow;      // on mounted storage: no links, regular files only
};

struct scribed_syslog_backend {
    int fd;
    char *server;
    char *tag;
    int facility;
    int priority;
};

struct scribed_line {
    char *buf;
    size_t len;
    size_t cap;
    int failed;         // an append could not grow the buffer
};

// Append LEN bytes of TEXT; 0, or -1 (and the line marked failed).
int scribed_line_append(struct scribed_line *line, const char *text, size_t len);
void scribed_line_reset(struct scribed_line *line);
void scribed_line_free(struct scribed_line *line);

// ---- Instances ---------------------------------------------------------------------

struct scribed_instance {
    TAILQ_ENTRY(scribed_instance) link;
    struct scribed_daemon *daemon;
    char *prefix;
    char *name;
    int mode;
    int timestamp;          // each line starts with a time stamp
    int dest;               // destination kind of this instance
    unsigned interval;      // seconds (interval mode)
    uint64_t batch_time;    // store stamp (ms) of the entry that opened the batch
    uint64_t last_line;     // batch time of the last line written; 0 at creation
    struct scribed_field_list fields;
    struct scribed_entry_list pending;
    void *timer;            // the timer table's per-instance state
    int backend_open;
    struct scribed_line line;
    struct scribed_file_backend file;
    struct scribed_syslog_backend syslog;
};
TAILQ_HEAD(scribed_instance_list, scribed_instance);

// A new instance appended to the daemon's list once its SUBSCRIBE is queued;
// NULL when it cannot be made (logged).
struct scribed_instance *scribed_instance_new(struct scribed_daemon *d, const char *prefix, int mode, int dest,
                                              unsigned interval);
// The first instance with exactly PREFIX and MODE, or NULL.
struct scribed_instance *scribed_instance_find(struct scribed_daemon *d, const char *prefix, int mode);
// Unlink, close, unsubscribe and free INST. 0, or -1 when the UNSUBSCRIBE could
// not be queued (the instance is freed all the same).
int scribed_instance_free(struct scribed_instance *inst);
void scribed_instance_free_all(struct scribed_daemon *d);
// Free every instance with PREFIX and MODE; LOG_KIND >= 0 also logs each one
// ("Deleting log instance subscription"). The number freed.
int scribed_instance_free_matching(struct scribed_daemon *d, const char *prefix, int mode, int log_kind);

// Add one notified entry to INST and run its mode's step. 0, or -1.
int scribed_add_entry(struct scribed_instance *inst, const char *key, int32_t type, uint64_t stamp,
                      const char *text);
int scribed_write_immediate(struct scribed_instance *inst);
int scribed_queue_interval(struct scribed_instance *inst);
// Write the batch as one line when the interval allows it, else drop it.
void scribed_flush_interval(struct scribed_instance *inst);

// Creation operations (the configuration uses only these). NULL when the instance
// could not be made; nothing of it is left behind then.
struct scribed_instance *scribed_create_file_logger(struct scribed_daemon *d, const char *prefix, int mode, int dest,
                                                    const char *name, uint64_t limit, int count, unsigned interval,
                                                    scribed_field_setup setup, void *arg);
struct scribed_instance *scribed_create_syslog_logger(struct scribed_daemon *d, const char *prefix, int mode,
                                                      const char *name, const char *server, int port,
                                                      const char *facility, const char *priority, unsigned interval,
                                                      scribed_field_setup setup, void *arg);
// By the daemon's configured destination. FACILITY and PRIORITY may be NULL (the
// configured names are used).
struct scribed_instance *scribed_create_logger(struct scribed_daemon *d, const char *prefix, int mode,
                                               const char *name, uint64_t limit, int count, unsigned interval,
                                               const char *facility, const char *priority,
                                               scribed_field_setup setup, void *arg);

// ---- Backend operations (backend.cpp) -------------------------------------------------

// The directory of a destination kind's log files.
const char *scribed_dest_dir(int dest);
// NAME made safe as one file name component (no '/', no "..", no control
// characters; never empty). Allocated, or NULL.
char *scribed_clean_name(const char *name);
// NAME made safe as a syslog tag (no blanks, no control characters). Allocated, or NULL.
char *scribed_clean_tag(const char *name);

int scribed_file_open(struct scribed_instance *inst, const char *name, uint64_t limit, int count);
int scribed_file_end_line(struct scribed_instance *inst);
// Move F to F.0 and older files one up, as the file count says.
int scribed_file_rotate(struct scribed_file_backend *f);

// Open the syslog backend towards SIN (already resolved).
int scribed_syslog_open(struct scribed_instance *inst, const char *name, const char *server,
                        const struct sockaddr_in *sin, const char *facility, const char *priority);
int scribed_syslog_begin_line(struct scribed_instance *inst);
int scribed_syslog_end_line(struct scribed_instance *inst);

// Generic line operations, dispatched by the instance's kind.
int scribed_begin_line(struct scribed_instance *inst);
int scribed_write_text(struct scribed_instance *inst, const char *text);
int scribed_write_timestamp(struct scribed_instance *inst, uint64_t stamp_ms);
int scribed_end_line(struct scribed_instance *inst);
int scribed_backend_close(struct scribed_instance *inst);

// Format STAMP_MS (local time) as "%Y-%b-%e %H:%M:%S" into BUF. The length, or 0.
size_t scribed_format_stamp(char *buf, size_t size, uint64_t stamp_ms);

// Resolve HOST (IPv4 name or address) to SIN with PORT, once per configuration:
// a second call for the same host gives the first answer. 0, or -1 (logged).
int scribed_resolve(struct scribed_daemon *d, const char *host, int port, struct sockaddr_in *sin);

// ---- Store link (link.cpp) -----------------------------------------------------------

struct scribed_msg {
    TAILQ_ENTRY(scribed_msg) link;
    size_t len;
    char data[];
};
TAILQ_HEAD(scribed_msg_list, scribed_msg);

int tallyd_link_init(struct scribed_daemon *d, int fd);
void tallyd_link_close(struct scribed_daemon *d);
int tallyd_link_send(struct scribed_daemon *d, int type, const char *pattern);
int tallyd_link_subscribe(struct scribed_daemon *d, const char *pattern);
int tallyd_link_unsubscribe(struct scribed_daemon *d, const char *pattern);
void tallyd_link_on_writable(evutil_socket_t fd, short what, void *arg);
void tallyd_link_on_readable(evutil_socket_t fd, short what, void *arg);
// Handle one body from the store (BODY[LEN] is 0; BODY may be changed). 0, or -1.
int tallyd_link_parse_message(struct scribed_daemon *d, char *body, size_t len);

// ---- Daemon ---------------------------------------------------------------------------

// What the daemon reads from the platform; production uses the real ones, tests
// their own. Paths NULL take the appliance's.
struct scribed_platform {
    const char *config_path;          // NULL: /etc/config/config.xml
    const char *mediaprep;            // NULL: SCRIBED_MEDIAPREP
    unsigned (*serial_count)(void);   // NULL: the support library's count
    uint64_t (*log_space)(void);      // NULL: size of the file system of /var/log/messages
};

struct scribed_daemon {
    struct event_base *base;
    int exit_status;        // set when the loop is broken because of a failure

    // store link
    int fd;
    struct scribed_msg_list out;
    size_t written;         // bytes of the head message already written
    struct tallyd_reader *reader;
    struct event *read_ev;
    struct event *write_ev;
    int write_armed;

    struct scribed_instance_list instances;

    // configuration held between reloads
    int dest;
    char *server;
    char *facility;
    char *priority;
    unsigned ports;
    uint64_t log_space;
    uint64_t local_filesize;   // read at every configuration, used by no logger
    uint64_t local_filecount;

    // name resolution of the current configuration
    char *resolved_host;
    int resolved_ok;
    struct sockaddr_in resolved;

    const struct scribed_timer_ops *timers;
    void *timer_ctx;
    struct scribed_platform platform;
};

// A daemon over the connected store socket FD on BASE. TIMERS NULL: libevent
// timers. PLATFORM NULL: the appliance's. NULL on failure (FD stays open).
struct scribed_daemon *scribed_daemon_create(struct event_base *base, int fd, const struct scribed_timer_ops *timers,
                                             void *timer_ctx, const struct scribed_platform *platform);
void scribed_daemon_destroy(struct scribed_daemon *d);
// Stop the loop with STATUS as the program's exit status.
void scribed_fail(struct scribed_daemon *d, int status);

// Connect a unix stream socket to PATH (close-on-exec); the descriptor, or -1.
int scribed_connect(const char *path);

// The whole program after log set-up: connect to SOCKET_PATH (or sleep
// RETRY_SLEEP seconds and give 255), configure, run the loop. The exit status.
int scribed_run(const char *socket_path, unsigned retry_sleep, const struct scribed_platform *platform);

// ---- Configuration (configure.cpp) -------------------------------------------------

struct xmldb;
// The destination kind of a configuration word; "none" for anything unknown.
int scribed_dest_from_word(const char *word);
// Size limit and file count for a logger of FAMILY ("serial", "enviro",
// "powersupplies", "ups", "rpc", "ar") towards DEST.
void scribed_family_sizes(int dest, const char *family, uint64_t log_space, unsigned ports, uint64_t *limit,
                          int *count);
// -1 only when the configuration tree cannot be opened.
int scribed_configure(struct scribed_daemon *d);
void scribed_configure_server(struct scribed_daemon *d, struct xmldb *db);
void scribed_configure_enviro(struct scribed_daemon *d, struct xmldb *db);
void scribed_configure_powersupplies(struct scribed_daemon *d, struct xmldb *db);
void scribed_configure_ups(struct scribed_daemon *d, struct xmldb *db);
void scribed_configure_rpc(struct scribed_daemon *d, struct xmldb *db);
void scribed_configure_autoresponse(struct scribed_daemon *d, struct xmldb *db);
void scribed_on_sighup(evutil_socket_t sig, short what, void *arg);
