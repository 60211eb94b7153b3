// The decisions behind port_access_allowed and outlet_access_allowed, with the
// configuration and the TACACS+ server reached through an operations table so
// that tests can give every input without a server.
#pragma once

#include "portaccess.h"

struct access_ops {
    // A configuration handle for one decision (closed with xmldb_close), or NULL.
    xmldb *(*open_config)(void *ctx);
    // TACACS+ answer for ACCOUNT and OBJECT: 1, 0 or -1.
    int (*authorize)(void *ctx, xmldb *db, const char *account, const char *object);
    void *ctx;
};

// The production table: /etc/config/config.xml and tacacs_authorize.
extern const struct access_ops access_default_ops;

int port_access_check(const struct access_ops *ops, int port, int unauth_access, uid_t uid);
int outlet_access_check(const struct access_ops *ops, const struct port_outlet *outlet, int unauth_access,
                        uid_t uid);
