// Which loggers exist and where their lines go, from the configuration tree.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/statvfs.h>

#include <string>

#include "portlib/log.h"
#include "scribed.h"
#include "tarnvale.h"

namespace {

// The position of a word is the destination value that scribed_dest_from_word returns, so the
// order must match the SCRIBED_DEST constants.
const char *const DEST_WORDS[] = {"none", "usb", "sd", "cifs", "nfs", "syslog", "nvlog"};

// These lists end in a null pointer because the spec that carries them has no member for their
// length.
const char *const ENVIRO_FIELDS[] = {"enviro.temp", "enviro.humid", nullptr};
const char *const PS_FIELDS[] = {"status.input.voltage", "status.output.current", "status.temp", nullptr};
const char *const UPS_FIELDS[] = {"status.input.voltage", "status.battery.charge", "status.output.load",
                                  "status.output.frequency", "status.status", "status.battery.temp", nullptr};
const char *const RPC_FIELDS[] = {"status.temp", "status.load", nullptr};
// The %d takes the outlet number, which rpc_element puts in the last member of the spec.
const char *const OUTLET_FIELDS[] = {"outlet%d.status", "outlet%d.load", nullptr};
const char *const AR_FIELDS[] = {"log", nullptr};
const char *const AR_PREFIX = "config.autoresponse.log";

// Bytes per file. With 5 rotated files and the current one, a local log stays near 6 * 2048 =
// 12288 bytes; on mounted storage it is 5 files of 1 MiB.
const uint64_t LOCAL_LIMIT = 2048;
const uint64_t MOUNTED_LIMIT = 1048576;
const int MOUNTED_COUNT = 4;
const int LOCAL_COUNT = 5;

// FORMAT printed with S and then N ("rpc-%s-outlet-%d"); no length bound.
std::string fmt(const char *format, const char *s, int n = 0)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    // The first call measures and the second writes. A format without %d ignores the surplus
    // number, so one helper serves both kinds of name.
    int len = snprintf(nullptr, 0, format, s, n);
    if (len < 0)
        return std::string();
    // One byte more for the closing 0 that snprintf writes; the resize below takes it off again.
    std::string out(static_cast<size_t>(len) + 1, '\0');
    snprintf(&out[0], out.size(), format, s, n);
#pragma GCC diagnostic pop
    out.resize(static_cast<size_t>(len));
    return out;
}

