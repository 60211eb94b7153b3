// The configuration class library: the configuration tree of one config.xml as
// objects in namespace tarnvale, with dotted element ids, numbered lists, the
// configurator registry, port descriptions, password helpers and small utilities.
//
// Paths used:
//   /etc/config/config.xml             the configuration tree (CONFIGTREE_PATH)
//   /etc/config/configurators/NAME     executable run by the configurator NAME, when present
//   /etc/config/.pwveil-key            key text of the password veil (root only, 0600)
//   /dev/portNN                        local serial ports (their count is the port count)
//   /etc/serialno/serialno.txt         serial number feature
//   /sys/class/net/eth0/address, eth1  MAC address features
//   /var/run/.switch/switch_is_*       switch model markers
//   /var/log, /var/log/usb, /var/log/sd, /var/log/cifs, /var/log/nfs, /var/nvlog   port logs
//
// Element ids are mapped onto the tree by configtree (the same mapping as the
// support library's reader). Element texts are read with surrounding white space
// removed. The library never writes outside the directory of its config file.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "configtree.h"
#include "xmltree.h"

namespace tarnvale {

namespace utilities {

// What the library throws.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string &what) : std::runtime_error(what) {}
};

inline bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// An XML file loaded whole (white space between elements ignored). Throws
// Exception naming the file and the parser's error when it cannot be loaded.
class XmlTree {
public:
    explicit XmlTree(const std::string &path) : tree_(nullptr)
    {
        xml_parser *parser = xml_parser_create(0);
        if (!parser)
            throw Exception("Failed to create XML parser");
        tree_ = xml_parser_load_file(parser, path.c_str());
        std::string error = tree_ ? "" : xml_parser_error_string(parser);
        xml_parser_destroy(parser);
        if (!tree_)
            throw Exception("Failed to load " + path + ": " + error);
    }
    ~XmlTree() { xml_tree_destroy(tree_); }
    XmlTree(const XmlTree &) = delete;
    XmlTree &operator=(const XmlTree &) = delete;

    xml_tree *tree() const { return tree_; }
    // NULL when the document has no root element.
    xml_element *root() const { return xml_tree_root(tree_); }

private:
    xml_tree *tree_;
};

// An input file stream opened in binary mode; readAll gives the rest of the file.
class ifstream : public std::ifstream {
public:
    ifstream() = default;
    explicit ifstream(const std::string &path) : std::ifstream(path, std::ios::in | std::ios::binary) {}
    std::string readAll()
    {
        std::string text;
        char chunk[4096];
        while (read(chunk, sizeof chunk) || gcount() > 0)
            text.append(chunk, static_cast<size_t>(gcount()));
        return text;
    }
};

// The non-empty fields of TEXT between any of the characters of DELIMITERS.
std::vector<std::string> split(const std::string &text, const std::string &delimiters);

// Directory of the port logs for an event-log storage type ("usb", "sd", "cifs",
// "nfs", "nvlog" give their mount directories; anything else "/var/log"). The
// program name does not change the directory: every program's port logs share it.
std::string getLogPath(const std::string &storageType, const std::string &program);

// The log files of serial port PORT (from 1) in DIRECTORY, oldest first and the
// current file last: the rotated files that exist (highest number first), then
// the current file whether or not it exists. In "/var/log" the current file is
// "portNN" plus the local extension (config.eventlog.local.fileext1 of
// /etc/config/config.xml, at most 15 characters, ".log" when empty); elsewhere
// "portNN.log". An empty list for a port below 1.
std::vector<std::string> getPortLogPaths(const std::string &directory, int port);

// A temporary file holding CONTENTS, readable from its start through the stream
// returned; the file has no name (it is unlinked, or a memory file) and mode 0600.
// Its descriptor is NOT close-on-exec: it is made to be handed to a child by
// number ("-pass fd:N"). NULL with errno on failure. The caller fcloses it.
FILE *tempFileWithContents(const std::string &contents);

// Password veil: a reversible form of a password for storage in the tree.
// Veiled form: "pwv1$" followed by base64 of a 16-byte random IV, the
// AES-256-CBC encryption of the password under the SHA-256 of the key text, and
// the HMAC-SHA-256 under the key text of the IV and the encryption. The
// key text is the first line of PWVEIL_KEY_PATH when that file exists and is
// readable, else PWVEIL_DEFAULT_KEY. getPlaintextPassword throws Exception when
// the text is not a veiled password of this key; getPwveilatedPassword throws
// when the cipher cannot run.
#define PWVEIL_KEY_PATH "/etc/config/.pwveil-key"
#define PWVEIL_DEFAULT_KEY "tarnvale-pwveil-default-key"
#define PWVEIL_PREFIX "pwv1$"
std::string getPwveilatedPassword(const std::string &plain);
// True when TEXT is a veiled password that the current key opens.
bool isPasswordPwveilated(const std::string &text);
std::string getPlaintextPassword(const std::string &veiled);
// The same with an explicit key text (the functions above read the key file).
std::string pwveil(const std::string &plain, const std::string &key);
bool pwveil_check(const std::string &text, const std::string &key);
std::string pwunveil(const std::string &veiled, const std::string &key);
// The key text in use (file or default).
std::string pwveil_key();

} // namespace utilities

