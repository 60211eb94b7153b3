// Export and import of the unit-config archive.
//
// An import works in a private folder made with mkdtemp: the archive body is
// saved there, every member is checked, tar extracts it there, the new
// config.xml is parsed, and only then are the new files copied over
// /etc/config and the files the archive does not hold removed.
#include "unitarchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "common.h"
#include "confstore.h"
#include "header.h"
#include "portlib/log.h"
#include "tarnvale/xmldb.h"

namespace tarnvale {

// Turns a "pass:" or "fd:" argument into a descriptor number. The openssl commands name just this
// number, so the password itself does not show up in a command line. With other text, the empty
// one included, the members keep their declared values.
PasswordDescriptor::PasswordDescriptor(const std::string &argument)
{
    if (argument.compare(0, 5, "pass:") == 0) {
        stream_ = utilities::tempFileWithContents(argument.substr(5));
        if (stream_ == nullptr) {
            failed_ = true;
            return;
        }
        fd_ = fileno(stream_);
        // Only the openssl children get it, by name in their keep list.
        fcntl(fd_, F_SETFD, FD_CLOEXEC);
    } else if (argument.compare(0, 3, "fd:") == 0) {
        // The number belongs to the caller: stream_ is not set here, so close() forgets the
        // descriptor without closing it.
        fd_ = atoi(argument.c_str() + 3);
    }
}

// fclose also closes fd_, which is why fd_ gets no close of its own. A second call finds a null
// stream and changes nothing.
void PasswordDescriptor::close()
{
    if (stream_ != nullptr)
        fclose(stream_);
    stream_ = nullptr;
    fd_ = -1;
}

namespace {

// Taken once at start-up. Besides the log lines, write_pid stores it in the import lock and
// ImportLock::release compares the file against it.
const int PID = static_cast<int>(getpid());

// stat follows links, so a symbolic link to a directory counts as one too.
bool is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// 64-bit sizes of a file system: total (fragment size times blocks) and free
// (block size times free blocks).
bool fs_sizes(const char *path, unsigned long long &size, unsigned long long &free)
{
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0)
        return false;
    // Widened before the multiplication: 4096 times 2097152 blocks is 8 GiB, which 32-bit fields
    // could not hold.
    size = static_cast<unsigned long long>(vfs.f_frsize) * vfs.f_blocks;
    free = static_cast<unsigned long long>(vfs.f_bsize) * vfs.f_bfree;
    return true;
}

// SIZE is in bytes and enters the command as plain digits, so it needs no quoting.
int resize_tmpfs(unsigned long long size)
{
    std::string command = "mount -t tmpfs -o remount,size=" + std::to_string(size) + " tmpfs /var";
    log_message(LOG_P_DEBUG, "PID: %d resizing tmpfs: %s", PID, command.c_str());
    if (shell_run(command) != 0) {
        log_message(LOG_P_WARN, "Remount failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

// Callback for nftw. An entry that is already gone counts as removed; any other failure returns
// -1, which ends the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

// The private work folder, removed with everything in it when done.
class WorkFolder {
public:
    // path_ is set just on success, so that remove() has nothing to delete after a failed mkdtemp.
    bool create()
    {
        char name[] = "/tmp/config-import.XXXXXX";
        if (mkdtemp(name) == nullptr)
            return false;
        path_ = name;
        return true;
    }
    ~WorkFolder() { remove(); }
    // Import::run calls this before the object ends, to free the space early; the emptied path_
    // then makes the destructor's call do nothing.
    void remove()
    {
        // FTW_DEPTH visits the contents before their folder, because remove() cannot delete a
        // folder that is not empty. FTW_PHYS keeps the walk from following a link out of the work
        // folder. The 16 limits how many directories are held open at once.
        if (!path_.empty())
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        path_.clear();
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// nftw hands no user pointer to its callback, so the target vector travels through this variable.
// list_tree sets it for the length of one walk; two walks at the same time would mix their
// results.
std::vector<std::string> *walk_paths;
int collect_path(const char *path, const struct stat *, int, struct FTW *)
{
    walk_paths->push_back(path);
    return 0;
}

// Every path under DIR (DIR first, parents before children), not following links.
bool list_tree(const char *dir, std::vector<std::string> &paths)
{
    walk_paths = &paths;
    int rc = nftw(dir, collect_path, 16, FTW_PHYS);
    walk_paths = nullptr;
    // After a failure PATHS still holds what was collected up to then.
    return rc == 0;
}

// Copy FD to the end of input into the new file PATH.
bool save_stream(int fd, const std::string &path)
{
    // O_EXCL refuses a file or link that already exists under this name, and mode 0600 keeps the
    // contents to the owner.
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0)
        return false;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // write() may take less than it is offered. If 40000 of 65536 bytes go out, the next round
        // starts at offset 40000 and offers the other 25536.
        for (ssize_t done = 0; done < n && ok;) {
            ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            // A write of 0 bytes counts as a failure too; otherwise this loop could turn forever.
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
        if (!ok)
            break;
    }
    // close() stands first so that it runs even after an error, and its own failure makes the
    // result false as well.
    return close(out) == 0 && ok;
}

// Check every member of the tar file PATH; the member paths (with a leading
// "/" and no trailing one) go to NAMES. 0, or an exit status after a message.
int check_members(const std::string &path, std::set<std::string> &names)
{
    // Reads the headers and skips the data, writing nothing to disk. One refused member fails the
    // whole import before tar is started.
    struct archive *a = archive_read_new();
    if (a == nullptr) {
        print_error("Failed to extract archive");
        return STATUS_FAILED;
    }
    // No decompression filter is enabled, so the body has to be a plain tar file.
    archive_read_support_format_tar(a);
    int status = STATUS_OK;
    if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
        print_error("Failed to extract archive");
        status = STATUS_FAILED;
    }
    struct archive_entry *entry;
    while (status == STATUS_OK) {
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF)
            break;
        // ARCHIVE_WARN still delivers a usable entry, so the member goes on to the checks below.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            print_error(std::string("Failed to extract archive: ") + archive_error_string(a));
            status = STATUS_FAILED;
            break;
        }
        // A missing name becomes the empty string, which archive_member_allowed refuses.
        const char *raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        mode_t type = archive_entry_filetype(entry);
        // Just regular files and folders pass, since a link could lead tar or the later copy out
        // of the configuration folder. Hard links need their own test because the entry's type
        // alone does not tell them from regular files.
        if (!archive_member_allowed(name) || archive_entry_hardlink(entry) != nullptr ||
            (type != AE_IFREG && type != AE_IFDIR)) {
            print_error("Refusing archive member: '" + name + "'");
            status = STATUS_FAILED;
            break;
        }
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        // The member and the folders it implies.
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            names.insert("/" + name.substr(0, slash));
        // The member "etc/config/a/b" adds /etc, /etc/config and /etc/config/a in the loop and
        // /etc/config/a/b here. Without the implied folders, an archive that lists just files
        // would make apply() put their folders on the removal list.
        names.insert("/" + name);
        if (archive_read_data_skip(a) != ARCHIVE_OK) {
            print_error(std::string("Failed to extract archive: ") + archive_error_string(a));
            status = STATUS_FAILED;
        }
    }
    archive_read_free(a);
    return status;
}

// Vendor, product and version tests; 0 or the status, after its message.
int check_header(const unitconfig_header &h, bool strict)
{
    // An empty field was missing or too long, and is refused with or without STRICT. STRICT
    // decides only whether another vendor or product is an error or a warning; another major
    // version is refused either way.
    if (h.vendor[0] == '\0') {
        print_error("Failed to read vendor");
        return STATUS_BAD_HEADER;
    }
    if (strcmp(h.vendor, UNITCONFIG_VENDOR) != 0) {
        if (strict) {
            print_error("Importing config from a different vendor");
            return STATUS_OTHER_VENDOR;
        }
        log_message(LOG_P_WARN, "Importing config from a different vendor");
    }
    if (h.product[0] == '\0') {
        print_error("Failed to read product");
        return STATUS_BAD_HEADER;
    }
    if (strcmp(h.product, UNITCONFIG_PRODUCT) != 0) {
        if (strict) {
            print_error("Importing config from a different product");
            return STATUS_OTHER_PRODUCT;
        }
        log_message(LOG_P_WARN, "Importing config from a different product");
    }
    if (h.version[0] == '\0') {
        print_error("Failed to read version number");
        return STATUS_BAD_HEADER;
    }
    std::string system = system_major_version();
    std::string version = h.version;
    // "5.5.1" is cut to "5"; without a dot find() gives npos and the whole text is compared. When
    // the system's own version is unknown (empty), the test is left out.
    if (!system.empty() && version.substr(0, version.find('.')) != system) {
        print_error("Importing config from a different major version");
        return STATUS_OTHER_MAJOR;
    }
    return STATUS_OK;
}

// Everything of an import after the lock is taken.
class Import {
public:
    // Only a reference is kept, so OPTIONS must outlive this object.
    explicit Import(const ArchiveOptions &options) : options_(options) {}
    ~Import()
    {
        // The input is closed before the wait. A decryption pipeline that still has output would
        // otherwise block on the full pipe, and this process would wait for it without end.
        closeInput();
        if (decrypt_ > 0)
            shell_wait(decrypt_);
    }
    int run();

private:
    int openInput();
    int readHeaders();
    int makeRoom();
    void giveRoomBack();
    int extract();
    int apply();
    void closeInput()
    {
        // Descriptor 0 is the standard input taken for "-"; it is forgotten but stays open.
        if (input_ > 0)
            ::close(input_);
        input_ = -1;
    }

    const ArchiveOptions &options_;
    int input_ = -1;
    // The shell running the decryption; above 0 only while it still has to be waited for.
    pid_t decrypt_ = -1;
    bool encrypted_ = false;
    WorkFolder work_;
    // Size of /tmp before any change. Together with target_ it tells giveRoomBack whether a larger
    // size was asked for; both are still 0 when makeRoom fails at its first measurement.
    unsigned long long tmpSize_ = 0;
    unsigned long long target_ = 0;
    // Filled by extract() through check_members; apply() removes existing files that are not in
    // it.
    std::set<std::string> newFiles_;
};

int Import::openInput()
{
    log_message(LOG_P_DEBUG, "pid: %d loading config: %s", PID, options_.importFile.c_str());
    // The archive may come through a pipe this way, so the code reads the input strictly forwards
    // and never seeks.
    if (options_.importFile == "-") {
        input_ = 0;
        return STATUS_OK;
    }
    input_ = open(options_.importFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (input_ < 0) {
        print_error("Failed to open \"" + options_.importFile + "\":" + strerror(errno));
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

// Reads the clear header. For an encrypted archive it then puts the output of the decryption
// pipeline in the place of input_ and reads a second header from there. On success input_ stands
// at the first byte of the tar body in both cases.
int Import::readHeaders()
{
    unitconfig_header header;
    unitconfig_read_header(unitconfig_fd_byte, &input_, &header);
    log_message(LOG_P_DEBUG, "pid: %d checking encryption", PID);
    encrypted_ = strcmp(header.vendor, UNITCONFIG_VENDOR) == 0 && strcmp(header.product, UNITCONFIG_ENCRYPTED) == 0;
    if (encrypted_) {
        if (options_.passwordFd < 0) {
            print_error("File needs decryption password");
            return STATUS_NEEDS_PASSWORD;
        }
        // The header was read byte by byte, so openssl inherits the descriptor exactly at the
        // first encrypted byte. Both descriptors go into the keep list because the command refers
        // to them by number.
        std::string command = "openssl enc -d -AES-256-CBC -md sha1 -pass fd:" + std::to_string(options_.passwordFd) +
                              " <&" + std::to_string(input_) + " | gzip -d -c 2>/dev/null";
        int out = -1;
        decrypt_ = shell_start(command, {options_.passwordFd, input_}, &out);
        if (decrypt_ < 0) {
            print_error(std::string("Failed to start decryption: ") + strerror(errno));
            return STATUS_FAILED;
        }
        // The child has its own copy of the descriptor; from here on input_ is the pipe with the
        // decrypted data.
        closeInput();
        input_ = out;
        // The pipe's read end was made non-blocking for event loops; read it plainly.
        fcntl(input_, F_SETFL, fcntl(input_, F_GETFL) & ~O_NONBLOCK);
        unitconfig_read_header(unitconfig_fd_byte, &input_, &header);
    }
    log_message(LOG_P_DEBUG, "pid: %d checking version", PID);
    int status = check_header(header, options_.strictImport);
    // A wrong password normally leaves the second header empty or garbled. The statuses of
    // check_header would mislead here, so each is replaced by STATUS_UNDECRYPTABLE.
    if (status != STATUS_OK && encrypted_) {
        print_error("Failed to decrypt backup file");
        status = STATUS_UNDECRYPTABLE;
    }
    return status;
}

// Works out the size needed from the full size of the configuration file system, not from the part
// in use. tmpSize_ and target_ are kept for giveRoomBack.
int Import::makeRoom()
{
    log_message(LOG_P_DEBUG, "pid: %d growing tmp fs", PID);
    unsigned long long configSize, configFree, tmpFree;
    if (!fs_sizes(CONFIG_DIRECTORY, configSize, configFree)) {
        log_message(LOG_P_DEBUG, "Couldn't stat configfs: %s", strerror(errno));
        print_error("Failed to resize: /tmp");
        return STATUS_FAILED;
    }
    if (!fs_sizes("/tmp", tmpSize_, tmpFree)) {
        log_message(LOG_P_DEBUG, "Couldn't stat tmpfs: %s", strerror(errno));
        print_error("Failed to resize: /tmp");
        return STATUS_FAILED;
    }
    // Room for the saved archive body and for what it extracts to.
    unsigned long long needed = 2 * configSize;
    target_ = tmpSize_;
    if (tmpFree < needed) {
        // The space in use plus the space needed. With a size of 100 MB, 30 MB free and 100 MB
        // needed this gives 170 MB: 70 in use and 100 free. Subtracting last keeps the unsigned
        // sum from wrapping.
        target_ = needed + tmpSize_ - tmpFree;
        if (resize_tmpfs(target_) != 0) {
            log_message(LOG_P_DEBUG, "Remount failed: %s", strerror(errno));
            print_error("Failed to resize: /tmp");
            return STATUS_FAILED;
        }
    }
    return STATUS_OK;
}

// Undoes makeRoom, and returns at once when that had found enough free space. A failure here is
// logged and does not change the status of the import.
void Import::giveRoomBack()
{
    if (target_ <= tmpSize_)
        return;
    unsigned long long size, free;
    if (!fs_sizes("/tmp", size, free)) {
        log_message(LOG_P_DEBUG, "Couldn't stat tmpfs: %s", strerror(errno));
        return;
    }
    unsigned long long used = size - free;
    // The old size is restored just when the present contents fit into it: with an old size of 100
    // MB and 120 MB in use, the larger size stays.
    if (used >= tmpSize_) {
        log_message(LOG_P_WARN, "Not remounting: wanted %llu used %llu", tmpSize_, used);
        return;
    }
    resize_tmpfs(tmpSize_);
}

// The body is saved to a file first because it is read twice, by check_members and by tar, and a
// pipe cannot be rewound.
int Import::extract()
{
    std::string body = work_.path() + "/body.tar";
    if (!save_stream(input_, body)) {
        print_error("Failed to extract archive");
        return STATUS_FAILED;
    }
    closeInput();
    if (decrypt_ > 0) {
        // Waited for after the input has been read to its end, so the pipeline is not stuck on a
        // full pipe. Its status matters even if data arrived: decryption can fail at the very end,
        // after most of the output was written.
        int status = shell_wait(decrypt_);
        // Cleared so that the destructor does not wait for the same pid again.
        decrypt_ = -1;
        if (status != 0) {
            print_error("Failed to decrypt backup file");
            return STATUS_UNDECRYPTABLE;
        }
    }
    int status = check_members(body, newFiles_);
    if (status != STATUS_OK)
        return status;
    // With -C the members land below the work folder, as in its etc/config, and p keeps the
    // permissions stored in the archive.
    std::string command = "tar xpf " + shell_quote(body) + " -C " + shell_quote(work_.path());
    log_message(LOG_P_DEBUG, "pid: %d extracting: %s", PID, command.c_str());
    if (shell_run(command) != 0) {
        print_error("Failed to extract archive");
        return STATUS_FAILED;
    }
    // No longer needed once extracted; its space is freed before the copy starts.
    unlink(body.c_str());
    return STATUS_OK;
}

// Everything up to the return for testImport just reads the existing configuration. The first
// change to it is the cp command, so each test that can refuse an archive has to stand before
// that.
int Import::apply()
{
    if (newFiles_.count(CONFIG_DIRECTORY "/config.xml") == 0) {
        print_error("No config.xml file found");
        return STATUS_FAILED;
    }
    xmldb *db = xmldb_create();
    if (db == nullptr) {
        print_error("Failed to create XML parser");
        return STATUS_FAILED;
    }
    std::string xml = work_.path() + CONFIG_DIRECTORY "/config.xml";
    // Loaded just to learn whether the file parses; the database is closed at once and its
    // contents are not used.
    int loaded = xmldb_load(db, xml.c_str());
    xmldb_close(db);
    if (loaded != 0) {
        print_error("Failed to parse config.xml");
        return STATUS_FAILED;
    }

    log_message(LOG_P_DEBUG, "pid: %d listing files: %s", PID, CONFIG_DIRECTORY);
    std::vector<std::string> old;
    // Not fatal: the import goes on with the paths collected so far, and what was not listed is
    // not removed.
    if (!list_tree(CONFIG_DIRECTORY, old))
        print_error("Failed to find any existing configuration files");
    std::reverse(old.begin(), old.end()); // entries inside a folder before the folder
    // Existing paths that the archive does not hold. If the folder has a and b and the archive has
    // a, just b is listed. The configuration folder itself is left out.
    std::vector<std::string> removals;
    for (const std::string &path : old)
        if (path != CONFIG_DIRECTORY && newFiles_.count(path) == 0)
            removals.push_back(path);

    // A test import prints the "R" lines for the files that would go, then stops before anything
    // is changed.
    if (options_.testImport) {
        for (const std::string &path : removals)
            printf("R %s\n", path.c_str());
        fflush(stdout);
        return STATUS_OK;
    }

    // Writers of config.xml wait while the tree is replaced.
    int dir = open(CONFIG_DIRECTORY, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The lock lasts until dir is closed below, after the last removal.
    if (dir >= 0)
        flock(dir, LOCK_EX);
    // The "/." makes cp copy the folder's contents, hidden names included, into the existing
    // folder instead of creating a second one inside it. -a keeps modes, owners and times; -f
    // replaces a file that cannot be opened for writing.
    std::string command = "cp -af " + shell_quote(work_.path() + CONFIG_DIRECTORY "/.") + " " CONFIG_DIRECTORY "/";
    log_message(LOG_P_DEBUG, "PID: %d Copying newer files: %s", PID, command.c_str());
    int status = STATUS_OK;
    if (shell_run(command) != 0) {
        print_error("Failed to copy backed up config");
        status = STATUS_FAILED;
    } else {
        // Reached only after a complete copy, so a failed one does not cost any old file as well.
        for (const std::string &path : removals) {
            printf("R %s\n", path.c_str());
            log_message(LOG_P_DEBUG, "Removing: '%s'\n", path.c_str());
            // A path that cannot be removed is reported, but the import still counts as done.
            if (remove(path.c_str()) != 0)
                print_error("Failed to remove '" + path + "': " + strerror(errno));
        }
        fflush(stdout);
    }
    if (dir >= 0)
        ::close(dir);
    return status;
}

// Each step runs only if the one before it returned STATUS_OK. Once the work folder exists there
// is no early return, so the clean-up at the end runs whatever the steps gave.
int Import::run()
{
    int status = openInput();
    if (status == STATUS_OK)
        status = readHeaders();
    if (status != STATUS_OK)
        return status;
    log_message(LOG_P_DEBUG, "pid: %d is dir: %s", PID, "/tmp");
    if (!is_directory("/tmp")) {
        print_error("No temporary directory: /tmp");
        return STATUS_FAILED;
    }
    if (!work_.create()) {
        print_error(std::string("Failed to create a work folder in /tmp: ") + strerror(errno));
        return STATUS_FAILED;
    }
    status = makeRoom();
    if (status == STATUS_OK)
        status = extract();
    if (status == STATUS_OK)
        status = apply();
    log_message(LOG_P_DEBUG, "PID: %d Removing unneeded files: %s", PID, work_.path().c_str());
    // Must come before giveRoomBack, which measures the space in use and would count the extracted
    // files.
    work_.remove();
    giveRoomBack();
    if (status == STATUS_OK)
        log_message(LOG_P_DEBUG, "PID: %d Finished loading config", PID);
    else
        log_message(LOG_P_DEBUG, "PID: %d Finished, invalid config", PID);
    return status;
}

} // namespace

// Accepts the configuration folder and what lies below it: "/etc/config/a/" passes, while
// "etc/passwd", "etc/config/../passwd" and the empty name do not.
bool archive_member_allowed(const std::string &name)
{
    std::string n = name;
    while (!n.empty() && n.front() == '/')
        n.erase(0, 1); // tar restores absolute names below its folder
    while (!n.empty() && n.back() == '/')
        n.pop_back();
    // The 11 characters include the final slash; without it "etc/config2/x" would pass as well.
    if (n != "etc/config" && n.compare(0, 11, "etc/config/") != 0)
        return false;
    // Whole parts are compared, so a name such as "a..b" is fine. A ".." is refused even where it
    // would stay inside the folder.
    for (const std::string &part : utilities::split(n, "/"))
        if (part == "." || part == "..")
            return false;
    // With a double slash inside, the name stored by check_members would not equal the path that
    // nftw reports for the same file.
    return n.find("//") == std::string::npos;
}

// Takes the third word of the first line up to its first dot: "a b 5.5.1" gives "5". An unreadable
// file or fewer than three words give the empty string, which makes check_header leave out its
// version test.
std::string system_major_version(const char *path)
{
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line))
        return "";
    std::vector<std::string> fields = utilities::split(line, " \t\r\n");
    if (fields.size() < 3)
        return "";
    return fields[2].substr(0, fields[2].find('.'));
}

// Closing drops the flock but leaves the file with its pid. That is the same state a killed
// importer leaves, and acquire() can take it over once this process has ended.
ImportLock::~ImportLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

// The pid written in a lock file, or 0 when it holds no valid one.
long lock_pid(int fd)
{
    // One byte more than is read, so the text is NUL-terminated for strtol.
    char text[32] = {0};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    long pid = strtol(text, &end, 10);
    // "123" and "123\n" give 123; "12x", "-5" and text without digits give 0.
    return pid > 0 && (*end == '\0' || *end == '\n') ? pid : 0;
}

// A live process that is an importer (a reused pid is not).
bool importer_alive(long pid)
{
    // Signal 0 just tests whether the process exists. Failing with EPERM means that it does, so
    // ESRCH alone counts as gone.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name))
        return true; // alive, and nothing tells us otherwise
    return name == "config";
}

// Truncating comes first: "99\n" written over "12345\n" would otherwise leave "45\n" behind it.
bool write_pid(int fd)
{
    std::string text = std::to_string(PID) + "\n";
    return ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
           fsync(fd) == 0;
}

} // namespace

// Two things make up the lock: the file with the owner's pid, and a flock that lasts as long as
// fd_ is open. The kernel drops the flock when its owner dies but the file stays, so the pid in it
// decides whether the lock can be taken over.
bool ImportLock::acquire(const std::string &path)
{
    path_ = path;
    // Only the cases where the file vanished or changed under us try again; the limit keeps a busy
    // lock from holding the caller here forever.
    for (int attempt = 0; attempt < 5; attempt++) {
        // O_EXCL lets just one of several starting importers create the file.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (!write_pid(fd) || flock(fd, LOCK_EX) != 0) {
                ::close(fd);
                // A lock without a complete pid or flock is taken away again, since later imports
                // would stop at it.
                unlink(path.c_str());
                break;
            }
            fd_ = fd;
            return true;
        }
        if (errno != EEXIST)
            break;
        fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                continue; // released meanwhile
            break;
        }
        // A running importer holds the flock.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            break;
        }
        // Between open and flock the path may have been deleted and created anew, and our flock
        // would then be on a file nobody else can find. Equal inode and device numbers show that
        // it is still the same file.
        struct stat held, named;
        if (fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            continue; // removed or replaced while we looked
        }
        // No flock: a dead importer's lock, or one being created right now
        // (its pid is alive then, or not written yet).
        long pid = lock_pid(fd);
        // The flock is already held here, so two processes cannot both take over the same file.
        // The file stays in place and just its pid is replaced.
        if (pid != 0 && !importer_alive(pid) && write_pid(fd)) {
            log_message(LOG_P_WARN, "Taking over import lock %s left by process %ld", path.c_str(), pid);
            fd_ = fd;
            return true;
        }
        ::close(fd);
        break;
    }
    log_message(LOG_P_DEBUG, "Failed to create lock file: %s", path.c_str());
    return false;
}

