// The configurator registry, dependency expansion, and the platform's
// configurator that runs an executable of the configuration directory.
#include "confstore.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "tarnvale/proc.h"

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

// The result mixes two sources: errno values from stat, the spawn or the wait, and the program's
// own exit status. An exit status of 2 therefore reads the same as ENOENT to the caller.
int ExecConfigurator::run()
{
    struct stat st;
    // Only a missing path counts as nothing to do. Other failures, such as a directory that may
    // not be searched, are reported.
    if (stat(path_.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    char *argv[] = {const_cast<char *>(path_.c_str()), nullptr};
    struct tarnvale_proc_spec spec = {};
    spec.path = path_.c_str();
    spec.argv = argv;
    spec.flags = TARNVALE_PROC_NULL_STDIN;
    pid_t pid = tarnvale_proc_spawn(&spec);
    if (pid < 0)
        return errno;
    int status = 0;
    pid_t r;
    // A signal handled in this process can interrupt the wait while the child is still running;
    // repeating it collects the child and its real status.
    do
        r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return errno;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Without WUNTRACED, waitpid reports only children that have ended, so one that did not exit
    // was ended by a signal.
    return EINTR;
}

// Dependencies are held as names and looked up only on expansion, so an entry may name one that is
// registered further down.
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

// A null pointer is ignored. Replacing an entry destroys the old configurator, so pointers that
// find() gave for that name become invalid.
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
    // This drops the platform's entries too. The shared registry does not get them back, because
    // its constructor runs only once.
    entries_.clear();
}

// The registry keeps ownership; the pointer is good until the entry is replaced, removed or
// cleared.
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
    // Marking a name before following its dependencies ends the recursion even when two
    // configurators name each other.
    if (!seen.insert(name).second)
        return;
    // Added before the lookup, so an unregistered name still appears in the result. For
    // qnvpn_tunnel the list becomes qnvpn_tunnel, restart-services.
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

// The set is updated along with the list, so repeats within the added names are dropped too: {a,
// b} merged with {b, c, c} gives {a, b, c}. Names already in the list keep their places.
void ConfigQueue::merge(std::vector<std::string> &into, const std::vector<std::string> &more)
{
    std::set<std::string> present(into.begin(), into.end());
    for (const std::string &name : more)
        if (present.insert(name).second)
            into.push_back(name);
}

} // namespace tarnvale
