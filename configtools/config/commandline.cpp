// Option parsing, usage and the tree operations of `config`.
#include "commandline.h"

#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>

#include "common.h"
#include "portlib/log.h"
#include "tarnvale/password.h"

namespace tarnvale {

namespace {

// Codes for long options with no short letter. They begin above the range of a char so they cannot
// meet a letter in the switch of parseOptions. From OPT_LIST_GET on, the order must match the
// kinds table there, which is indexed by the distance from OPT_LIST_GET.
enum {
    OPT_LIST_BASE = 0x1001,
    OPT_LIST_ITEM_PREFIX,
    OPT_LIST_ITEM_KEY,
    OPT_LIST_GET,
    OPT_LIST_GET_BY_VALUE,
    OPT_LIST_DEL,
    OPT_LIST_DEL_BY_VALUE,
    OPT_LIST_ADD,
    OPT_LIST_INSERT,
};

// The null flag pointers make getopt_long return the last column, so a long option and its short
// letter reach the same case. An option changed here needs the same change in the short option
// string of parseOptions. The row of zeros ends the table.
const struct option LONG_OPTIONS[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"trace", no_argument, nullptr, 'T'},
    {"help", no_argument, nullptr, 'h'},
    {"run-all", no_argument, nullptr, 'a'},
    {"kov", no_argument, nullptr, 'x'},
    {"path", required_argument, nullptr, 'p'},
    {"run", required_argument, nullptr, 'r'},
    {"set", required_argument, nullptr, 's'},
    {"get", required_argument, nullptr, 'g'},
    {"del", required_argument, nullptr, 'd'},
    {"encryption-password", required_argument, nullptr, 'X'},
    {"export", required_argument, nullptr, 'e'},
    {"import", required_argument, nullptr, 'i'},
    {"test-import", required_argument, nullptr, 't'},
    {"strict-import", required_argument, nullptr, 'I'},
    {"separator", required_argument, nullptr, 'S'},
    {"password", required_argument, nullptr, 'P'},
    {"encrypted", required_argument, nullptr, 'E'},
    {"list-base", required_argument, nullptr, OPT_LIST_BASE},
    {"list-item-prefix", required_argument, nullptr, OPT_LIST_ITEM_PREFIX},
    {"list-item-key", required_argument, nullptr, OPT_LIST_ITEM_KEY},
    {"list-get", required_argument, nullptr, OPT_LIST_GET},
    {"list-get-by-value", required_argument, nullptr, OPT_LIST_GET_BY_VALUE},
    {"list-del", required_argument, nullptr, OPT_LIST_DEL},
    {"list-del-by-value", required_argument, nullptr, OPT_LIST_DEL_BY_VALUE},
    {"list-add", no_argument, nullptr, OPT_LIST_ADD},
    {"list-insert", required_argument, nullptr, OPT_LIST_INSERT},
    {nullptr, 0, nullptr, 0},
};

const char FACTORY_PASSWORD_MESSAGE[] = "The password 'pelmora' or similar variants are not permitted.";

// Turns the int result of the library check into a bool; shared by -P and the "pass:" form of -X.
bool factory_password(const std::string &text)
{
    return is_factory_password(text.c_str()) != 0;
}

// Split "id=value" at the first "=".
bool split_setting(const char *arg, std::string &id, std::string &value)
{
    // Later equals signs belong to the value: "a=b=c" gives id "a" and value "b=c". "a=" gives an
    // empty value. Without any "=", both outputs stay as they were.
    const char *eq = strchr(arg, '=');
    if (eq == nullptr)
        return false;
    id.assign(arg, static_cast<size_t>(eq - arg));
    value = eq + 1;
    return true;
}

// The decimal value of the leading digits, 0 when there are none.
unsigned leading_number(const std::string &text)
{
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Values beyond 32 bits stop at the largest unsigned, so "4294967296" gives 4294967295
        // instead of wrapping to 0. Checking after each digit also keeps the wider v from
        // overflowing. "12ab" gives 12.
        if (v > 0xffffffffULL)
            return 0xffffffffU;
    }
    return static_cast<unsigned>(v);
}

// Checks the form alone: "pass:" needs at least one character after it, and "fd:" needs one or
// more decimal digits. "pass:x" and "fd:3" pass, "fd:" and "fd:3a" do not. Whether the descriptor
// is open is not looked at.
bool valid_encryption_password(const std::string &arg)
{
    if (arg.compare(0, 5, "pass:") == 0)
        return arg.size() > 5;
    if (arg.compare(0, 3, "fd:") == 0)
        return arg.size() > 3 && arg.find_first_not_of("0123456789", 3) == std::string::npos;
    return false;
}

