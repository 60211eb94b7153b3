// Small helpers: splitting, port log paths, temporary password files, ports,
// features, and the calls this platform does not support.
#include "confstore.h"

#include "tarnvale/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale {

namespace utilities {

// Each character of delimiters ends a field by itself, and empty fields are dropped: "a,,b" split
// at "," gives a and b. Empty text, or text made of delimiters alone, gives an empty vector.
std::vector<std::string> split(const std::string &text, const std::string &delimiters)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(delimiters, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            fields.push_back(text.substr(start, end - start));
        // After the last field end is text.size(), so start lands one past it and the loop ends.
        start = end + 1;
    }
    return fields;
}

// The type must match a table entry exactly, case included; an unknown or empty one falls back to
// /var/log.
std::string getLogPath(const std::string &storageType, const std::string &program)
{
    (void)program;
    static const struct {
        const char *type;
        const char *directory;
    } storage[] = {
        {"usb", "/var/log/usb"}, {"sd", "/var/log/sd"}, {"cifs", "/var/log/cifs"},
        {"nfs", "/var/log/nfs"}, {"nvlog", "/var/nvlog"},
    };
    for (const auto &s : storage)
        if (storageType == s.type)
            return s.directory;
    return "/var/log";
}

// Lists the rotated logs from the highest number down and the current log last, so reading the
// files in turn ends with the current one. With port 3 in /var/log/usb and two rotated files the
// result is port03.log.1, port03.log.0, port03.log. The current path is listed even when no such
// file exists.
std::vector<std::string> getPortLogPaths(const std::string &directory, int port)
{
    std::vector<std::string> paths;
    if (port < 1 || port > 999)
        return paths;
    std::string dir = directory;
    // Trailing slashes go so that "/var/log/" still matches the comparison below; the size test
    // keeps a lone "/" intact.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    char name[16];
    snprintf(name, sizeof name, "port%02d", port);
    std::string current;
    if (dir == "/var/log") {
        ConfigManager manager(CONFIGTREE_PATH, ".");
        // The configured extension counts in /var/log alone. If the tree can't be read or the
        // element is empty, ".log" is used.
        std::string extension = manager.read(false) ? manager.getElement("config.eventlog.local.fileext1") : "";
        if (extension.size() > 15)
            extension.resize(15);
        current = dir + "/" + name + (extension.empty() ? ".log" : extension);
    } else {
        current = dir + "/" + name + ".log";
    }
    std::vector<std::string> rotated;
    // Probing stops at the first missing number, so with .0 and .2 present just .0 is found.
    for (unsigned i = 0; i < 10000; i++) {
        std::string path = current + "." + std::to_string(i);
        if (access(path.c_str(), F_OK) != 0)
            break;
        rotated.push_back(path);
    }
    paths.assign(rotated.rbegin(), rotated.rend());
    paths.push_back(current);
    return paths;
}

// Returns a stream positioned at the start of contents, or null on failure. The data has no name
// in the file system by the time it is written, so it vanishes once the last descriptor is closed.
// The caller closes the stream with fclose.
FILE *tempFileWithContents(const std::string &contents)
{
    int fd = memfd_create("secret", 0);
    if (fd < 0) {
        char name[] = "/tmp/.secretXXXXXX";
        fd = mkstemp(name);
        if (fd < 0)
            return nullptr;
        // The open descriptor keeps the file alive after its name is gone, and the contents are
        // written after this.
        unlink(name);
    }
    if (fchmod(fd, 0600) != 0 && errno != EINVAL && errno != EPERM) {
        close(fd);
        return nullptr;
    }
    const char *data = contents.data();
    size_t left = contents.size();
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        // An interrupted write is retried, and a short one moves data and left on by what was
        // taken.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // close may change errno, so the cause of the failed write is kept for the caller.
            int saved = errno;
            close(fd);
            errno = saved;
            return nullptr;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    FILE *stream = lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "r") : nullptr;
    // Until fdopen succeeds the descriptor still belongs to this function and has to be closed
    // here.
    if (stream == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return stream;
}

