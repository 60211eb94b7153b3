// The two backends of a log instance: a local file rotated by size, and a remote
// syslog server over UDP with the local system log as fallback.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "portlib/log.h"
#include "scribed.h"

namespace {

// Syslog header values when a name is absent or unknown: daemon.info, as the
// port log writer uses.
const int DEFAULT_FACILITY = 3 << 3;
const int DEFAULT_PRIORITY = 6;

}  // namespace

// ---- Line buffer -------------------------------------------------------------------------

int scribed_line_append(struct scribed_line *line, const char *text, size_t len)
{
    // The extra byte is for the closing 0, which keeps the buffer usable as a C string after every
    // append. The text must not lie in the line's own buffer, because realloc may move it.
    if (line->len + len + 1 > line->cap) {
        // Capacity doubles from 128. A line of 100 bytes that gains 200 needs 301 and goes by 256
        // to 512.
        size_t cap = line->cap != 0 ? line->cap : 128;
        while (cap < line->len + len + 1)
            cap *= 2;
        // Held in a variable of its own: when realloc fails the old buffer is still valid and
        // still belongs to the line.
        char *buf = static_cast<char *>(realloc(line->buf, cap));
        if (buf == nullptr) {
            // The mark stays until the line is reset. A later, shorter append may succeed, and
            // without the mark the line would go out with a piece missing.
            line->failed = 1;
            return -1;
        }
        line->buf = buf;
        line->cap = cap;
    }
    memcpy(line->buf + line->len, text, len);
    line->len += len;
    line->buf[line->len] = '\0';
    return 0;
}

// Keeps the buffer and its capacity for the next line and drops just the content and the failure
// mark.
void scribed_line_reset(struct scribed_line *line)
{
    line->len = 0;
    line->failed = 0;
    if (line->buf != nullptr)
        line->buf[0] = '\0';
}

// Clears the whole struct, so the line can be filled again or freed a second time.
void scribed_line_free(struct scribed_line *line)
{
    free(line->buf);
    *line = {};
}

// ---- Names ------------------------------------------------------------------------------

const char *scribed_dest_dir(int dest)
{
    // The syslog destination has no directory of its own and falls to the local one, as do "none"
    // and unknown values.
    switch (dest) {
    case SCRIBED_DEST_USB:
        return "/var/log/usb";
    case SCRIBED_DEST_SD:
        return "/var/log/sd";
    case SCRIBED_DEST_CIFS:
        return "/var/log/cifs";
    case SCRIBED_DEST_NFS:
        return "/var/log/nfs";
    case SCRIBED_DEST_NVLOG:
        return "/var/nvlog";
    default:
        return SCRIBED_LOCAL_DIR;
    }
}