class ConfigManager;

// Outcome of one configurator run. Times in seconds since the epoch. ERROR is 0
// on success, otherwise an errno value (the executable's exit status when it
// exited nonzero, EINTR when a signal ended it, the errno of a failed start).
struct ConfiguratorResult {
    int64_t start = 0;
    int64_t end = 0;
    bool success = false;
    int error = 0;
};

// Told by ConfigManager::run about each configurator it runs.
class ConfigManagerListener {
public:
    virtual ~ConfigManagerListener() = default;
    virtual void configuratorStarted(const std::string &name) = 0;
    virtual void configuratorFinished(const std::string &name, const ConfiguratorResult &result) = 0;
};

// The configurators of the platform, the five shared names first.
#define CONFIGURATOR_ANY_UP "network-connection-any-up"
#define CONFIGURATOR_ANY6_UP "network-connection-any6-up"
#define CONFIGURATOR_RESTART_ON_CHANGE "restart-on-change"
#define CONFIGURATOR_DEFAULT_GATEWAY "network-default-gateway"
#define CONFIGURATOR_RESTART_SERVICES "restart-services"
#define CONFIGURATOR_SERIAL "serialconfig"
#define CONFIGURATOR_QNVPN_TUNNEL "qnvpn_tunnel"
#define CONFIGURATOR_DIR "/etc/config/configurators"

// A named step that applies part of the configuration. Before the usage lists it
// or run() runs it, it is handed the manager (setManager) and asked to prepare.
class Configurator {
public:
    Configurator(const std::string &name, const std::vector<std::string> &dependencies);
    virtual ~Configurator() = default;
    const std::string &getName() const { return name_; }
    // Configurators that must run after this one whenever it runs.
    const std::vector<std::string> &getDependencies() const { return dependencies_; }
    virtual void setManager(ConfigManager *manager) { manager_ = manager; }
    virtual void prepare() {}
    // 0 on success, else an errno value (see ConfiguratorResult).
    virtual int run() = 0;

protected:
    ConfigManager *manager_ = nullptr;

private:
    std::string name_;
    std::vector<std::string> dependencies_;
};

// The platform's configurator: runs CONFIGURATOR_DIR/NAME (argument vector
// {path}, standard input /dev/null, empty signal mask, umask 022, only
// descriptors 0-2) and waits for it; succeeds doing nothing when no such
// executable exists.
class ExecConfigurator : public Configurator {
public:
    ExecConfigurator(const std::string &name, const std::vector<std::string> &dependencies,
                     const std::string &directory = CONFIGURATOR_DIR);
    int run() override;

private:
    std::string path_;
};