// Throws without touching the two output strings, so callers have to catch Exception; the bool
// result is never delivered.
bool QuornaVPNTunnel::requestCallHomeEnrollment(ConfigManager &, const std::string &, const std::string &,
                                                const std::string &, std::string &, std::string &)
{
    throw Exception("not supported on this platform");
}

bool QuornaVPNTunnel::retrieveRegistrationPackage(ConfigManager &, const std::string &, const std::string &,
                                                  const std::string &)
{
    throw Exception("not supported on this platform");
}

} // namespace utilities

namespace {

// The number is not padded, unlike in the log and device names: with separator "." port 2 and key
// "label" give config.ports.port2.label.
std::string port_id(const ConfigManager &manager, unsigned port, const char *key)
{
    const std::string &sep = manager.getSeparator();
    return "config" + sep + "ports" + sep + "port" + std::to_string(port) + sep + key;
}

// First line feed included, as the system files hold it; "" when unreadable.
std::string file_text(const char *path)
{
    utilities::ifstream in(path);
    return in ? in.readAll() : std::string();
}

} // namespace

unsigned ConfigManager::getPortCount() const
{
    return tarnvale_serial_count();
}

void ConfigManager::initFeatureSet()
{
    features_.clear();
    features_["model"] = "KX20xx";
    features_["ports"] = std::to_string(getPortCount());
    static const struct {
        const char *key;
        const char *path;
    } files[] = {
        {"serial_no", "/etc/serialno/serialno.txt"},
        {"ethaddr", "/sys/class/net/eth0/address"},
        {"eth1addr", "/sys/class/net/eth1/address"},
    };
    for (const auto &f : files) {
        std::string text = file_text(f.path);
        // An unreadable or empty file leaves its key out, and getFeature then answers "" as for an
        // unknown key.
        if (!text.empty())
            features_[f.key] = text;
    }
    // Set even when some files gave nothing, so getFeature does not try them again.
    featuresLoaded_ = true;
}

std::string ConfigManager::getFeature(const std::string &key)
{
    if (!featuresLoaded_)
        initFeatureSet();
    auto it = features_.find(key);
    return it == features_.end() ? std::string() : it->second;
}

PortConfig::PortConfig(ConfigManager &manager, unsigned port) : manager_(manager), port_(port) {}

// Three cases: a configured value with a slash is used as it stands, "ttyS1" becomes /dev/ttyS1,
// and with nothing configured port 2 gets /dev/port02.
std::string PortConfig::getDevice() const
{
    std::string device = manager_.getElement(port_id(manager_, port_, "device"));
    if (device.find('/') != std::string::npos)
        return device;
    if (!device.empty())
        return "/dev/" + device;
    char path[32];
    snprintf(path, sizeof path, "/dev/port%02u", port_);
    return path;
}

std::string PortConfig::getTypeDesc() const
{
    std::string device = getDevice();
    char resolved[PATH_MAX];
    // A name such as /dev/port01 may be a symbolic link, so the type is judged by the link's
    // target. If the path can't be resolved, the unresolved name is judged instead.
    if (realpath(device.c_str(), resolved) != nullptr)
        device = resolved;
    std::string name = device.substr(device.rfind('/') + 1);
    if (utilities::starts_with(name, "ttyUSB") || utilities::starts_with(name, "ttyACM"))
        return "USB Serial Port";
    std::string protocol = manager_.getElement(port_id(manager_, port_, "protocol"));
    return (protocol.empty() ? "RS232" : protocol) + " Serial Port";
}

std::string PortConfig::getDisplayLabel() const
{
    std::string label = manager_.getElement(port_id(manager_, port_, "label"));
    return label.empty() ? "Port " + std::to_string(port_) : label;
}

bool PortConfig::isDisconnected() const
{
    struct stat st;
    // stat follows links, so a link whose target device has gone counts as disconnected too.
    return stat(getDevice().c_str(), &st) != 0;
}

// Keeps the first word: "RS232 Serial Port" gives "RS232". Without a space find returns npos and
// the whole text comes back.
std::string serial_short_typedesc(const std::string &typedesc)
{
    return typedesc.substr(0, typedesc.find(' '));
}

} // namespace tarnvale