// The size of the whole file system, not what is free, so the result does not shrink as logs grow.
// 0 means it could not be read, and scribed_configure then uses the default.
uint64_t measure_log_space()
{
    struct statvfs st;
    if (statvfs(SCRIBED_SPACE_PROBE, &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.f_frsize) * static_cast<uint64_t>(st.f_blocks);
}

// One logger of the first four families: created unless an instance with its
// prefix exists, with a local backup when the lines go to a syslog server.
void ensure_logger(struct scribed_daemon *d, const std::string &prefix, const std::string &name, unsigned interval,
                   const struct scribed_field_spec &spec, const char *family)
{
    uint64_t limit;
    int count;
    scribed_family_sizes(d->dest, family, d->log_space, d->ports, &limit, &count);
    // The spec is a local variable of the caller, so the setup function must be finished with it
    // when the create call returns.
    void *arg = const_cast<struct scribed_field_spec *>(&spec);
    if (scribed_create_logger(d, prefix.c_str(), SCRIBED_MODE_INTERVAL, name.c_str(), limit, count, interval, nullptr,
                              nullptr, scribed_setup_fields, arg) == nullptr)
        log_message(LOG_P_ERROR, "Could not create logger for prefix %s", prefix.c_str());
    if (d->dest != SCRIBED_DEST_SYSLOG)
        return;
    // The backup is a local file, so its sizes are worked out for the local destination and not
    // for syslog. It is attempted even if the syslog logger could not be created.
    scribed_family_sizes(SCRIBED_DEST_NONE, family, d->log_space, d->ports, &limit, &count);
    if (scribed_create_file_logger(d, prefix.c_str(), SCRIBED_MODE_INTERVAL, SCRIBED_DEST_NONE, name.c_str(), limit,
                                   count, interval, scribed_setup_fields, arg) == nullptr)
        log_message(LOG_P_ERROR, "Could not create backup local logger for prefix %s", prefix.c_str());
}

// A logger that should exist when ENABLED: kept when there, created when not;
// freed (with every instance of its prefix) when disabled.
void keep_logger(struct scribed_daemon *d, int enabled, const std::string &prefix, const std::string &name,
                 unsigned interval, const struct scribed_field_spec &spec, const char *family)
{
    if (!enabled) {
        // The -1 stands for any destination, so a local backup goes together with its syslog
        // logger.
        scribed_instance_free_matching(d, prefix.c_str(), SCRIBED_MODE_INTERVAL, -1);
        return;
    }
    // An instance that is found keeps its old name, interval and sizes. This matters when the
    // preparation program fails in scribed_configure_server, because the old instances are then
    // still there.
    if (scribed_instance_find(d, prefix.c_str(), SCRIBED_MODE_INTERVAL) == nullptr)
        ensure_logger(d, prefix, name, interval, spec, family);
}

// An interval in minutes as seconds; absurd values stop at the largest.
unsigned minutes(xmldb *db, const std::string &el, const char *key)
{
    // The bound is tested before multiplying, so the product cannot wrap. 5 gives 300 seconds;
    // with a 32-bit unsigned, anything above 71582788 minutes gives 4294967280.
    size_t m = xmldb_getsize(db, el.c_str(), key);
    return m > UINT_MAX / 60 ? UINT_MAX / 60 * 60 : static_cast<unsigned>(m * 60);
}

void enviro_element(struct scribed_daemon *d, xmldb *db, const std::string &el, const std::string &prefix,
                    const char *name_format)
{
    // Both conditions count, so a port whose device is changed to another type loses its logger
    // even with the log switch still on.
    int enabled = strcmp(xmldb_getstring(db, el.c_str(), "device.type"), "enviro") == 0 &&
                  xmldb_getbool(db, el.c_str(), "enviro.log.enabled");
    struct scribed_field_spec spec = {nullptr, ENVIRO_FIELDS, 0};
    keep_logger(d, enabled, prefix, fmt(name_format, xmldb_getstring(db, el.c_str(), "enviro.name")),
                minutes(db, el, "enviro.log.interval"), spec, "enviro");
}

// Elements are numbered from 1 to the list's total. The prefix gets a closing ".", which keeps
// monitor1 from matching the entries of monitor10.
void ups_list(struct scribed_daemon *d, xmldb *db, const char *list, const char *item, const char *name_format)
{
    size_t total = xmldb_getsize(db, list, "total");
    for (size_t n = 1; n <= total; n++) {
        std::string el = std::string(list) + "." + item + std::to_string(n);
        struct scribed_field_spec spec = {nullptr, UPS_FIELDS, 0};
        keep_logger(d, xmldb_getbool(db, el.c_str(), "log.enabled"), el + ".",
                    fmt(name_format, xmldb_getstring(db, el.c_str(), "name")), minutes(db, el, "log.interval"), spec,
                    "ups");
    }
}

// One power controller at element EL: its own logger and one per outlet, all on
// the prefix of its power element.
void rpc_element(struct scribed_daemon *d, xmldb *db, const std::string &el)
{
    std::string power = el + ".power";
    std::string prefix = power + ".";
    int enabled = strcmp(xmldb_getstring(db, el.c_str(), "device.type"), "rpc") == 0 &&
                  xmldb_getbool(db, power.c_str(), "log.enabled");
    if (!enabled) {
        scribed_instance_free_matching(d, prefix.c_str(), SCRIBED_MODE_INTERVAL, d->dest);
        return;
    }
    // The controller and its outlets share one prefix, so a single instance found here stands for
    // the whole group, and the group is left as it is.
    if (scribed_instance_find(d, prefix.c_str(), SCRIBED_MODE_INTERVAL) != nullptr)
        return;
    unsigned interval = minutes(db, power, "log.interval");
    struct scribed_field_spec spec = {xmldb_getstring(db, power.c_str(), "outlets"), RPC_FIELDS, 0};
    ensure_logger(d, prefix, fmt("rpc-%s", el.c_str()), interval, spec, "rpc");
    // The same key as in the spec above, now read as a number; 0 or less creates no outlet
    // loggers.
    int outlets = xmldb_getint(db, power.c_str(), "outlets");
    for (int i = 1; i <= outlets; i++) {
        struct scribed_field_spec ospec = {nullptr, OUTLET_FIELDS, i};
        // Calls ensure_logger directly, because keep_logger would find the controller's own
        // instance under the shared prefix and skip every outlet. Outlet 3 of the first port is
        // named "rpc-config.ports.port1-outlet-3".
        ensure_logger(d, prefix, fmt("rpc-%s-outlet-%d", el.c_str(), i), interval, ospec, "rpc");
    }
}

}  // namespace

// The match is exact and case counts. A null or unknown word gives the local destination, so a
// mistyped type still logs somewhere.
int scribed_dest_from_word(const char *word)
{
    for (int k = 0; k < static_cast<int>(sizeof DEST_WORDS / sizeof DEST_WORDS[0]); k++) {
        if (word != nullptr && strcmp(word, DEST_WORDS[k]) == 0)
            return k;
    }
    return SCRIBED_DEST_NONE;
}