// One "id value" line per element, in the sorted order of the map.
void print_elements(const std::map<std::string, std::string> &elements)
{
    for (const auto &kv : elements)
        printf("%s %s\n", kv.first.c_str(), kv.second.c_str());
}

} // namespace

// Called back while the manager runs configurators, since runTree registers this object as a
// listener. Flushing all streams puts earlier output ahead of whatever the configurator prints.
void CommandLine::configuratorStarted(const std::string &name)
{
    log_message(LOG_P_DEBUG, "Running configurator: %s", name.c_str());
    fflush(nullptr);
}

void CommandLine::configuratorFinished(const std::string &name, const ConfiguratorResult &result)
{
    printf("- Configurator '%s' ran in %" PRId64 " seconds.\n", name.c_str(), result.end - result.start);
    // Standard output is flushed before the failure goes to standard error, so the two lines keep
    // their order when both streams end up in one place. result.error is treated as an errno
    // value.
    fflush(stdout);
    if (!result.success)
        fprintf(stderr, "  * Configurator '%s' failed with: %s\n", name.c_str(), strerror(result.error));
    fflush(nullptr);
}

// Fills the members that runTree works from; deletes, sets and gets are recorded here and carried
// out there. Returns 0 when there is something to do or help was asked for, 1 for a bad argument,
// and -1 for an unknown option or when no option asked for work. Parsing stops at the first error,
// with the members set so far left in place.
int CommandLine::parseOptions(int argc, char **argv)
{
    // Used only to encrypt -P passwords; -p and -S do not apply to it.
    ConfigManager passwords(CONFIG_DEFAULT_PATH, ".");
    passwords.read(false);

    std::string listBase, listPrefix, listKey;
    bool work = false;
    // getopt keeps its position in a global, so it is set back to the first argument before
    // scanning.
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "hTvxp:ar:g:s:d:X:e:i:t:I:S:P:E:", LONG_OPTIONS, nullptr)) != -1) {
        // optarg is null for options without an argument, such as --list-add, and a std::string
        // must not be built from null.
        std::string arg = optarg ? optarg : "";
        switch (c) {
        case 's':
        case 'E': {
            std::string id, value;
            if (!split_setting(optarg, id, value)) {
                print_error("Invalid value for setting config element: " + arg + ": must be in the form id=value.");
                return 1;
            }
            if (c == 'E') {
                // The decrypted text is a block the caller owns, so it is copied into value and
                // then freed. From here on -E works like -s with a plain value.
                char *plain = blowfish_decrypt(value.c_str());
                if (plain == nullptr) {
                    print_error("Failed to decrypt provided value.");
                    return 1;
                }
                value = plain;
                free(plain);
            }
            // The first value given for an id stays.
            if (sets.emplace(id, value).second && c == 'E')
                secretIds.insert(id);
            work = true;
            break;
        }
        case 'P': {
            // The option takes the id alone, because the password is asked for at the prompt. An
            // argument like "id=secret" is refused, and the error repeats the part before "="
            // without the rest.
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                print_error("Invalid argument for setting password. Must be in the form: " + arg.substr(0, eq));
                return 1;
            }
            const char *password = getpass("Password: ");
            if (password == nullptr) {
                print_error("Unable to get password.");
                return 1;
            }
            // getpass returns a static buffer that a later call overwrites, so the text is copied
            // at once.
            std::string text = password;
            if (factory_password(text)) {
                print_error(FACTORY_PASSWORD_MESSAGE);
                return 1;
            }
            std::string crypted = user_getcryptedpassword(text, passwords);
            if (crypted.empty()) {
                print_error("Unable to encrypt password.");
                return 1;
            }
            // The encrypted form travels through sets like any other value. The id is marked
            // secret so that even this form is masked in the debug log.
            if (sets.emplace(arg, crypted).second)
                secretIds.insert(arg);
            work = true;
            break;
        }
        // Does not count as work, so -X without another action ends in the usage text. The factory
        // password test covers "pass:" alone, because for "fd:" the password has not been read at
        // this point.
        case 'X':
            if (!valid_encryption_password(arg)) {
                print_error("Invalid argument for setting encryption password. Must be in the form -X "
                            "pass:<password> or -X fd:<fd>");
                return 1;
            }
            if (arg.compare(0, 5, "pass:") == 0 && factory_password(arg.substr(5))) {
                print_error(FACTORY_PASSWORD_MESSAGE);
                return 1;
            }
            encryptionPassword = arg;
            break;
        case 'g':
            gets.push_back(arg);
            work = true;
            break;
        case 'd':
            deletes.push_back(arg);
            work = true;
            break;
        case 'r':
            runNames.push_back(arg);
            work = true;
            break;
        case 'e':
            exportFile = arg;
            work = true;
            break;
        case 'i':
        case 't':
        case 'I':
            // The three import options share one file name, so the last one given wins, while the
            // test and strict flags stay on once set. "-t a -i b" leaves file b with testImport
            // true.
            importFile = arg;
            testImport = testImport || c == 't';
            strictImport = strictImport || c == 'I';
            work = true;
            break;
        // Names the file to work on but asks for nothing to be done, so -p alone prints the usage.
        case 'p':
            configPath = arg;
            break;
        case 'S':
            // Stored for the whole run: the manager in runTree is built after parsing, so the
            // place of -S on the command line does not matter there.
            separator = arg;
            work = true;
            break;
        case 'a':
            runAll = true;
            work = true;
            break;
        case 'x':
            kov = true;
            work = true;
            break;
        case 'v':
            log_set_priority(LOG_P_DEBUG);
            break;
        case 'T':
            log_set_priority(LOG_P_TRACE);
            break;
        // Base, prefix and key are copied into each list operation as it is parsed. They must come
        // before the operation and hold for later ones until given again, so one command can work
        // on several lists.
        case OPT_LIST_BASE:
            listBase = arg;
            break;
        case OPT_LIST_ITEM_PREFIX:
            listPrefix = arg;
            break;
        case OPT_LIST_ITEM_KEY:
            listKey = arg;
            break;
        case OPT_LIST_GET:
        case OPT_LIST_GET_BY_VALUE:
        case OPT_LIST_DEL:
        case OPT_LIST_DEL_BY_VALUE:
        case OPT_LIST_ADD:
        case OPT_LIST_INSERT: {
            static const int kinds[] = {ListOperation::GET, ListOperation::GET_BY_VALUE, ListOperation::DELETE,
                                        ListOperation::DELETE_BY_VALUE, ListOperation::ADD, ListOperation::INSERT};
            // The distance from OPT_LIST_GET picks the kind: OPT_LIST_DEL lies two further on, so
            // index 2 gives DELETE.
            int kind = kinds[c - OPT_LIST_GET];
            if (listBase.empty()) {
                print_error("List operations need a list base set first.");
                return 1;
            }
            if ((kind == ListOperation::GET_BY_VALUE || kind == ListOperation::DELETE_BY_VALUE) && listKey.empty()) {
                print_error("List operations by value need an item key field.");
                return 1;
            }
            // For --list-add the last field is empty. For the other kinds it holds the position or
            // the value to look for, and it stays text until runTree knows which is meant.
            listOperations.push_back(ListOperation{kind, listBase, listPrefix, listKey, arg});
            work = true;
            break;
        }
        case 'h':
            printUsage();
            return 0;
        default:
            // optopt is 0 when an unknown long option was given, since there is no letter to name;
            // a question mark is logged instead.
            log_message(LOG_P_ERROR, "Unknown option: %c", optopt ? optopt : '?');
            return -1;
        }
    }
    // Options that just adjust others, such as -v, -p or --list-base, leave work false, and a
    // command line made of these alone gets the usage text.
    if (!work) {
        printUsage();
        return -1;
    }
    return 0;
}