// Returns false when no lock is held or the file could not be removed. A file that holds some
// other text than our pid is left in place. Once a lock was held, fd_ is closed whatever happened
// to the file.
bool ImportLock::release()
{
    if (fd_ < 0)
        return false;
    bool ok = true;
    int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log_message(LOG_P_ERROR, "No such lock file: %s", path_.c_str());
        ok = false;
    } else {
        long pid = lock_pid(fd);
        char line[32] = {0};
        if (pread(fd, line, sizeof line - 1, 0) > 0) {
            line[strcspn(line, "\n")] = '\0';
            log_message(LOG_P_DEBUG, "Read: %s got: %s", path_.c_str(), line);
            if (pid != PID) {
                log_message(LOG_P_ERROR, "Failed to remove lock: %s, pid is %ld not %ld", path_.c_str(),
                            static_cast<long>(PID), pid);
                ok = false;
            }
        }
        ::close(fd);
        // The file goes while fd_ still holds the flock, so a process that opened it meanwhile
        // cannot lock it before it is gone.
        if (ok && unlink(path_.c_str()) != 0) {
            log_message(LOG_P_ERROR, "Failed to remove lock file: %s: %s", path_.c_str(), strerror(errno));
            ok = false;
        }
    }
    ::close(fd_);
    fd_ = -1;
    return ok;
}

