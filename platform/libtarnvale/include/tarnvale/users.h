// Users, permissions and roles.
//
// Permission model. Accounts and groups are the system's (getpwnam, getgrnam,
// getgrouplist); the configuration tree adds what each group may reach:
//
//   config.users.userK.username   an account the appliance knows (K = 1, 2, ...
//                                 up to the first empty username)
//   config.users.userK.groups     further groups of that account, names separated
//                                 by ',' or blanks
//   config.groups.groupK.name     a group (K = 1, 2, ... up to the first empty name)
//   config.groups.groupK.ports    serial ports its members may use: numbers and
//                                 ranges, "1,3,5-8"
//   config.groups.groupK.outlets  power outlets its members may switch: items
//                                 TARGET:OUTLET separated by ',' or blanks, TARGET
//                                 being a serial power device's port name
//                                 ("port05") or a network power device's address,
//                                 OUTLET a number or "*" for all of that target's
//                                 outlets
//   config.groups.groupK.role     "admin" or "portadmin"; anything else: none
//
// A user belongs to a group named G when the system account is in the system group
// G (primary or supplementary) or G is listed in the user's configured groups. The
// user's rights are the union over the configured groups he belongs to. The admin
// role (ROLE_ADMIN) is held by uid 0, by members of the group "admin" and by
// members of a group whose role is "admin". The port-administrator right
// (tarnvale_users_isportadmin_with_perms) is held by everyone with the admin role
// and by members of a group whose role is "portadmin"; a port administrator may
// use every port and switch every outlet. The account "unauth" never holds a
// role. Remote users whose primary group is "netgrp" are given local rights by
// their callers; the model itself treats "netgrp" like any group.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <stddef.h>
#include <sys/types.h>

#include "tarnvale/xmldb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARNVALE_ADMIN_GROUP "admin"
#define TARNVALE_NETWORK_GROUP "netgrp"
#define TARNVALE_UNAUTH_USER "unauth"

typedef struct tarnvale_users_permissions tarnvale_users_permissions;

// The rights of the account UID (primary group GID) under DB's tree. NULL with
// errno: ENOENT when UID has no account, ENOMEM.
tarnvale_users_permissions *tarnvale_users_load_permissions(xmldb *db, uid_t uid, gid_t gid);
void tarnvale_users_destroy_permissions_data(tarnvale_users_permissions *perms);

// 1 when the user may use serial port PORT (numbered from 1), else 0 (also for a
// NULL descriptor or a port below 1).
int tarnvale_users_isportallowed_with_perms(int port, const tarnvale_users_permissions *perms);

// 1 when the user may switch OUTLET (from 1) of the network power device at
// ADDRESS (compared without regard to case), else 0.
int tarnvale_users_isoutletallowedbyaddress_with_perms(const char *address, int outlet,
                                                      const tarnvale_users_permissions *perms);

// 1 when the user may switch OUTLET of the serial power device on DEVICE (a path
// such as "/dev/port05" or its last component "port05"), else 0.
int tarnvale_users_isoutletallowedbydevice_with_perms(const char *device, int outlet,
                                                     const tarnvale_users_permissions *perms);

// 1 when the user holds the port-administrator right (administers all ports).
int tarnvale_users_isportadmin_with_perms(const tarnvale_users_permissions *perms);

// Fill PORTS[0 .. COUNT-1] with 1 for each port (PORTS[i] is port i + 1) the user
// may use and 0 for the others. 0, or -1 with errno EINVAL.
int tarnvale_users_getallowedports_with_perms(unsigned char *ports, size_t count,
                                              const tarnvale_users_permissions *perms);

// Nonzero when the account PW belongs to group GR: GR is its primary group or it
// is listed among GR's members. 0 also when either is NULL.
int tarnvale_users_ispwingroup(const struct passwd *pw, const struct group *gr);

// Roles.
enum {
    ROLE_ADMIN = 1 << 0,      // administers the appliance
    ROLE_PORTADMIN = 1 << 1,  // administers every serial port
};

typedef struct tarnvale_roles tarnvale_roles;

// Add the roles of the account USERNAME under the configuration tree ROOT (the
// root element, e.g. xmldb_root) to *ROLES, creating the set when *ROLES is NULL.
// 0, or -1 with errno: ENOENT when the account does not exist, ENOMEM.
int roles_add_from_user(tarnvale_roles **roles, const xml_element *root, const char *username);

// 1 when the set holds ROLE (ROLE_ADMIN, ...), else 0 (also for NULL).
int roles_has(const tarnvale_roles *roles, int role);

void roles_free(tarnvale_roles *roles);

#ifdef __cplusplus
}
#endif
