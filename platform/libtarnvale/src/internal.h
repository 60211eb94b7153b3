// Pieces of the support library shared between its sources and its tests.
#pragma once

#include <errno.h>
#include <sys/types.h>

#include "tarnvale.h"

// A function of a family not built on this platform yet: fail, never pretend.
#define TARNVALE_ENOSYS(value) \
    do {                       \
        errno = ENOSYS;        \
        return value;          \
    } while (0)

// Pid and lock files under DIR (the public functions pass the real directories).
int tarnvale_pidfile_create_in(const char *dir, const char *name);
int tarnvale_pidfile_clear_in(const char *dir, const char *name);
int tarnvale_pidfile_valid_in(const char *dir, const char *name);
int tarnvale_lockfile_valid_in(const char *dir, const char *name);

// Serial port nodes counted in DIR ("/dev").
unsigned tarnvale_serial_count_in(const char *dir);

// A store connection to the socket at PATH whose calls are bounded by TIMEOUT_MS.
tallyd_conn *tallyd_conn_open(const char *path, int timeout_ms);

// The permission model for USER (uid UID) whose system groups are SYSTEM_GROUPS
// (NULL-terminated names); the public functions take them from the account database.
tarnvale_users_permissions *tarnvale_users_permissions_for(const xml_element *root, const char *user, uid_t uid,
                                                           const char *const *system_groups);
int roles_add_for(tarnvale_roles **roles, const xml_element *root, const char *user, uid_t uid,
                  const char *const *system_groups);

#ifdef __cplusplus
#include <string>

// Lookups below a configuration root element, shared by the reader and the
// functions that are handed a root: text ("" when absent), a decimal number
// (false when absent or not a number) and a count (0 when absent or negative).
const char *tree_text(const xml_element *root, const std::string &id);
bool tree_number(const xml_element *root, const std::string &id, long long *value);
size_t tree_size(const xml_element *root, const std::string &id);
#endif