// Name to configurator. The process-wide registry starts with the seven platform
// configurators (dependencies: both any-up configurators are followed by
// network-default-gateway, qnvpn_tunnel by restart-services). add() replaces an
// entry of the same name (tests register recording configurators).
class ConfiguratorRegistry {
public:
    static ConfiguratorRegistry &instance();
    void add(std::unique_ptr<Configurator> configurator);
    void remove(const std::string &name);
    void clear();
    Configurator *find(const std::string &name) const;
    // Registered names in ascending byte order.
    std::vector<std::string> names() const;

private:
    ConfiguratorRegistry();
    std::map<std::string, std::unique_ptr<Configurator>> entries_;
};

// Ordered lists of configurator names.
class ConfigQueue {
public:
    // NAME followed by its dependencies, depth first, each name once; an unknown
    // name expands to itself alone.
    static std::vector<std::string> expand(const std::string &name);
    // Append every name of MORE that INTO does not hold yet, in order.
    static void merge(std::vector<std::string> &into, const std::vector<std::string> &more);
};

// Elements below one element, by id relative to it ("username",
// "groups.group1"), with their texts.
class ConfigSubtree {
public:
    ConfigSubtree() = default;
    // The item's full id, empty for a subtree not taken from a tree.
    const std::string &getId() const { return id_; }
    void setId(const std::string &id) { id_ = id; }
    // "" when absent.
    std::string get(const std::string &key) const;
    void set(const std::string &key, const std::string &value) { elements_[key] = value; }
    bool empty() const { return elements_.empty(); }
    const std::map<std::string, std::string> &elements() const { return elements_; }

private:
    std::string id_;
    std::map<std::string, std::string> elements_;
};

// The configuration tree of one config.xml.
//
// Reading keeps the whole tree in memory. Changes (setElement, delElement and
// the list operations) change the tree in memory and are recorded; write() takes
// an exclusive lock on the file's directory, reads the file again, applies the
// recorded changes to what it finds there (so that a writer in between loses
// nothing), and, when the result differs from the file, writes it to a temporary
// file in the same directory (mode and owner of the old file, 0644 root for a new
// one), syncs it and renames it over the file. The lock is held from the re-read
// to the rename. Nothing here throws; failures return false / "" with the reason
// in getError().
class ConfigManager {
public:
    // SEPARATOR must be one character; any other separator makes read() fail.
    ConfigManager(const std::string &path, const std::string &separator);
    ~ConfigManager();
    ConfigManager(const ConfigManager &) = delete;
    ConfigManager &operator=(const ConfigManager &) = delete;

    const std::string &getPath() const { return path_; }
    const std::string &getSeparator() const { return separator_; }

    // REREAD false: load the file unless already loaded; true: load it again
    // (dropping changes not yet written). On failure the tree held before stays.
    bool read(bool reread);
    bool isLoaded() const { return tree_ != nullptr; }
    // See the class comment. True when the file holds the tree afterwards
    // (also when nothing had to be written).
    bool write();
    // Reason of the last failure.
    const std::string &getError() const { return error_; }
    // Time the write lock is waited for, in milliseconds (default 30000).
    void setLockTimeout(int milliseconds) { lockTimeoutMs_ = milliseconds; }

    // Text of the element, "" when it is absent or has no text.
    std::string getElement(const std::string &id) const;
    // Item count of a list: the number in the element ID ("config.users.total")
    // or in its "total" child ("config.users"); 0 when absent or not a number.
    unsigned getSize(const std::string &id) const;
    // "on", "true", "yes", "1" are true, "off", "false", "no", "0" false (any
    // case); anything else, or an absent element, gives FALLBACK.
    bool getBoolean(const std::string &id, bool fallback) const;
    // Every element at or below ID that has a text or no children, full id to
    // text, added to ELEMENTS. False when ID names nothing.
    bool getSubElements(const std::string &id, std::map<std::string, std::string> &elements) const;
    // Create the element (and those on the way) and set its text. False for a
    // malformed id (empty component, other root name), a value holding control
    // characters other than tab, CR and LF (XML cannot hold them), or no tree.
    bool setElement(const std::string &id, const std::string &value);
    // Remove the element with its subtree. False when absent or the root.
    bool delElement(const std::string &id);

