// Users, permissions and roles over the configuration tree and the system's
// account database (the model is described in tarnvale/users.h).
#include <ctype.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"

namespace {

// What one user may reach.
struct rights {
    // The flags stand above the sets: portadmin opens all ports and outlets without a look at
    // them, and rights_of makes sure that admin brings portadmin along.
    bool admin = false;
    bool portadmin = false;
    std::set<int> ports;
    std::set<std::pair<std::string, int>> outlets;  // target, outlet (0 = every outlet)
};

// Commas and white space both separate, and runs of them yield no empty items: "a,, b" gives "a"
// and "b". The terminator is handled as a separator first, so the last item is stored too.
std::vector<std::string> split_list(const char *text)
{
    std::vector<std::string> items;
    std::string current;
    for (const char *p = text;; p++) {
        if (*p == '\0' || *p == ',' || isspace((unsigned char)*p)) {
            if (!current.empty())
                items.push_back(current);
            current.clear();
            if (*p == '\0')
                break;
        } else {
            current += *p;
        }
    }
    return items;
}

// Six digits at most keep the number far inside an int, so atoi cannot overflow. Signs and blanks
// are refused, and "0" fails the last test.
bool parse_positive(const std::string &text, int *value)
{
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = atoi(text.c_str());
    return *value > 0;
}

// "1,3,5-8": a malformed item grants nothing.
void add_ports(rights &r, const char *text)
{
    // "5-8" inserts 5, 6, 7 and 8. "8-5", "3-" and "-3" insert nothing, and a range may hold at
    // most 4096 ports, which bounds the set.
    for (const std::string &item : split_list(text)) {
        size_t dash = item.find('-');
        int low = 0, high = 0;
        if (dash == std::string::npos) {
            if (parse_positive(item, &low))
                r.ports.insert(low);
        } else if (parse_positive(item.substr(0, dash), &low) && parse_positive(item.substr(dash + 1), &high) &&
                   low <= high && high - low < 4096) {
            for (int p = low; p <= high; p++)
                r.ports.insert(p);
        }
    }
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = (char)tolower((unsigned char)c);
    return text;
}

// "port05:3,192.168.0.9:*": the target is everything before the last ':' (so an
// IPv6 address may stand there).
void add_outlets(rights &r, const char *text)
{
    for (const std::string &item : split_list(text)) {
        size_t colon = item.rfind(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        // Targets are stored in lower case, and outlet_allowed lowers its argument as well, so
        // case does not matter. "fe80::1:4" splits into target "fe80::1" and outlet 4.
        std::string target = lower(item.substr(0, colon));
        std::string outlet = item.substr(colon + 1);
        int n = 0;
        // The stored 0 can come only from "*", because parse_positive rejects a written 0.
        if (outlet == "*")
            r.outlets.insert({target, 0});
        else if (parse_positive(outlet, &n))
            r.outlets.insert({target, n});
    }
}

// Names of the system groups of an account (primary and supplementary).
std::vector<std::string> system_groups(const struct passwd *pw)
{
    std::vector<std::string> names;
    int count = 64;
    std::vector<gid_t> gids((size_t)count);
    // When 64 slots are too few the call fails and puts the needed number in count, so the second
    // try has room. If that fails too, the primary group alone remains.
    if (getgrouplist(pw->pw_name, pw->pw_gid, gids.data(), &count) < 0) {
        gids.resize((size_t)count);
        if (getgrouplist(pw->pw_name, pw->pw_gid, gids.data(), &count) < 0)
            count = 0;
    }
    gids.resize((size_t)count);
    // The primary group may now be listed twice; the set in groups_of removes the duplicate.
    gids.push_back(pw->pw_gid);
    for (gid_t gid : gids)
        if (const struct group *gr = getgrgid(gid))
            names.push_back(gr->gr_name);
    return names;
}

// Every group USER belongs to: SYSTEM_GROUPS and those configured for the user.
std::set<std::string> groups_of(const xml_element *root, const char *user, const char *const *system)
{
    std::set<std::string> names;
    for (const char *const *g = system; g && *g; g++)
        names.insert(*g);
    // Entries are numbered from 1 and the scan ends at the first without a username, so a gap
    // hides all users after it.
    for (int k = 1;; k++) {
        std::string entry = "config.users.user" + std::to_string(k);
        const char *username = tree_text(root, entry + ".username");
        if (*username == '\0')
            break;
        if (strcmp(username, user) == 0)
            for (const std::string &g : split_list(tree_text(root, entry + ".groups")))
                names.insert(g);
    }
    return names;
}

// Works out what a user may reach, for the permission object and the role mask alike. Group
// membership comes first, then the configured groups are walked and the rights of those the user
// is in are added up. Nothing takes a right away, so the order of the groups does not matter.
rights rights_of(const xml_element *root, const char *user, uid_t uid, const char *const *system)
{
    rights r;
    // Root is settled before the configuration is read, so it keeps full rights with an empty or
    // broken tree.
    if (uid == 0) {
        r.admin = r.portadmin = true;
        return r;
    }
    // The unauthenticated user gets nothing, whatever groups are passed in or configured under
    // that name.
    if (strcmp(user, TARNVALE_UNAUTH_USER) == 0)
        return r;
    std::set<std::string> mine = groups_of(root, user, system);
    if (mine.count(TARNVALE_ADMIN_GROUP))
        r.admin = true;
    for (int k = 1;; k++) {
        std::string group = "config.groups.group" + std::to_string(k);
        const char *name = tree_text(root, group + ".name");
        // As with users, the first group without a name ends the walk.
        if (*name == '\0')
            break;
        if (!mine.count(name))
            continue;
        add_ports(r, tree_text(root, group + ".ports"));
        add_outlets(r, tree_text(root, group + ".outlets"));
        const char *role = tree_text(root, group + ".role");
        if (strcasecmp(role, "admin") == 0)
            r.admin = true;
        else if (strcasecmp(role, "portadmin") == 0)
            r.portadmin = true;
    }
    // Done after the loop, since admin can come from the admin group or from the role of a
    // configured group.
    if (r.admin)
        r.portadmin = true;
    return r;
}

bool outlet_allowed(const rights &r, const std::string &target, int outlet)
{
    if (r.portadmin)
        return true;
    // Outlet 0 must not reach the lookup, where it would match the entry that stands for every
    // outlet.
    if (outlet < 1 || target.empty())
        return false;
    std::string t = lower(target);
    return r.outlets.count({t, outlet}) || r.outlets.count({t, 0});
}

} // namespace

struct tarnvale_users_permissions {
    rights r;
};

struct tarnvale_roles {
    int mask;
};

namespace {

// The system groups of an account as a NULL-terminated vector for rights_of.
struct group_names {
    // The pointers refer to the strings in names, so they last only as long as this object and
    // names must not change after construction. A copied object would still point into the first
    // one.
    std::vector<std::string> names;
    std::vector<const char *> pointers;
    explicit group_names(const struct passwd *pw) : names(system_groups(pw))
    {
        for (const std::string &n : names)
            pointers.push_back(n.c_str());
        // rights_of gets no length, so the null pointer marks the end.
        pointers.push_back(nullptr);
    }
};

} // namespace

// The caller owns the object and frees it with tarnvale_users_destroy_permissions_data. It is a
// snapshot: later changes to the tree do not affect it.
tarnvale_users_permissions *tarnvale_users_permissions_for(const xml_element *root, const char *user, uid_t uid,
                                                           const char *const *system_groups)
{
    auto *perms = new (std::nothrow) tarnvale_users_permissions;
    if (perms == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    perms->r = rights_of(root, user, uid, system_groups);
    return perms;
}

// Bits are only added, so repeated calls with the same mask collect the roles of several users.
// The mask is allocated on the first call, when *roles is null, and starts at 0.
int roles_add_for(tarnvale_roles **roles, const xml_element *root, const char *user, uid_t uid,
                  const char *const *system_groups)
{
    if (*roles == nullptr) {
        *roles = static_cast<tarnvale_roles *>(calloc(1, sizeof **roles));
        if (*roles == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    rights r = rights_of(root, user, uid, system_groups);
    if (r.admin)
        (*roles)->mask |= ROLE_ADMIN;
    if (r.portadmin)
        (*roles)->mask |= ROLE_PORTADMIN;
    return 0;
}

extern "C" {

// The rights are those of the account with GID as its primary group, which may differ from the one
// in the account database.
tarnvale_users_permissions *tarnvale_users_load_permissions(xmldb *db, uid_t uid, gid_t gid)
{
    const struct passwd *found = getpwuid(uid);
    if (found == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    struct passwd pw = *found;
    // getpwuid returns static storage that later account lookups may overwrite, so the name is
    // copied before the groups are read. Other pointers in pw still refer to that storage.
    std::string name = pw.pw_name;
    pw.pw_name = &name[0];
    pw.pw_gid = gid;
    group_names groups(&pw);
    return tarnvale_users_permissions_for(xmldb_root(db), name.c_str(), uid, groups.pointers.data());
}

void tarnvale_users_destroy_permissions_data(tarnvale_users_permissions *perms)
{
    delete perms;
}

// Port numbers start at 1; lower ones are denied even to a port administrator.
int tarnvale_users_isportallowed_with_perms(int port, const tarnvale_users_permissions *perms)
{
    if (perms == nullptr || port < 1)
        return 0;
    return perms->r.portadmin || perms->r.ports.count(port) ? 1 : 0;
}

int tarnvale_users_isoutletallowedbyaddress_with_perms(const char *address, int outlet,
                                                      const tarnvale_users_permissions *perms)
{
    if (perms == nullptr || address == nullptr)
        return 0;
    return outlet_allowed(perms->r, address, outlet) ? 1 : 0;
}

int tarnvale_users_isoutletallowedbydevice_with_perms(const char *device, int outlet,
                                                     const tarnvale_users_permissions *perms)
{
    if (perms == nullptr || device == nullptr)
        return 0;
    // Just the last path part is compared: "/dev/port05" is looked up as "port05", which does not
    // match a target written as "port5".
    const char *base = strrchr(device, '/');
    return outlet_allowed(perms->r, base ? base + 1 : device, outlet) ? 1 : 0;
}

int tarnvale_users_isportadmin_with_perms(const tarnvale_users_permissions *perms)
{
    return perms && perms->r.portadmin ? 1 : 0;
}

// Slot i stands for port i + 1 and is set to 1 or 0, so the whole array is overwritten and needs
// no clearing beforehand.
int tarnvale_users_getallowedports_with_perms(unsigned char *ports, size_t count,
                                              const tarnvale_users_permissions *perms)
{
    if (ports == nullptr || perms == nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (size_t i = 0; i < count; i++)
        ports[i] = (unsigned char)(i < (size_t)INT32_MAX && tarnvale_users_isportallowed_with_perms((int)i + 1, perms));
    return 0;
}

int tarnvale_users_ispwingroup(const struct passwd *pw, const struct group *gr)
{
    if (pw == nullptr || gr == nullptr)
        return 0;
    // The primary group is compared by number, since the member list of a group usually leaves out
    // the accounts that have it as their primary group.
    if (pw->pw_gid == gr->gr_gid)
        return 1;
    for (char **member = gr->gr_mem; member && *member; member++)
        if (strcmp(*member, pw->pw_name) == 0)
            return 1;
    return 0;
}

// *roles must be null or come from an earlier call. An unknown account gives ENOENT and leaves it
// as it was.
int roles_add_from_user(tarnvale_roles **roles, const xml_element *root, const char *username)
{
    if (roles == nullptr || username == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const struct passwd *found = getpwnam(username);
    if (found == nullptr) {
        errno = ENOENT;
        return -1;
    }
    struct passwd pw = *found;
    std::string name = pw.pw_name;
    pw.pw_name = &name[0];
    group_names groups(&pw);
    return roles_add_for(roles, root, name.c_str(), pw.pw_uid, groups.pointers.data());
}

// With several bits in role all of them must be set; a role of 0 or a null mask answers 0.
int roles_has(const tarnvale_roles *roles, int role)
{
    return roles && role && (roles->mask & role) == role ? 1 : 0;
}

// Matches the calloc in roles_add_for; null is accepted.
void roles_free(tarnvale_roles *roles)
{
    free(roles);
}

} // extern "C"
