// `config`: reads and changes the configuration tree, runs configurators,
// exports and imports the unit-config archive. Started as `pwveil` it veils
// passwords. Installed set-user-id root: privileged callers (root and members
// of the "admin" group) run as root, everybody else as themselves.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "unitarchive.h"
#include "commandline.h"
#include "common.h"
#include "portlib/log.h"

namespace tarnvale {

namespace {

// Fully become the real user: group ids first, then user ids, real, effective
// and saved alike. A process that cannot drop stops here.
void drop_privileges()
{
    gid_t gid = getgid();
    uid_t uid = getuid();
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
        print_error(std::string("Failed to drop privileges: ") + strerror(errno));
        _exit(1);
    }
}

bool raise_privileges()
{
    if (setuid(0) != 0 || setgid(0) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
        log_message(LOG_P_WARN, "Failed to raise privileges: %s", strerror(errno));
        return false;
    }
    return true;
}

bool in_member_list(const struct group *gr, const char *name)
{
    for (char **member = gr->gr_mem; member && *member; member++)
        if (strcmp(*member, name) == 0)
            return true;
    return false;
}

} // namespace

// A set-user-id run takes no behaviour from the caller's environment (shell
// start-up files, log4c settings, search paths): only a few harmless variables
// stay, and PATH is the system's.
void sanitize_environment()
{
    static const char *const kept[] = {"TERM", "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TZ"};
    std::vector<std::pair<std::string, std::string>> keep;
    for (const char *name : kept)
        if (const char *value = getenv(name))
            keep.emplace_back(name, value);
    clearenv();
    for (const auto &kv : keep)
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    // log4c reads its settings from here instead of the caller's files.
    setenv("LOG4C_RCPATH", "/etc/config", 1);
}

namespace {

// Descriptors 0-2 open, so that no file we open takes their place.
void ensure_standard_descriptors()
{
    for (int fd = 0; fd < 3; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
}

} // namespace

bool elevate_permissions()
{
    uid_t uid = getuid();
    struct passwd *pw = getpwuid(uid);
    if (pw == nullptr) {
        log_message(LOG_P_WARN, "Unable to retrieve user details");
        drop_privileges();
        return false;
    }
    std::string login = pw->pw_name;
    gid_t primary = pw->pw_gid;
    struct group *gr = getgrnam("admin");
    bool privileged;
    if (gr == nullptr) {
        log_message(LOG_P_WARN, "Unable to retrieve admin group");
        privileged = uid == 0;
    } else {
        privileged = uid == 0 || primary == gr->gr_gid || in_member_list(gr, login.c_str());
    }
    if (privileged) {
        log_message(LOG_P_TRACE, "%s:%d Elevating privs to root", __func__, __LINE__);
        if (raise_privileges())
            return true;
    } else {
        log_message(LOG_P_TRACE, "%s:%d Make sure our effective uids/gids are of the user", __func__, __LINE__);
    }
    drop_privileges();
    return false;
}

} // namespace tarnvale

int main(int argc, char **argv)
{
    using namespace tarnvale;
    ensure_standard_descriptors();
    signal(SIGCHLD, SIG_DFL);

    CommandLine commandLine;
    const char *program = argc > 0 && argv[0] ? argv[0] : "config";
    commandLine.program = program;
    // Started set-user-id: log4c and the shell must not read the caller's
    // files, so the environment is cleaned and log4c set up from "/".
    bool setuid_run = getuid() != geteuid() || getgid() != getegid();
    int cwd = -1;
    if (setuid_run) {
        sanitize_environment();
        cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (cwd < 0 || chdir("/") != 0) {
            fprintf(stderr, "Failed to open the working directory: %s\n", strerror(errno));
            return 1;
        }
    }
    log_setup(program, LOG_P_INFO, 0);
    if (cwd >= 0) {
        if (fchdir(cwd) != 0) {
            print_error(std::string("Failed to return to the working directory: ") + strerror(errno));
            return 1;
        }
        close(cwd);
    }
    log_message(LOG_P_TRACE, "%s:%d main(): starting ...\n", __func__, __LINE__);

    struct passwd *pw = getpwuid(getuid());
    if (pw == nullptr) {
        print_error("Could not look up user");
        return 1;
    }
    std::string login = std::string(pw->pw_name).substr(0, 256);
    bool privileged = elevate_permissions();

    const char *slash = strrchr(program, '/');
    if (strcmp(slash ? slash + 1 : program, "pwveil") == 0) {
        if (!privileged) {
            fprintf(stderr, "Only admin and root users can run this tool\n");
            return 1;
        }
        return pwveil_main(argc, argv);
    }

    commandLine.configPath = CONFIG_DEFAULT_PATH;
    int rc = commandLine.parseOptions(argc, argv);
    if (rc != 0)
        return rc < 0 ? 255 : rc;

    struct stat st;
    if (stat("/etc/config", &st) != 0 || !S_ISDIR(st.st_mode) || stat(commandLine.configPath.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        print_error("No such file: " + commandLine.configPath);
        return 1;
    }

    ArchiveOptions archive;
    archive.exportFile = commandLine.exportFile;
    archive.importFile = commandLine.importFile;
    archive.testImport = commandLine.testImport;
    archive.strictImport = commandLine.strictImport;
    archive.privileged = privileged;
    PasswordDescriptor password(commandLine.encryptionPassword);
    archive.passwordFd = password.fd();
    if (!commandLine.exportFile.empty()) {
        if (password.failed()) {
            print_error("Failed to save: " + commandLine.exportFile);
            return 1;
        }
        return config_export(archive);
    }
    if (!commandLine.importFile.empty())
        return config_import(archive);
    password.close();
    return commandLine.runTree(login, privileged);
}