    void setCliInstance(bool cli) { cli_ = cli; }
    bool isCliInstance() const { return cli_; }
    void addListener(ConfigManagerListener *listener);

    // Queue a configurator with its dependencies (ConfigQueue::expand). False
    // for a name that is not registered.
    bool schedule(const std::string &name);
    bool hasConfiguratorsScheduled() const { return !queue_.empty(); }
    const std::vector<std::string> &getScheduled() const { return queue_; }
    // Delayed mode: config.system.delayedconfig is true. Changes are then
    // applied by restart-on-change rather than by their own configurators, and
    // scheduleDelayedConfigurators queues it.
    bool getDelayedConfigMode() const;
    void scheduleDelayedConfigurators();
    // Run the queue in order (each configurator: setManager, prepare, run) and
    // empty it. Listeners hear of each start and end. False when any failed.
    bool run();
    // Results of the configurators run so far by this manager.
    const std::map<std::string, ConfiguratorResult> &getResults() const { return results_; }

    // Feature flags of the platform: "model" (KX20xx), "serial_no" (serial number
    // file), "ports" (port count), "ethaddr", "eth1addr" (MAC addresses, as the
    // system files give them, line feed included). Filled on first use.
    void initFeatureSet();
    // "" for a feature the platform does not know.
    std::string getFeature(const std::string &key);
    // Local serial ports: the support library's count of /dev/portNN nodes.
    unsigned getPortCount() const;

    // The root element, NULL when not loaded. Valid until the next read or write.
    xml_element *getRoot() const;

private:
    friend class ConfigListManager;
    // One recorded change, replayed by write() on the tree it re-reads.
    struct Change {
        enum Kind { SET, DELETE, LIST_ADD, LIST_INSERT, LIST_DELETE, LIST_DELETE_MATCH } kind;
        std::string id;     // element id, or the list base
        std::string value;  // SET: the text
        std::string prefix; // lists: item prefix
        unsigned index;     // LIST_INSERT, LIST_DELETE: item number
        std::map<std::string, std::string> elements; // LIST_ADD, LIST_INSERT: item contents;
                                                     // LIST_DELETE_MATCH: the one key and value
    };
    bool apply(xml_tree *tree, const Change &change, unsigned *number);
    bool record(const Change &change, unsigned *number);
    char sep() const { return separator_.size() == 1 ? separator_[0] : '.'; }

    std::string path_;
    std::string separator_;
    std::string error_;
    xml_tree *tree_ = nullptr;
    std::vector<Change> changes_;
    bool cli_ = false;
    int lockTimeoutMs_ = 30000;
    std::vector<ConfigManagerListener *> listeners_;
    std::vector<std::string> queue_;
    std::map<std::string, ConfiguratorResult> results_;
    std::map<std::string, std::string> features_;
    bool featuresLoaded_ = false;
};

// A numbered list: items BASE.PREFIX1 to BASE.PREFIXn with n in BASE.total.
// Item numbers run from 1; 0 means "no such item". Changes go through the
// manager (and are replayed by its write), renumbering the items above a
// removed or inserted one and keeping total right.
class ConfigListManager {
public:
    ConfigListManager(ConfigManager &manager, const std::string &base, const std::string &prefix);
    unsigned size() const;
    // The item's number, 0 when there is none; ITEM gets its elements and id.
    unsigned getItem(unsigned index, ConfigSubtree &item) const;
    // The first item whose KEY element has the text VALUE.
    unsigned getItem(const std::string &key, const std::string &value, ConfigSubtree &item) const;
    // Append an item holding ITEM's elements; its number, 0 on failure.
    unsigned addItem(const ConfigSubtree &item);
    // Insert at INDEX (below 1 counts as 1, beyond the end appends); its number.
    unsigned insertItem(unsigned index, const ConfigSubtree &item);
    // Remove the item and move the later ones down. False when there is none.
    bool deleteItem(unsigned index);
    bool deleteItem(const std::string &key, const std::string &value);
    // Finish a batch of list changes: schedules CONFIGURATOR when not empty and
    // logs REASON at debug level when not empty. False for an unknown configurator.
    bool saveList(const std::string &configurator, const std::string &reason);
    std::string itemId(unsigned index) const;

private:
    ConfigManager &manager_;
    std::string base_;
    std::string prefix_;
};