// Prints the fixed help text and then the configurators in the registry with what they depend on.
// When -h is met during parsing, the path and separator are those given before it.
void CommandLine::printUsage()
{
    printf("\nusage: %s [ -ahv ] [ -d id ] [ -g id ] [ -p path ] [ -r configurator ] [ -s id=value ] [ -P id ]\n",
           program.c_str());
    static const char *const lines[] = {
        " -a --run-all\t\tRun all registered configurators.",
        " -h --help\t\tDisplay this message.",
        " -v --verbose\t\tLog extra debug info.",
        " -T --trace\t\tLog extra trace info.",
        " -d --del=id\t\tRemove the given config element.",
        " -g --get=id\t\tDisplay the value of a config element.",
        " -p --path\t\tUse an alternate config file.",
        " -r --run=configurator\tRun the specified registered configurator.",
        " -s --set=id=value\tChange the value of config element.",
        " -X --encryption-password=pass:password\tProvide alongside -e or -i to encrypt/decrypt the backup.",
        " -X --encryption-password=fd:fd\t fd containing encryption password.Provide alongside -e or -i to "
        "encrypt/decrypt the backup.",
        " -e --export=file\tSave active configuration to file.",
        " -i --import=file\tLoad configuration from file.",
        " -t --test-import=file\tPretend to load configuration from file.",
        " -I --strict-import=file\tLoad configuration from file only if vendor and product are correct.",
        " -S --separator=char\tThe pattern to separate fields with, default is '.'.",
        " -P --password=id\tPrompt for a user password, encrypt it, then save it in 'id'.",
        "",
        "        List Operations:",
        " --list-base string\t\tSets the base of a config list for future operations.",
        " --list-item-prefix string\t(optional) Sets the prefix of each item in the list (eg. 'user'",
        "\t\t\t\tin 'config.users').",
        " --list-item-key string\t\tWhen retrieving or removing items by value, specifies the key name",
        "\t\t\t\tto use within the item (eg. 'username' within config.users).",
        " --list-get number\t\tGets the item at the given position in the list to retrieve.",
        " --list-get-by-value string\tGets the first item with the given key value in the specified list.",
        " --list-del number\t\tRemoves the item at the given position in the list.",
        " --list-del-by-value string\tRemoves the first item with the given key/value pair in the list.",
        " --list-add\t\t\tAdds a new item to the end of the list, and prints out the full",
        "\t\t\t\tconfig location of the new item.",
        " --list-insert number\t\tInserts a new item at the given position in the list, and prints",
        "\t\t\t\tout the full config location of the new item.",
        "",
        "",
        "registered configurators (& dependencies):",
    };
    for (const char *line : lines)
        printf("%s\n", line);
    ConfigManager manager(configPath, separator);
    ConfiguratorRegistry &registry = ConfiguratorRegistry::instance();
    for (const std::string &name : registry.names()) {
        Configurator *configurator = registry.find(name);
        configurator->setManager(&manager);
        // Each configurator gets a manager and is prepared before its name is expanded, so that
        // what it sets up there can show in the dependency list.
        configurator->prepare();
        std::vector<std::string> merged;
        ConfigQueue::merge(merged, ConfigQueue::expand(name));
        printf(" %s", name.c_str());
        if (merged.size() > 1) {
            // Lines up the second column at a tab stop. " abc" takes 4 columns and needs two tabs
            // to reach column 16; a name of 7 letters and its leading blank fill 8 columns, so one
            // tab is enough.
            printf(name.size() < 7 ? "\t\t" : "\t");
            printf("\t ");
            for (size_t i = 0; i < merged.size(); i++)
                printf("%s%s", i ? ", " : "", merged[i].c_str());
        }
        printf("\n");
    }
    printf("\n");
}