void scribed_family_sizes(int dest, const char *family, uint64_t log_space, unsigned ports, uint64_t *limit,
                          int *count)
{
    // Depends on USB to NFS being consecutive values with SD and CIFS between them; nvlog comes
    // after syslog and so needs its own test. Syslog takes the local sizes.
    if ((dest >= SCRIBED_DEST_USB && dest <= SCRIBED_DEST_NFS) || dest == SCRIBED_DEST_NVLOG) {
        *limit = MOUNTED_LIMIT;
        *count = MOUNTED_COUNT;
        return;
    }
    *limit = LOCAL_LIMIT;
    *count = LOCAL_COUNT;
    // These two families can have a logger on every port, so their file count shrinks as ports are
    // added. Other families keep the fixed local sizes.
    if (strcmp(family, "serial") == 0 || strcmp(family, "enviro") == 0) {
        // Half the log space shared by the ports, in files of the size limit; a
        // port count of 0 counts as one port.
        uint64_t share = static_cast<uint64_t>(static_cast<double>(log_space) * 0.5 / (ports > 0 ? ports : 1));
        // The number of files that fit the share; the current file takes one of them and the rest
        // are rotated ones. With 1048576 bytes and 48 ports the share is 10922, which holds 5
        // files, so the count is 4. With 8 ports 32 would fit and the count stops at 5.
        uint64_t a = share / LOCAL_LIMIT;
        *count = a < 6 ? static_cast<int>(a) - 1 : LOCAL_COUNT;
    }
}

// Switches the daemon to the configured destination. The preparation program runs before anything
// is changed, so when it fails the old destination, server and instances all stay, and the caller
// carries on with them.
void scribed_configure_server(struct scribed_daemon *d, xmldb *db)
{
    const char *el = "config.eventlog.server";
    int dest = scribed_dest_from_word(xmldb_getstring(db, el, "type"));
    const char *address = xmldb_getstring(db, el, "address");
    const char *facility = xmldb_getstring(db, el, "logfacility");
    const char *priority = xmldb_getstring(db, el, "logpriority");

    const char *prep = d->platform.mediaprep != nullptr ? d->platform.mediaprep : SCRIBED_MEDIAPREP;
    char *argv[] = {const_cast<char *>(prep), nullptr};
    int rc = tarnvale_proc_exec(prep, argv);
    if (rc != 0) {
        // A negative result is explained by errno; any other is printed as it came.
        log_message(LOG_P_ERROR, "Failed to run %s: %d: %d", prep, rc < 0 ? -1 : 0, rc < 0 ? errno : rc);
        return;
    }
    // From here on the families find no old instance, so they build theirs anew for the
    // destination set next.
    scribed_instance_free_all(d);
    d->dest = dest;
    // Copied because these strings come from the tree, which scribed_configure closes when it is
    // done.
    char *copies[3] = {strdup(address), strdup(facility), strdup(priority)};
    free(d->server);
    free(d->facility);
    free(d->priority);
    d->server = copies[0];
    // An empty name, or one that could not be copied, stands for the default.
    d->facility = copies[1] != nullptr && copies[1][0] != '\0' ? copies[1] : nullptr;
    d->priority = copies[2] != nullptr && copies[2][0] != '\0' ? copies[2] : nullptr;
    // An empty copy is owned by no field now and must be freed here; for one that failed, freeing
    // null does nothing.
    if (d->facility == nullptr)
        free(copies[1]);
    if (d->priority == nullptr)
        free(copies[2]);
}

void scribed_configure_enviro(struct scribed_daemon *d, xmldb *db)
{
    // Ports are numbered from 1, and their sensor sits below the port in "enviro", which the
    // prefix names.
    for (unsigned n = 1; n <= d->ports; n++) {
        std::string el = "config.ports.port" + std::to_string(n);
        enviro_element(d, db, el, el + ".enviro", "enviro-%s");
    }
    // Internal sensors have no total to read. The first element without a device type ends the
    // search, so the numbering must have no gaps.
    for (unsigned n = 1;; n++) {
        std::string el = "config.internals.internal" + std::to_string(n);
        if (xmldb_getstring(db, el.c_str(), "device.type")[0] == '\0')
            break;
        // The "." keeps internal1 from taking internal10's entries.
        enviro_element(d, db, el, el + ".", "intenviro-%s");
    }
}

