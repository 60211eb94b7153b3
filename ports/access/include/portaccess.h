// Port access control of the port manager: may a local user connect to a port's
// data socket, may the peer of a power command switch an outlet. Both combine the
// local permissions (support library) with TACACS+ authorization according to
// config.auth.type, read from /etc/config/config.xml at each decision:
//
//   config.auth.type             local (also empty or missing), tacacs,
//                                localtacacs, tacacslocal, tacacsdownlocal (any
//                                case); any other value behaves as local
//   config.auth.useremotegroups  TACACS+ is asked only when this is true
//   config.auth.tacacs.service   the TACACS+ service, "raccess" when empty
//   (servers, secret and time-out of the TACACS+ client: see tacplus.h)
//
// With R the TACACS+ answer (1 authorized, 0 refused, -1 no decision):
//   tacacs           R = 1 allows; else a user whose primary group is "netgrp" gets
//                    the local test, anyone else is refused
//   localtacacs      the local test; when it refuses, R = 1 allows
//   tacacslocal      R = 1 allows; else the local test
//   tacacsdownlocal  R = -1 gives the local test, R = 1 allows, R = 0 as tacacs
// The server is asked only when the mode needs its answer. A TACACS+ exchange is
// bounded by the client's time-out (5 s by default), so a dead server holds the
// caller that long at most.
//
// uid 0 is always allowed. On a port open to unauthenticated access (its
// unauthtel or unauthssh flag set) the account "unauth" is allowed too; such a
// port refuses everyone else when that account is missing. The outlets of a port
// follow the same rule: "unauth" may switch only the outlets of ports open to
// unauthenticated access.
#pragma once

#include <sys/types.h>

#include "portlib/xmlconfig.h"
#include "tarnvale/users.h"
#include "tarnvale/xmldb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ACCESS_UNAUTH_USER TARNVALE_UNAUTH_USER
#define ACCESS_NETWORK_GROUP TARNVALE_NETWORK_GROUP
#define ACCESS_DEFAULT_SERVICE "raccess"

// May UID use serial port PORT (from 1)? UNAUTH_ACCESS: the port's unauthtel or
// unauthssh flag. 1 allowed, 0 refused.
int port_access_allowed(int port, int unauth_access, uid_t uid);

// May UID switch OUTLET, one of the outlets of a port whose unauthenticated-access
// flag is UNAUTH_ACCESS? 1 allowed, 0 refused.
int outlet_access_allowed(const struct port_outlet *outlet, int unauth_access, uid_t uid);

// TACACS+ authorization of ACCOUNT for OBJECT ("port05", "rpc-port05-outlet03")
// with the service of DB's tree: 1 authorized (PASS_ADD), 0 refused (FAIL,
// PASS_REPL, FOLLOW, ...), -1 no decision (no server reachable, time-out, ERROR,
// a reply that fails a check).
int tacacs_authorize(xmldb *db, const char *account, const char *object);

// The same for an outlet's object name; -1 when it has none.
int tacacs_authorize_outlet(xmldb *db, const char *account, const struct port_outlet *outlet);

// The outlet's TACACS+ object name into BUF: "rpc-%s-outlet%02d" with the host
// address of a network outlet, or the part of a serial outlet's device path from
// "port" on. 0, or -1 (a serial path without "port", an unknown type, no room).
int access_outlet_object(const struct port_outlet *outlet, char *buf, size_t size);

// The local test: by address for a network outlet, by device for a serial one.
// 1 allowed, 0 refused (also for an unknown outlet type).
int outlet_allowed_local(xmldb *db, const struct port_outlet *outlet, const tarnvale_users_permissions *perms);

#ifdef __cplusplus
}
#endif