// Makes a single path component of a configured name. Slashes, control characters and every dot of
// a run of two or more become underscores: "../x" gives "___x", while "v1.2" stays. The caller
// frees the result, which is null when memory runs out.
char *scribed_clean_name(const char *name)
{
    std::string out;
    for (size_t i = 0; name[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // Looks at the neighbours in the input and not in the output, where the first dot of a
        // pair has already been replaced.
        bool dots = c == '.' && (name[i + 1] == '.' || (i > 0 && name[i - 1] == '.'));
        out += c == '/' || c < 0x20 || c == 0x7f || dots ? '_' : static_cast<char>(c);
    }
    if (out.empty())
        out = "_";
    return strdup(out.c_str());
}

// Here blanks are replaced too, because a blank ends the tag in the syslog header: "my port"
// becomes "my_port". Slashes and dots may stay, as the tag is no path. The caller frees the
// result.
char *scribed_clean_tag(const char *name)
{
    std::string out;
    for (const char *p = name; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        out += c <= 0x20 || c == 0x7f ? '_' : static_cast<char>(c);
    }
    if (out.empty())
        out = "_";
    return strdup(out.c_str());
}

// ---- File backend ---------------------------------------------------------------------------

static int file_reopen(struct scribed_file_backend *f, int truncate)
{
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    if (truncate)
        flags |= O_TRUNC;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
    // keeps it from waiting for a reader if the path is a FIFO.
    if (f->no_follow)
        flags |= O_NOFOLLOW | O_NONBLOCK;
    // The old descriptor is overwritten, so callers must have closed it or never had one.
    f->fd = open(f->path, flags, 0644);
    if (f->fd < 0) {
        log_message(LOG_P_ERROR, "Could not open log file %s: %s", f->path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(f->fd, &st) != 0) {
        log_message(LOG_P_ERROR, "Error stat'ing file %s: %s", f->path, strerror(errno));
        close(f->fd);
        f->fd = -1;
        return -1;
    }
    // Checked on the open descriptor and not on the path, so the file tested is the file written
    // to.
    if (f->no_follow && !S_ISREG(st.st_mode)) {
        log_message(LOG_P_ERROR, "Could not open log file %s: not a regular file", f->path);
        close(f->fd);
        f->fd = -1;
        return -1;
    }
    // Non-blocking mode was needed for the open alone; setting the flags without it turns it off.
    if (f->no_follow)
        fcntl(f->fd, F_SETFL, O_WRONLY | O_APPEND);
    // Lines from an earlier run count towards the size limit as well.
    f->size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int scribed_file_open(struct scribed_instance *inst, const char *name, uint64_t limit, int count)
{
    struct scribed_file_backend *f = &inst->file;
    char *clean = scribed_clean_name(name);
    std::string path;
    if (clean != nullptr)
        path = std::string(scribed_dest_dir(inst->dest)) + "/" + clean + ".log";
    free(clean);
    f->path = clean != nullptr ? strdup(path.c_str()) : nullptr;
    if (f->path == nullptr) {
        log_message(LOG_P_ERROR, "Could not allocate log file name");
        return -1;
    }
    f->limit = limit;
    f->count = count;
    // Mounted storage may hold what others planted there.
    f->no_follow = (inst->dest >= SCRIBED_DEST_USB && inst->dest <= SCRIBED_DEST_NFS) || inst->dest == SCRIBED_DEST_NVLOG;
    // Opened without truncation, so an existing log is continued. On failure the path goes too,
    // and the instance holds nothing of the file.
    if (file_reopen(f, 0) != 0) {
        free(f->path);
        f->path = nullptr;
        return -1;
    }
    return 0;
}

// The newest rotated file is ".0". With a count of 3, ".2" is removed, ".1" becomes ".2", ".0"
// becomes ".1" and the current file becomes ".0". Going from the highest number down keeps a
// rename from overwriting a file that has yet to move. The caller closes the descriptor first and
// reopens afterwards.
int scribed_file_rotate(struct scribed_file_backend *f)
{
    std::string base(f->path);
    for (int i = f->count - 1; i >= 0; i--) {
        std::string from = base + "." + std::to_string(i);
        if (i == f->count - 1) {
            // The results of this and of the renames are ignored, since until enough rotations
            // have happened some numbers do not exist yet.
            unlink(from.c_str());
        } else {
            std::string to = base + "." + std::to_string(i + 1);
            rename(from.c_str(), to.c_str());
        }
    }
    // ENOENT is accepted: if the current file has been removed there is nothing to keep. A count
    // of 0 renames nothing and leaves the emptying to the caller.
    if (f->count != 0 && rename(f->path, (base + ".0").c_str()) != 0 && errno != ENOENT) {
        log_message(LOG_P_ERROR, "Could not rotate log file %s: %s", f->path, strerror(errno));
        return -1;
    }
    return 0;
}

// Finishes the collected line and writes it with one call. Every way out resets the line, so a
// failed one is dropped and cannot run into the next.
int scribed_file_end_line(struct scribed_instance *inst)
{
    struct scribed_file_backend *f = &inst->file;
    struct scribed_line *line = &inst->line;
    if (scribed_line_append(line, "\n", 1) != 0 || line->failed) {
        log_message(LOG_P_ERROR, "Could not write log line: %s", strerror(ENOMEM));
        scribed_line_reset(line);
        return -1;
    }
    // An empty file takes even an over-long line: rotating it would only move an
    // empty file over the newest rotated one.
    if (f->size > 0 && f->size + line->len > f->limit) {
        // An open descriptor would follow the file to its new name, and lines would go on landing
        // in the rotated file.
        close(f->fd);
        f->fd = -1;
        scribed_file_rotate(f);
        // With no rotated files kept the file starts again empty. Should the
        // reopen fail, the next line tries again without a second rotation.
        f->size = 0;
        if (file_reopen(f, f->count == 0) != 0) {
            scribed_line_reset(line);
            return -1;
        }
        // The reopen took the size from the file. If the rename failed, that is still the old full
        // size and every line would rotate again; with 0 the next attempt comes after another
        // limit's worth of lines.
        f->size = 0;
    }
    // Reached with -1 when an earlier reopen failed, so each new line tries to get the file back.
    if (f->fd < 0 && file_reopen(f, 0) != 0) {
        scribed_line_reset(line);
        return -1;
    }
    ssize_t n = write(f->fd, line->buf, line->len);
    int err = errno;
    // Bytes of a short write are in the file too and count towards the limit.
    if (n > 0)
        f->size += static_cast<uint64_t>(n);
    int rc = 0;
    if (n < 0) {
        log_message(LOG_P_ERROR, "Could not write log line: %s", strerror(err));
        rc = -1;
    } else if (static_cast<size_t>(n) < line->len) {
        log_message(LOG_P_ERROR, "Could not write log line: %s", "short write");
        rc = -1;
    }
    scribed_line_reset(line);
    return rc;
}

// ---- Syslog backend ---------------------------------------------------------------------------

int scribed_resolve(struct scribed_daemon *d, const char *host, int port, struct sockaddr_in *sin)
{
    // A cache of one name. A failed lookup is remembered as well, so many loggers with the same
    // unreachable name cost one lookup and one message; scribed_configure clears the cache.
    if (d->resolved_host == nullptr || strcmp(d->resolved_host, host) != 0) {
        free(d->resolved_host);
        d->resolved_host = strdup(host);
        d->resolved_ok = 0;
        struct addrinfo hints = {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        struct addrinfo *res = nullptr;
        // An empty name is treated as unknown without asking the resolver, so the message below
        // still fits.
        int rc = host[0] != '\0' ? getaddrinfo(host, nullptr, &hints, &res) : EAI_NONAME;
        if (rc == 0 && res != nullptr && res->ai_addrlen >= sizeof(struct sockaddr_in)) {
            memcpy(&d->resolved, res->ai_addr, sizeof d->resolved);
            d->resolved_ok = 1;
        } else {
            log_message(LOG_P_ERROR, "could not get IP address of %s: %s", host,
                        rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        }
        if (res != nullptr)
            freeaddrinfo(res);
    }
    if (!d->resolved_ok)
        return -1;
    *sin = d->resolved;
    // Set in the caller's copy alone, so the cached address can serve other ports.
    sin->sin_port = htons(static_cast<uint16_t>(port));
    return 0;
}

// Relies on the lookup returning a negative value for an unknown name; 0 is a valid result and is
// kept.
static int lookup_or_default(const char *name, int (*lookup)(const char *), int fallback)
{
    int v = name != nullptr ? lookup(name) : -1;
    return v >= 0 ? v : fallback;
}

int scribed_syslog_open(struct scribed_instance *inst, const char *name, const char *server,
                        const struct sockaddr_in *sin, const char *facility, const char *priority)
{
    struct scribed_syslog_backend *s = &inst->syslog;
    s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s->fd < 0) {
        log_message(LOG_P_ERROR, "socket(AF_INET, SOCK_DGRAM) failed: %s", strerror(errno));
        return -1;
    }
    // On a datagram socket this sends nothing. It fixes the peer, so lines can go out with send,
    // and lets a later send report that the server refused an earlier one.
    if (connect(s->fd, reinterpret_cast<const struct sockaddr *>(sin), sizeof *sin) != 0) {
        log_message(LOG_P_ERROR, "connect failed: %s", strerror(errno));
        close(s->fd);
        s->fd = -1;
        return -1;
    }
    s->server = strdup(server);
    s->tag = scribed_clean_tag(name);
    if (s->server == nullptr || s->tag == nullptr) {
        free(s->server);
        free(s->tag);
        close(s->fd);
        *s = {};
        // Clearing the struct left 0 here, which is a valid descriptor; scribed_backend_close
        // would then close one that is not its own.
        s->fd = -1;
        return -1;
    }
    s->facility = lookup_or_default(facility, syslog_facility_from_name, DEFAULT_FACILITY);
    s->priority = lookup_or_default(priority, syslog_priority_from_name, DEFAULT_PRIORITY);
    return 0;
}

int scribed_syslog_begin_line(struct scribed_instance *inst)
{
    struct scribed_syslog_backend *s = &inst->syslog;
    char host[256];
    // The facility is already shifted, so a plain OR joins the two: 24 | 6 gives "<30>". With host
    // and tag the line then starts "<30>host tag ".
    std::string head = "<" + std::to_string(static_cast<unsigned>(s->facility | s->priority)) + ">";
    if (gethostname(host, sizeof host) == 0) {
        // A name that was cut to fit may come back without its closing 0.
        host[sizeof host - 1] = '\0';
        head += host;
        head += ' ';
    }
    head += s->tag;
    head += ' ';
    scribed_line_reset(&inst->line);
    return scribed_line_append(&inst->line, head.data(), head.size());
}

// Sends the line as one datagram. It counts as delivered even when it went to the local system
// log, so the return value tells of lost memory but not of a missing server.
int scribed_syslog_end_line(struct scribed_instance *inst)
{
    struct scribed_line *line = &inst->line;
    if (scribed_line_append(line, "\n", 1) != 0 || line->failed) {
        log_message(LOG_P_ERROR, "Could not write log line");
        scribed_line_reset(line);
        return -1;
    }
    ssize_t n = send(inst->syslog.fd, line->buf, line->len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) {
        // The server is not there: keep the line in the local system log. It
        // goes as data, never as a format.
        line->buf[line->len - 1] = '\0';
        // The newline has just been cut off. The line keeps its own "<30>host tag " header as
        // ordinary text.
        syslog(LOG_ERR, "%s", line->buf);
    }
    scribed_line_reset(line);
    return 0;
}

// ---- Generic line operations -------------------------------------------------------------------

int scribed_begin_line(struct scribed_instance *inst)
{
    if (inst->dest == SCRIBED_DEST_SYSLOG)
        return scribed_syslog_begin_line(inst);
    scribed_line_reset(&inst->line);
    return 0;
}

int scribed_write_text(struct scribed_instance *inst, const char *text)
{
    return scribed_line_append(&inst->line, text, strlen(text));
}

// Prints local time and drops the milliseconds. %e pads the day with a blank, so day 5 appears as
// " 5". Returns 0, with the buffer not to be used, when the time cannot be converted or does not
// fit.
size_t scribed_format_stamp(char *buf, size_t size, uint64_t stamp_ms)
{
    time_t secs = static_cast<time_t>(stamp_ms / 1000);
    struct tm tm;
    if (localtime_r(&secs, &tm) == nullptr)
        return 0;
    return strftime(buf, size, "%Y-%b-%e %H:%M:%S", &tm);
}

int scribed_write_timestamp(struct scribed_instance *inst, uint64_t stamp_ms)
{
    char buf[64];
    // One byte is held back for the blank added below. The length is passed on, so the missing
    // closing 0 does no harm; if formatting fails the line gets the blank alone.
    size_t n = scribed_format_stamp(buf, sizeof buf - 1, stamp_ms);
    buf[n++] = ' ';
    return scribed_line_append(&inst->line, buf, n);
}

int scribed_end_line(struct scribed_instance *inst)
{
    if (inst->dest == SCRIBED_DEST_SYSLOG)
        return scribed_syslog_end_line(inst);
    return scribed_file_end_line(inst);
}

// Releases both backends whichever was in use, which requires an unused descriptor to be -1. A
// failed close is reported but does not stop the rest, and a line not yet ended is discarded.
int scribed_backend_close(struct scribed_instance *inst)
{
    int rc = 0;
    if (inst->file.fd >= 0 && close(inst->file.fd) != 0)
        rc = -1;
    inst->file.fd = -1;
    free(inst->file.path);
    inst->file.path = nullptr;
    if (inst->syslog.fd >= 0 && close(inst->syslog.fd) != 0)
        rc = -1;
    inst->syslog.fd = -1;
    free(inst->syslog.server);
    free(inst->syslog.tag);
    inst->syslog.server = inst->syslog.tag = nullptr;
    scribed_line_free(&inst->line);
    return rc;
}