// Carries out the parsed options in a fixed order, whatever their order on the command line:
// deletes, sets, list changes, one write, then the reads, the configurators and last the kov
// output. Returns 0 on success and 1 at the first failure, which leaves the later steps undone.
int CommandLine::runTree(const std::string &login, bool privileged)
{
    ConfigManager manager(configPath, separator);
    log_message(LOG_P_DEBUG, "Using Separator: %s", separator.c_str());
    if (!manager.read(false)) {
        print_error(manager.getError());
        return 1;
    }
    manager.setCliInstance(true);
    manager.addListener(this);

    // The comparison relies on the order of the ListOperation kinds: GET and GET_BY_VALUE come
    // before DELETE, and everything from DELETE on changes the tree. The loops below split the
    // operations at the same point, so a new kind must be placed accordingly.
    bool modifying = !deletes.empty() || !sets.empty();
    for (const ListOperation &op : listOperations)
        modifying = modifying || op.kind >= ListOperation::DELETE;
    // Refuses the whole command before any change or output. A mix of -g and -s from an
    // unprivileged user therefore prints no values either.
    if (modifying && !privileged) {
        fprintf(stderr, "Only admin users or root can modify or delete fields\n");
        return 1;
    }
    if (modifying && manager.getDelayedConfigMode())
        manager.scheduleDelayedConfigurators();

    const std::string &sep = separator;
    if (privileged) {
        // Deletes come before sets, so "-s a=1 -d a" ends with a set to 1, even though -d was
        // given last.
        for (const std::string &id : deletes) {
            log_message(LOG_P_DEBUG, "Deleting config fields: %s\n", id.c_str());
            manager.delElement(id); // deleting what is not there changes nothing
        }
        for (const auto &kv : sets) {
            log_message(LOG_P_DEBUG, "Setting config field: %s = %s\n", kv.first.c_str(),
                        secretIds.count(kv.first) ? "********" : kv.second.c_str());
            // Leaving here skips the write below, so the deletes and sets already made in this
            // manager are not saved by it.
            if (!manager.setElement(kv.first, kv.second)) {
                print_error(manager.getError());
                return 1;
            }
        }
        for (const ListOperation &op : listOperations) {
            if (op.kind < ListOperation::DELETE)
                continue;
            ConfigListManager list(manager, op.base, op.prefix);
            // Used as a position by DELETE and INSERT. For a delete by value the text is what to
            // look for, and for ADD it is empty and gives 0; neither uses the number.
            unsigned number = leading_number(op.value);
            if (op.kind == ListOperation::DELETE) {
                list.deleteItem(number);
            } else if (op.kind == ListOperation::DELETE_BY_VALUE) {
                list.deleteItem(op.key, op.value);
            } else {
                // Both calls put in an empty item and return its number, with 0 meaning failure.
                unsigned item = op.kind == ListOperation::ADD ? list.addItem(ConfigSubtree())
                                                              : list.insertItem(number, ConfigSubtree());
                if (item == 0) {
                    print_error(manager.getError());
                    return 1;
                }
                // Prints where the new item is, so a script can fill it in with later sets: base
                // "config.users", prefix "user", separator "." and item 3 give
                // "config.users.user3".
                printf("%s%s%s%u\n", op.base.c_str(), sep.c_str(), op.prefix.c_str(), item);
            }
            // Saved back before the next operation builds its own list over the same manager.
            list.saveList("", "");
        }
        // One write covers all the changes above. It is also reached when a privileged user asked
        // for reads alone.
        if (!manager.write()) {
            print_error(manager.getError());
            return 1;
        }
    }

    // Reads come after the changes and use the same manager, so "-s a=1 -g a" prints the new
    // value.
    for (const std::string &id : gets) {
        std::map<std::string, std::string> elements;
        manager.getSubElements(id, elements);
        print_elements(elements);
    }
    for (const ListOperation &op : listOperations) {
        if (op.kind > ListOperation::GET_BY_VALUE)
            continue;
        ConfigListManager list(manager, op.base, op.prefix);
        ConfigSubtree item;
        // Looks up by position or by key and value; either way the result is the item number. 0
        // means nothing was found, which prints nothing and does not change the exit status.
        unsigned number = op.kind == ListOperation::GET ? list.getItem(leading_number(op.value), item)
                                                        : list.getItem(op.key, op.value, item);
        if (number == 0)
            continue;
        std::map<std::string, std::string> elements;
        // The item is read again by its full path, so the lines printed have the same form as
        // those of -g.
        manager.getSubElements(op.base + sep + op.prefix + std::to_string(number), elements);
        print_elements(elements);
    }
    // Puts the values read on the output before any configurator starts to write.
    fflush(stdout);

    ConfiguratorRegistry &registry = ConfiguratorRegistry::instance();
    if (runAll) {
        for (const std::string &name : registry.names()) {
            log_message(LOG_P_INFO, "Scheduling: %s", name.c_str());
            manager.schedule(name);
        }
    } else {
        // All names are checked before the first is scheduled, so one wrong name means none of
        // them runs. The changes to the tree are already written by then. With runAll set, the
        // names given with -r are not looked at.
        for (const std::string &name : runNames) {
            if (registry.find(name) == nullptr) {
                log_message(LOG_P_ERROR, "No such configurator: %s", name.c_str());
                print_error("No such configurator: " + name);
                return 1;
            }
        }
        for (const std::string &name : runNames) {
            log_message(LOG_P_INFO, "Scheduling: %s", name.c_str());
            manager.schedule(name);
        }
    }

    // The manager is asked instead of runAll and runNames, because the call for delayed
    // configurators above can schedule work too.
    if (manager.hasConfiguratorsScheduled()) {
        // An unprivileged user gets this far with reads, whose output is already printed, and is
        // stopped here just when something would run.
        if (!privileged) {
            fprintf(stderr, "Only admin and root users can run configurators\n");
            return 1;
        }
        if (!manager.run()) {
            // Reports each configurator that failed, not just the first, with its stored errno
            // value as text.
            for (const auto &result : manager.getResults())
                if (!result.second.success)
                    print_error("Configurator '" + result.first + "' failed: " + strerror(result.second.error));
            return 1;
        }
    }

    // Comes last, so it works with the tree as it is after the changes and the configurators. An
    // exception becomes an error message and status 1 instead of leaving this method.
    if (kov) {
        try {
            if (utilities::kov_writeconfig(manager, login, std::cout) != 0)
                return 1;
        } catch (const std::exception &e) {
            print_error(e.what());
            return 1;
        }
    }
    return 0;
}

} // namespace tarnvale
