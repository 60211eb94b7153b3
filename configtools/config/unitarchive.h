// Export and import of the unit-config archive: the whole of /etc/config as
// a tar stream behind a three-field header, optionally gzip-compressed and
// encrypted with `openssl enc` behind a second header.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnvale {

#define IMPORT_LOCK_PATH "/var/lock/LCK..config-import.lck"
#define CONFIG_DIRECTORY "/etc/config"
#define VERSION_FILE "/etc/version"

struct ArchiveOptions {
    std::string exportFile;  // "-": standard output
    std::string importFile;  // "-": standard input
    bool testImport = false; // validate and report, change nothing
    bool strictImport = false;
    bool privileged = false;
    int passwordFd = -1;     // openssl reads the password here ("-pass fd:N")
};

// The descriptor that carries the archive password to openssl: "pass:TEXT"
// puts TEXT in an unnamed 0600 file, "fd:N" names a descriptor the caller
// opened, "" means none.
class PasswordDescriptor {
public:
    explicit PasswordDescriptor(const std::string &argument);
    ~PasswordDescriptor() { close(); }
    PasswordDescriptor(const PasswordDescriptor &) = delete;
    PasswordDescriptor &operator=(const PasswordDescriptor &) = delete;
    int fd() const { return fd_; }
    // A "pass:" password that could not be stored.
    bool failed() const { return failed_; }
    void close();

private:
    FILE *stream_ = nullptr;
    int fd_ = -1;
    bool failed_ = false;
};

// Exit statuses of the archive operations.
enum {
    STATUS_OK = 0,
    STATUS_FAILED = 1,
    STATUS_BAD_HEADER = 2,
    STATUS_OTHER_MAJOR = 3,
    STATUS_NEEDS_PASSWORD = 4,
    STATUS_UNDECRYPTABLE = 6,
    STATUS_OTHER_VENDOR = 7,
    STATUS_OTHER_PRODUCT = 8,
};

int config_export(const ArchiveOptions &options);
int config_import(const ArchiveOptions &options);

// The import lock: PATH created exclusively, holding the importer's pid as
// decimal text, and flock()ed for as long as the import runs. A lock whose
// holder is gone (no flock, and its pid not a live `config`) is taken over.
class ImportLock {
public:
    ImportLock() = default;
    ~ImportLock();
    ImportLock(const ImportLock &) = delete;
    ImportLock &operator=(const ImportLock &) = delete;
    bool acquire(const std::string &path);
    // Remove the lock file when it still holds our pid. False on failure.
    bool release();

private:
    std::string path_;
    int fd_ = -1;
};

// The major version (text before the first '.') of the running system: the
// third field of the first line of VERSION_FILE; "" when unknown.
std::string system_major_version(const char *path = VERSION_FILE);

// True when NAME (a tar member name) may be restored: the folder etc/config or
// something below it, with no empty, "." or ".." components.
bool archive_member_allowed(const std::string &name);

} // namespace tarnvale