// Power supplies have no switch and no interval in the tree: they are always logged, every 60
// seconds, in the unit that minutes returns elsewhere.
void scribed_configure_powersupplies(struct scribed_daemon *d, xmldb *db)
{
    size_t total = xmldb_getsize(db, "config.powersupplies.sensors", "total");
    for (size_t n = 1; n <= total; n++) {
        std::string el = "config.powersupplies.sensors.sensor" + std::to_string(n);
        struct scribed_field_spec spec = {nullptr, PS_FIELDS, 0};
        keep_logger(d, 1, el + ".", fmt("ps-%s", xmldb_getstring(db, el.c_str(), "name")), 60, spec,
                    "powersupplies");
    }
}

// Both lists have the same layout and fields. The different name formats keep a monitored and a
// remote unit of the same name in separate files.
void scribed_configure_ups(struct scribed_daemon *d, xmldb *db)
{
    ups_list(d, db, "config.ups.monitors", "monitor", "monitorups-%s");
    ups_list(d, db, "config.ups.remotes", "remote", "remoteups-%s");
}

void scribed_configure_rpc(struct scribed_daemon *d, xmldb *db)
{
    for (unsigned n = 1; n <= d->ports; n++)
        rpc_element(d, db, "config.ports.port" + std::to_string(n));
    // Hosts can be controllers as well as ports, but their number comes from the tree and not from
    // the hardware.
    size_t total = xmldb_getsize(db, "config.kov.hosts", "total");
    for (size_t n = 1; n <= total; n++)
        rpc_element(d, db, "config.kov.hosts.host" + std::to_string(n));
}

// The one logger here in immediate mode, so its interval is 0. It goes straight to
// scribed_create_logger and gets no local backup when the destination is syslog.
void scribed_configure_autoresponse(struct scribed_daemon *d, xmldb *db)
{
    if (!xmldb_getbool(db, "config.autoresponse", "logging.enabled")) {
        scribed_instance_free_matching(d, AR_PREFIX, SCRIBED_MODE_IMMEDIATE, -1);
        return;
    }
    if (scribed_instance_find(d, AR_PREFIX, SCRIBED_MODE_IMMEDIATE) != nullptr)
        return;
    uint64_t limit;
    int count;
    scribed_family_sizes(d->dest, "ar", d->log_space, d->ports, &limit, &count);
    struct scribed_field_spec spec = {nullptr, AR_FIELDS, 0};
    if (scribed_create_logger(d, AR_PREFIX, SCRIBED_MODE_IMMEDIATE, "autoresponse", limit, count, 0, nullptr, nullptr,
                              scribed_setup_fields, &spec) == nullptr)
        log_message(LOG_P_ERROR, "Could not create logger for prefix %s", AR_PREFIX);
}

// Reads the whole configuration and can be called again for a new one. The order matters: port
// count and log space feed the size calculation, and the server step sets the destination and
// clears old instances before any family creates its own. -1 means the tree could not be opened
// and nothing was changed; a logger that fails later is just logged.
int scribed_configure(struct scribed_daemon *d)
{
    xmldb *db = xmldb_open(d->platform.config_path);
    if (db == nullptr) {
        log_message(LOG_P_ERROR, "Error opening XMLDB");
        return -1;
    }
    // A function set in the platform struct takes the place of the system's own count, and
    // likewise for the log space below.
    d->ports = d->platform.serial_count != nullptr ? d->platform.serial_count() : tarnvale_serial_count();
    d->log_space = d->platform.log_space != nullptr ? d->platform.log_space() : measure_log_space();
    if (d->log_space == 0)
        d->log_space = SCRIBED_DEFAULT_SPACE;
    // A new configuration resolves the server's name afresh, once.
    free(d->resolved_host);
    d->resolved_host = nullptr;
    d->resolved_ok = 0;

    scribed_configure_server(d, db);

    // The local size keys are read but no logger takes its sizes from them.
    const char *type = xmldb_getstring(db, "config.eventlog.server", "type");
    // An empty type and "none" in any case both read the "config.eventlog.local" section; "usb"
    // reads "config.eventlog.usb".
    std::string section = std::string("config.eventlog.") + (type[0] == '\0' || strcasecmp(type, "none") == 0 ? "local" : type);
    d->local_filesize = xmldb_getsize(db, section.c_str(), "filesize");
    d->local_filecount = xmldb_getsize(db, section.c_str(), "filecount");
    // A count of 0 is taken as not set.
    if (d->local_filecount == 0)
        d->local_filecount = 10000;

    scribed_configure_enviro(d, db);
    scribed_configure_powersupplies(d, db);
    scribed_configure_ups(d, db);
    scribed_configure_rpc(d, db);
    scribed_configure_autoresponse(d, db);
    // Strings read from the tree are not used after this; what the daemon keeps of the server
    // settings was copied.
    xmldb_close(db);
    return 0;
}
