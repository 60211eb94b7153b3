// The parsed command line of `config`, which is also the configuration
// manager's listener while configurators run.
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>

#include "confstore.h"

namespace tarnvale {

#define CONFIG_DEFAULT_PATH "/etc/config/config.xml"

// One list operation, with the list settings current when it was parsed.
struct ListOperation {
    enum Kind { GET = 0, GET_BY_VALUE = 1, DELETE = 2, DELETE_BY_VALUE = 3, ADD = 4, INSERT = 5 };
    int kind;
    std::string base;
    std::string prefix;
    std::string key;
    std::string value;
};

class CommandLine : public ConfigManagerListener {
public:
    CommandLine() = default;
    ~CommandLine() override = default;
    void configuratorStarted(const std::string &name) override;
    void configuratorFinished(const std::string &name, const ConfiguratorResult &result) override;

    // Fill the members from the options. 0 to go on, 1 after an option error
    // (already reported), -1 for nothing to do or an unknown option.
    int parseOptions(int argc, char **argv);
    void printUsage();
    // Gets, sets, deletes, list operations, configurators and kov: the exit status.
    int runTree(const std::string &login, bool privileged);

    std::map<std::string, std::string> sets;
    std::list<std::string> gets;
    std::list<std::string> deletes;
    std::list<ListOperation> listOperations;
    std::list<std::string> runNames;
    std::string encryptionPassword;
    std::string exportFile;
    std::string importFile;
    bool testImport = false;
    bool strictImport = false;
    std::string configPath = CONFIG_DEFAULT_PATH;
    bool runAll = false;
    bool kov = false;
    std::string separator = ".";

    // Ids whose values came from -P or -E: never logged in the clear.
    std::set<std::string> secretIds;
    // The invocation name, for the usage.
    std::string program = "config";
};

// Raise the ids of a privileged caller (root, or a member of the "admin" group)
// to root, or drop them fully to the caller's own; true for a privileged caller.
bool elevate_permissions();

// The password veiling personality; the exit status.
int pwveil_main(int argc, char **argv);

} // namespace tarnvale