// Builds one shell pipeline that writes a header and a tar of the configuration. With a password,
// all of that, its header included, is compressed and encrypted behind a second, clear header;
// Import::readHeaders takes the layers off in the reverse order.
int config_export(const ArchiveOptions &options)
{
    const std::string &name = options.exportFile;
    if (!is_directory(CONFIG_DIRECTORY)) {
        print_error("No config path: " CONFIG_DIRECTORY);
        return STATUS_FAILED;
    }
    if (name.find('\'') != std::string::npos) {
        print_error("Path contains ' character: " + name);
        return STATUS_FAILED;
    }
    struct stat st;
    if (name != "-" && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        print_error("File already exists: " + name);
        return STATUS_FAILED;
    }
    // The shell's printf receives \0 and writes the NUL bytes that end the header fields.
    std::string command = "(printf '%s\\0%s\\0%s\\0' " UNITCONFIG_VENDOR " " UNITCONFIG_PRODUCT " " UNITCONFIG_VERSION
                          "; tar c " CONFIG_DIRECTORY " 2> /dev/null)";
    std::vector<int> keep;
    if (options.passwordFd >= 0) {
        // The outer header names UNITCONFIG_ENCRYPTED as its product and has an empty version; the
        // real product and version are in the encrypted part.
        command += " | gzip -c 2>/dev/null | (printf '%s\\0%s\\0\\0' " UNITCONFIG_VENDOR " " UNITCONFIG_ENCRYPTED
                   "; openssl enc -AES-256-CBC -md sha1 -pass fd:" +
                   std::to_string(options.passwordFd) + ")";
        keep.push_back(options.passwordFd);
    }
    std::string temp;
    int fd = -1;
    if (name != "-") {
        // The temporary file lies beside the target, so the rename stays within one file system
        // and the final name never shows a half-written archive. mkostemp changes the X
        // characters, hence the writable copy.
        std::vector<char> templ(name.begin(), name.end());
        for (char c : std::string(".XXXXXX"))
            templ.push_back(c);
        templ.push_back('\0');
        fd = mkostemp(templ.data(), O_CLOEXEC);
        if (fd <= 0) {
            print_error("Failed to save: " + name);
            return STATUS_FAILED;
        }
        temp = templ.data();
        // The pipeline writes through the open descriptor, never by name.
        command += " >&" + std::to_string(fd);
        // The descriptor is close-on-exec, so the shell gets it just by being in this list.
        keep.push_back(fd);
    }
    int status = shell_run(command, keep);
    // For "-" the archive went straight to standard output, and there is no file to sync or
    // rename.
    if (fd < 0) {
        if (status != 0) {
            print_error("Failed to save: " + name);
            return STATUS_FAILED;
        }
        return STATUS_OK;
    }
    // Synced before the rename, so that the final name does not point to data that has not reached
    // the disk.
    bool written = status == 0 && fsync(fd) == 0;
    // close() stands first so that it runs even when written is already false.
    written = ::close(fd) == 0 && written;
    if (!written) {
        if (unlink(temp.c_str()) != 0)
            print_error("Failed to remove temporary file: " + temp);
        else
            print_error("Failed to save: " + name);
        return STATUS_FAILED;
    }
    if (rename(temp.c_str(), name.c_str()) != 0) {
        print_error("Failed to save: " + name);
        unlink(temp.c_str());
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

// Takes the lock around the whole import, so that two imports cannot replace the configuration at
// the same time.
int config_import(const ArchiveOptions &options)
{
    if (!options.privileged) {
        print_error("Only admin users or root can import a configuration");
        return STATUS_FAILED;
    }
    ImportLock lock;
    if (!lock.acquire(IMPORT_LOCK_PATH)) {
        log_message(LOG_P_ERROR, "Import failed, could not aquire lock: %s", IMPORT_LOCK_PATH);
        fprintf(stderr, "Import failed, could not aquire lock: %s\n", IMPORT_LOCK_PATH);
        return STATUS_FAILED;
    }
    int status;
    {
        // The block ends this object before the lock is released: its destructor waits for a
        // decryption still running and clears the work folder while other imports are kept out.
        Import import(options);
        status = import.run();
    }
    // A failed release is just logged; the caller gets the status of the import itself.
    if (!lock.release())
        log_message(LOG_P_ERROR, "Failed to remove import lock: %s", IMPORT_LOCK_PATH);
    return status;
}

} // namespace tarnvale
