// The configurator registry, dependency expansion, and the platform's
// configurator that runs an executable of the configuration directory.
#include "confstore.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "portlib/log.h"

namespace tarnvale {

Configurator::Configurator(const std::string &name, const std::vector<std::string> &dependencies)
    : name_(name), dependencies_(dependencies)
{
}

ExecConfigurator::ExecConfigurator(const std::string &name, const std::vector<std::string> &dependencies,
                                   const std::string &directory)
    : Configurator(name, dependencies), path_(directory + "/" + name)
{
}

namespace {

// Close every descriptor from FIRST up in a freshly forked child.
void close_from(unsigned first)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0U, 0U) == 0)
        return;
#endif
    struct rlimit limit;
    long max = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(limit.rlim_cur)
                   : 65536;
    for (long fd = first; fd < max; fd++)
        close(static_cast<int>(fd));
}

// Child side: clean signal state, umask 022, /dev/null input, descriptors 0-2
// only (plus the close-on-exec error pipe on 3), then exec. A failed exec
// reports its errno on the pipe.
[[noreturn]] void exec_child(const std::string &path, int report)
{
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        signal(sig, SIG_DFL);
    umask(022);
    if (report < 3)
        report = fcntl(report, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_RDONLY);
    if (null > 0) {
        dup2(null, 0);
        close(null);
    }
    if (report != 3) {
        dup2(report, 3);
        fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    close_from(4);
    const char *argv[] = {path.c_str(), nullptr};
    execv(path.c_str(), const_cast<char *const *>(argv));
    int error = errno;
    (void)!write(3, &error, sizeof error);
    _exit(127);
}

} // namespace

int ExecConfigurator::run()
{
    struct stat st;
    if (stat(path_.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        return error;
    }
    if (pid == 0)
        exec_child(path_, report[1]);
    close(report[1]);
    int exec_error = 0;
    ssize_t n;
    do
        n = read(report[0], &exec_error, sizeof exec_error);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n != static_cast<ssize_t>(sizeof exec_error))
        exec_error = 0;
    int status = 0;
    pid_t r;
    do
        r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return errno;
    if (exec_error != 0)
        return exec_error;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return EINTR;
}

ConfiguratorRegistry::ConfiguratorRegistry()
{
    add(std::make_unique<ExecConfigurator>(CONFIGURATOR_ANY_UP, std::vector<std::string>{CONFIGURATOR_DEFAULT_GATEWAY}));
    add(std::make_unique<ExecConfigurator>(CONFIGURATOR_ANY6_UP, std::vector<std::string>{CONFIGURATOR_DEFAULT_GATEWAY}));
    add(std::make_unique<ExecConfigurator>(CONFIGURATOR_RESTART_ON_CHANGE, std::vector<std::string>{}));
    add(std::make_unique<ExecConfigurator>(CONFIGURATOR_DEFAULT_GATEWAY, std::vector<std::string>{}));
    add(std::make_unique<ExecConfigurator>(CONFIGURATOR_RESTART_SERVICES, std::vector<std::string>{}));
    add(std::make_unique<ExecConfigurator>(CONFIGURATOR_SERIAL, std::vector<std::string>{}));
    add(std::make_unique<ExecConfigurator>(CONFIGURATOR_QNVPN_TUNNEL, std::vector<std::string>{CONFIGURATOR_RESTART_SERVICES}));
}

ConfiguratorRegistry &ConfiguratorRegistry::instance()
{
    static ConfiguratorRegistry registry;
    return registry;
}

void ConfiguratorRegistry::add(std::unique_ptr<Configurator> configurator)
{
    if (configurator) {
        std::string name = configurator->getName();
        entries_[name] = std::move(configurator);
    }
}

void ConfiguratorRegistry::remove(const std::string &name)
{
    entries_.erase(name);
}

void ConfiguratorRegistry::clear()
{
    entries_.clear();
}

Configurator *ConfiguratorRegistry::find(const std::string &name) const
{
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second.get();
}

std::vector<std::string> ConfiguratorRegistry::names() const
{
    std::vector<std::string> names;
    for (const auto &entry : entries_)
        names.push_back(entry.first);
    return names;
}

namespace {
void expand_into(const std::string &name, std::vector<std::string> &out, std::set<std::string> &seen)
{
    if (!seen.insert(name).second)
        return;
    out.push_back(name);
    const Configurator *configurator = ConfiguratorRegistry::instance().find(name);
    if (configurator != nullptr)
        for (const std::string &dependency : configurator->getDependencies())
            expand_into(dependency, out, seen);
}
} // namespace

std::vector<std::string> ConfigQueue::expand(const std::string &name)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    expand_into(name, out, seen);
    return out;
}

void ConfigQueue::merge(std::vector<std::string> &into, const std::vector<std::string> &more)
{
    std::set<std::string> present(into.begin(), into.end());
    for (const std::string &name : more)
        if (present.insert(name).second)
            into.push_back(name);
}

} // namespace tarnvale