// Model predicates: the switch chip in config.interfaces.lan.device.type or the
// switch's marker file under /var/run/.switch.
inline bool switch_model_is(const ConfigManager &manager, const char *chip, const char *marker)
{
    return manager.getElement("config.interfaces.lan.device.type") == chip || access(marker, F_OK) == 0;
}
inline bool is_kx7316(const ConfigManager &manager)
{
    return switch_model_is(manager, "mvl88e6390", "/var/run/.switch/switch_is_mvl88e6390");
}
inline bool is_kx7342(const ConfigManager &manager)
{
    return switch_model_is(manager, "mvl88e6193", "/var/run/.switch/switch_is_mvl88e6193");
}
inline bool is_kx4136_2(const ConfigManager &manager)
{
    return switch_model_is(manager, "88e6350r", "/var/run/.switch/switch_is_mvl88e6350");
}

// One serial port (from 1) as the tree and the device describe it.
class PortConfig {
public:
    PortConfig(ConfigManager &manager, unsigned port);
    // "USB Serial Port" when the port's device (config.ports.portN.device as the
    // port manager reads it, else /dev/portNN, links followed) is a ttyUSB or
    // ttyACM device; otherwise the line protocol (config.ports.portN.protocol,
    // RS232 when absent) followed by " Serial Port".
    std::string getTypeDesc() const;
    // config.ports.portN.label, else "Port N".
    std::string getDisplayLabel() const;
    // The port's device node does not exist.
    bool isDisconnected() const;
    // The device path used above.
    std::string getDevice() const;

private:
    ConfigManager &manager_;
    unsigned port_;
};

// The first word of a type description ("USB Serial Port" gives "USB").
std::string serial_short_typedesc(const std::string &typedesc);

// The form of PASSWORD stored for a user: a SHA-512 crypt text ("$6$" and a
// random salt). "" on failure.
std::string user_getcryptedpassword(const std::string &password, ConfigManager &manager);

namespace utilities {

// Writes the kov host list of LOGIN (an account name) to OUT: the hosts
// config.kov.hosts.hostK (K from 1 to config.kov.hosts.total, in number order)
// that have an address and that LOGIN may see, each as one line "id value" per
// element of the host (the form `config -g` prints), ids with the manager's
// separator, in ascending order within the host. Left out are the elements whose
// id below the host has a component naming a secret ("password", "passwd",
// "passphrase", "community", "secret" or "key" in it, any case); CR, LF and tab
// in a value are written as blanks, so that every element is one line.
// Who sees what, under the permission model of the support library
// (tarnvale/users.h, read from the manager's file): port administrators (root
// and the admin role among them) see every host; other users see a host when
// they may switch an outlet of its power device (by the host's address), an
// outlet from 1 to the host's power.outlets, or to KOV_MAX_OUTLETS when that is
// not a number from 1. 0 when written (an empty list included); -1 with errno
// (ENOENT: LOGIN has no account; EINVAL: the manager holds no tree; EIO: OUT
// failed; the reader's errno when the file cannot be read), having written
// nothing unless OUT failed.
#define KOV_MAX_OUTLETS 1024
int kov_writeconfig(ConfigManager &manager, const std::string &login, std::ostream &out);

// Enrolment with a central management appliance. SERVER is "host:port" or
// "[v6addr]:port". Not supported on this platform: both throw
// Exception("not supported on this platform").
class QuornaVPNTunnel {
public:
    static bool requestCallHomeEnrollment(ConfigManager &manager, const std::string &server,
                                          const std::string &bundle, const std::string &token,
                                          std::string &first, std::string &second);
    static bool retrieveRegistrationPackage(ConfigManager &manager, const std::string &server,
                                            const std::string &second, const std::string &first);
};

} // namespace utilities

} // namespace tarnvale
