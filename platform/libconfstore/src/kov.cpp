// The kov host list of one user (the list and its form are described in
// confstore.h at kov_writeconfig).
#include "confstore.h"

#include <ctype.h>
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>

#include "tarnvale/users.h"
#include "tarnvale/xmldb.h"

namespace tarnvale {

namespace utilities {

namespace {

// A component of an element id that names a secret.
bool names_secret(std::string component)
{
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF, which a plain char above 127 can be.
    for (char &c : component)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The words match as substrings of the lowered component, so "SnmpCommunity" and "hostkey"
    // count as secret too.
    static const char *const words[] = {"password", "passwd", "passphrase", "community", "secret", "key"};
    for (const char *word : words)
        if (component.find(word) != std::string::npos)
            return true;
    return false;
}

bool holds_secret(const std::string &relative, char sep)
{
    // Parent components are tested as well as the last one, so a secret name high in the id hides
    // the whole subtree below it.
    for (const std::string &component : split(relative, std::string(1, sep)))
        if (names_secret(component))
            return true;
    return false;
}

// The number K of a component "hostK" (K from 1, no leading zero), 0 otherwise.
unsigned host_number(const std::string &component)
{
    static const std::string prefix = "host";
    // Nine digits at most are accepted, so the largest number, 999999999, fits in unsigned and
    // strtoul cannot overflow. "host", "host0", "host07" and "host1x" all give 0.
    if (component.size() <= prefix.size() || component.size() > prefix.size() + 9 ||
        !starts_with(component, prefix) || component[prefix.size()] == '0' ||
        component.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
        return 0;
    return static_cast<unsigned>(strtoul(component.c_str() + prefix.size(), nullptr, 10));
}

// One line per element: control characters that would break it become blanks.
std::string one_line(std::string value)
{
    for (char &c : value)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return value;
}

// Elements of one host, id relative to the host to text.
typedef std::map<std::string, std::string> Host;

bool may_see(const Host &host, char sep, const tarnvale_users_permissions *perms)
{
    if (tarnvale_users_isportadmin_with_perms(perms))
        return true;
    auto address = host.find("address");
    auto outlets = host.find(std::string("power") + sep + "outlets");
    // The count starts at the maximum and is lowered only by a whole number from 1 to
    // KOV_MAX_OUTLETS - 1. With a missing text, "0", "-1" or "8x" the maximum stays.
    unsigned long count = KOV_MAX_OUTLETS;
    if (outlets != host.end()) {
        char *end = nullptr;
        unsigned long n = strtoul(outlets->second.c_str(), &end, 10);
        if (end != outlets->second.c_str() && *end == '\0' && n > 0 && n < count)
            count = n;
    }
    // One permitted outlet is enough to show the host. The address is dereferenced unchecked, so a
    // caller must first make sure that the host has one.
    for (unsigned long outlet = 1; outlet <= count; outlet++)
        if (tarnvale_users_isoutletallowedbyaddress_with_perms(address->second.c_str(), static_cast<int>(outlet),
                                                               perms))
            return true;
    return false;
}

} // namespace

int kov_writeconfig(ConfigManager &manager, const std::string &login, std::ostream &out)
{
    const struct passwd *pw = getpwnam(login.c_str());
    if (pw == nullptr || !manager.isLoaded()) {
        errno = pw == nullptr ? ENOENT : EINVAL;
        return -1;
    }
    // Copy the ids out at once: getpwnam returns static storage that a later passwd lookup may
    // overwrite.
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    xmldb *db = xmldb_open(manager.getPath().c_str());
    tarnvale_users_permissions *perms = db ? tarnvale_users_load_permissions(db, uid, gid) : nullptr;
    // Keep the errno of the failed open or load, since closing the database may change it.
    int saved = errno;
    xmldb_close(db);
    if (perms == nullptr) {
        errno = saved;
        return -1;
    }

    const char sep = manager.getSeparator()[0];
    const std::string base = std::string("config") + sep + "kov" + sep + "hosts";
    const unsigned total = manager.getSize(base);
    std::map<std::string, std::string> elements;
    manager.getSubElements(base, elements);
    // Host number to its elements.
    std::map<unsigned, Host> hosts;
    for (const auto &kv : elements) {
        // Skip the list element itself, so that what follows has at least one character after the
        // separator.
        if (kv.first.size() <= base.size() + 1 || kv.first[base.size()] != sep)
            continue;
        std::string rest = kv.first.substr(base.size() + 1);
        size_t cut = rest.find(sep);
        unsigned k = host_number(rest.substr(0, cut));
        // With '.' as separator, "host2.power.outlets" gives k = 2 and the relative id
        // "power.outlets". "total" gives 0 and is skipped, as are hosts numbered beyond the list's
        // size and a host element without a child id.
        if (k == 0 || k > total || cut == std::string::npos)
            continue;
        std::string relative = rest.substr(cut + 1);
        if (!holds_secret(relative, sep))
            hosts[k][relative] = kv.second;
    }

    for (const auto &host : hosts) {
        auto address = host.second.find("address");
        // The address tests must come before may_see, which relies on them. Hosts come out in
        // numeric order because the map is keyed by number, so host10 follows host9.
        if (address == host.second.end() || address->second.empty() || !may_see(host.second, sep, perms))
            continue;
        const std::string id = base + sep + "host" + std::to_string(host.first) + sep;
        for (const auto &kv : host.second)
            out << id << kv.first << ' ' << one_line(kv.second) << '\n';
    }
    tarnvale_users_destroy_permissions_data(perms);
    // Flush before testing the stream, otherwise an error in still buffered output would go
    // unreported.
    out.flush();
    if (!out) {
        errno = EIO;
        return -1;
    }
    return 0;
}

} // namespace utilities

} // namespace tarnvale
