/*
 * Turns a uid and a port or outlet into 1 (allowed) or 0 (refused). The entry points wrap the
 * request in an access_subject, whose function pointers hide which of the two it is, and hand it
 * to check. That settles root and the unauth account without the configuration, then loads the
 * account, the tree and the permissions and lets decide apply the configured mode. The tree and
 * the TACACS+ answer come through the access_ops table passed down, so the same path runs with the
 * default table or a caller's own. A lookup that fails in check refuses.
 */
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "access_internal.h"
#include "portlib/log.h"
#include "tacplus.h"

namespace {

enum access_mode { MODE_LOCAL, MODE_TACACS, MODE_LOCALTACACS, MODE_TACACSLOCAL, MODE_TACACSDOWNLOCAL };

access_mode read_mode(xmldb *db)
{
    static const struct {
        const char *name;
        access_mode mode;
    } MODES[] = {
        {"tacacs", MODE_TACACS},
        {"localtacacs", MODE_LOCALTACACS},
        {"tacacslocal", MODE_TACACSLOCAL},
        {"tacacsdownlocal", MODE_TACACSDOWNLOCAL},
    };
    // Tested before the type, so with the flag off even "tacacs" means the local test and no
    // server is contacted.
    if (!xmldb_getbool(db, "config.auth", "useremotegroups"))
        return MODE_LOCAL;
    const char *type = xmldb_getstring(db, "config.auth", "type");
    // Whole names are compared without regard to case: "TacacsDownLocal" matches, while "radius"
    // or an empty type runs through to MODE_LOCAL.
    for (const auto &m : MODES)
        if (strcasecmp(type, m.name) == 0)
            return m.mode;
    return MODE_LOCAL;
}

// Compares the primary gid only; a user who is just listed as a member of the group does not
// count. If the group does not exist, nobody gets the fallback.
bool primary_group_is_netgrp(const struct passwd *pw)
{
    const struct group *gr = getgrnam(ACCESS_NETWORK_GROUP);
    return gr != nullptr && gr->gr_gid == pw->pw_gid;
}

// What differs between a port and an outlet: the local test and the TACACS+ ask.
struct access_subject {
    // Any value other than 0 allows; decide reduces it to 1.
    int (*local)(const struct access_subject *subject, xmldb *db, const tarnvale_users_permissions *perms);
    // Gives 1, 0 or -1. As -1 would count as true, callers must compare with 1 and not test the
    // bare value.
    int (*remote)(const struct access_subject *subject, const struct access_ops *ops, xmldb *db,
                  const char *account);
    // 0 for an outlet, just as outlet is null for a port; only the function pair set for that kind
    // reads its field.
    int port;
    const struct port_outlet *outlet;
};

// The mode table. LOCAL and REMOTE are asked only when the mode needs them.
int decide(access_mode mode, const struct access_subject *subject, const struct access_ops *ops, xmldb *db,
           const struct passwd *pw, const tarnvale_users_permissions *perms)
{
    auto local = [&]() { return subject->local(subject, db, perms) ? 1 : 0; };
    auto remote = [&]() { return subject->remote(subject, ops, db, pw->pw_name); };
    int r;
    switch (mode) {
    case MODE_TACACS:
        // No decision counts as a refusal here: with the server down, a user outside the network
        // group is refused even with local rights.
        if (remote() == 1)
            return 1;
        return primary_group_is_netgrp(pw) ? local() : 0;
    case MODE_LOCALTACACS:
        // The short circuit matters: a user with local rights never waits for the server.
        return local() || remote() == 1;
    case MODE_TACACSLOCAL:
        // The server is asked first, so with a dead one even a user with local rights waits for
        // the time-out before the local test.
        return remote() == 1 || local();
    case MODE_TACACSDOWNLOCAL:
        r = remote();
        // Only a missing decision opens the local test to everyone. A user with local rights but
        // outside the network group gets 1 when the server is down, yet 0 when it answers with a
        // refusal.
        if (r == -1)
            return local();
        if (r == 1)
            return 1;
        return primary_group_is_netgrp(pw) ? local() : 0;
    case MODE_LOCAL:
        break;
    }
    return local();
}

int check(const struct access_ops *ops, const struct access_subject *subject, int unauth_access, uid_t uid)
{
    // Comes before every lookup, so root keeps access when the accounts or the configuration
    // cannot be read.
    if (uid == 0)
        return 1;
    if (unauth_access) {
        const struct passwd *unauth = getpwnam(ACCESS_UNAUTH_USER);
        // Refuses everyone but root, including users whose local rights would have sufficed.
        if (unauth == nullptr) {
            log_message(LOG_P_ERROR, "'unauth' user not found");
            return 0;
        }
        // A match returns without reading the tree; any other uid goes on to the usual decision.
        if (unauth->pw_uid == uid)
            return 1;
    }
    // getpwuid's record is overwritten by the next lookup: keep a copy.
    struct passwd pwbuf, *pw = nullptr;
    // The record's strings, pw_name among them, point into this array, so it must live as long as
    // pw is in use. A record that does not fit makes the lookup fail, which refuses.
    char strings[2048];
    // An unknown uid is not an error for getpwuid_r: it returns 0 and sets pw to null, so both
    // have to be tested.
    if (getpwuid_r(uid, &pwbuf, strings, sizeof strings, &pw) != 0 || pw == nullptr) {
        log_message(LOG_P_ERROR, "No user on system with id: %d", int(uid));
        return 0;
    }
    // Opened anew for each decision. From here on every return has to close it.
    xmldb *db = ops->open_config(ops->ctx);
    if (db == nullptr) {
        log_message(LOG_P_ERROR, "Database lookup failed");
        return 0;
    }
    tarnvale_users_permissions *perms = tarnvale_users_load_permissions(db, pw->pw_uid, pw->pw_gid);
    if (perms == nullptr) {
        log_message(LOG_P_FATAL, "Not enough memory to allocate tarnvale_users_permissions descriptor");
        xmldb_close(db);
        return 0;
    }
    // decide uses both the permissions and the tree, so they are released only after it returns.
    int allowed = decide(read_mode(db), subject, ops, db, pw, perms);
    tarnvale_users_destroy_permissions_data(perms);
    xmldb_close(db);
    return allowed;
}

int port_local(const struct access_subject *subject, xmldb *, const tarnvale_users_permissions *perms)
{
    return tarnvale_users_isportallowed_with_perms(subject->port, perms);
}

int port_remote(const struct access_subject *subject, const struct access_ops *ops, xmldb *db, const char *account)
{
    char object[32];
    // At least two digits: 5 gives port05 and 12 gives port12. The server's rules must use the
    // same form.
    snprintf(object, sizeof object, "port%02d", subject->port);
    return ops->authorize(ops->ctx, db, account, object);
}

int outlet_local(const struct access_subject *subject, xmldb *db, const tarnvale_users_permissions *perms)
{
    return outlet_allowed_local(db, subject->outlet, perms);
}

// The outlet's object name, logging when it has none.
int outlet_object(const struct port_outlet *outlet, char *buf, size_t size)
{
    if (access_outlet_object(outlet, buf, size) == 0)
        return 0;
    log_message(LOG_P_FATAL, "Could not allocate RPC lookup string");
    return -1;
}

int outlet_remote(const struct access_subject *subject, const struct access_ops *ops, xmldb *db,
                  const char *account)
{
    char object[64];
    // An outlet without a name counts as no decision and the server is not asked, so
    // tacacsdownlocal goes on to the local test.
    if (outlet_object(subject->outlet, object, sizeof object) < 0)
        return -1;
    return ops->authorize(ops->ctx, db, account, object);
}

// The record's target is a fixed field that need not end in a 0 byte: a
// terminated copy, never read past the field.
void outlet_target(const struct port_outlet *outlet, char target[PORT_OUTLET_TARGET_LEN + 1])
{
    memcpy(target, outlet->target, PORT_OUTLET_TARGET_LEN);
    target[PORT_OUTLET_TARGET_LEN] = '\0';
}

xmldb *open_default(void *)
{
    return xmldb_open(nullptr);
}

int authorize_default(void *, xmldb *db, const char *account, const char *object)
{
    return tacacs_authorize(db, account, object);
}

} // namespace

// The context is null because neither default function looks at it.
const struct access_ops access_default_ops = {open_default, authorize_default, nullptr};

int port_access_check(const struct access_ops *ops, int port, int unauth_access, uid_t uid)
{
    struct access_subject subject = {port_local, port_remote, port, nullptr};
    return check(ops, &subject, unauth_access, uid);
}

int outlet_access_check(const struct access_ops *ops, const struct port_outlet *outlet, int unauth_access,
                        uid_t uid)
{
    // Tested ahead of check, so without an outlet even root gets 0.
    if (outlet == nullptr)
        return 0;
    struct access_subject subject = {outlet_local, outlet_remote, 0, outlet};
    return check(ops, &subject, unauth_access, uid);
}

int port_access_allowed(int port, int unauth_access, uid_t uid)
{
    return port_access_check(&access_default_ops, port, unauth_access, uid);
}

int outlet_access_allowed(const struct port_outlet *outlet, int unauth_access, uid_t uid)
{
    return outlet_access_check(&access_default_ops, outlet, unauth_access, uid);
}

int access_outlet_object(const struct port_outlet *outlet, char *buf, size_t size)
{
    char target[PORT_OUTLET_TARGET_LEN + 1];
    outlet_target(outlet, target);
    const char *name;
    if (outlet->type == PORT_OUTLET_NETWORK) {
        name = target;
    } else if (outlet->type == PORT_OUTLET_SERIAL) {
        // Takes the path from the first "port" on: /dev/port05 with outlet 3 becomes
        // rpc-port05-outlet03, while /dev/ttyS1 has no such part and gives -1.
        name = strstr(target, "port");
        if (name == nullptr)
            return -1;
    } else {
        return -1;
    }
    int n = snprintf(buf, size, "rpc-%s-outlet%02u", name, unsigned(outlet->outlet));
    // snprintf returns the length it needed, so a result equal to size is already cut off. The
    // example name has 19 characters and needs 20 bytes. A shortened name must not be used, as it
    // could match another object.
    return n >= 0 && size_t(n) < size ? 0 : -1;
}

int outlet_allowed_local(xmldb *, const struct port_outlet *outlet, const tarnvale_users_permissions *perms)
{
    char target[PORT_OUTLET_TARGET_LEN + 1];
    outlet_target(outlet, target);
    // A number above the int range becomes 0 instead of turning negative in the conversion.
    int number = outlet->outlet > 0x7fffffff ? 0 : int(outlet->outlet);
    if (outlet->type == PORT_OUTLET_NETWORK)
        return tarnvale_users_isoutletallowedbyaddress_with_perms(target, number, perms) ? 1 : 0;
    if (outlet->type == PORT_OUTLET_SERIAL)
        return tarnvale_users_isoutletallowedbydevice_with_perms(target, number, perms) ? 1 : 0;
    return 0;
}

int tacacs_authorize(xmldb *db, const char *account, const char *object)
{
    const char *service = xmldb_getstring(db, "config.auth.tacacs", "service");
    if (service[0] == '\0')
        service = ACCESS_DEFAULT_SERVICE;
    struct tac_config *cfg = tac_config_from_db(db);
    if (cfg == nullptr)
        return -1;
    // Stays -1 unless a reply is read, so a failed connect, attribute or send all mean no
    // decision.
    int result = -1;
    struct tac_attrib *attrs = nullptr;
    tac_session *s = tac_connect_config(cfg);
    // The order counts: each step runs only when the one before it worked, and the attribute must
    // be in the list before the request is sent.
    if (s != nullptr && tac_add_attrib(&attrs, "service", service) == 0 &&
        tac_author_send(s, account, object, "", attrs) == 0) {
        struct tac_author_reply reply;
        int status = tac_author_read(s, &reply);
        // The reply is released only when the read succeeded; a negative status leaves it alone.
        if (status >= 0)
            tac_author_reply_free(&reply);
        // PASS_ADD gives 1; other positive statuses such as FAIL or PASS_REPL give 0. ERROR, 0 and
        // negative values leave -1, which can open the local test.
        if (status == TAC_PLUS_AUTHOR_STATUS_PASS_ADD)
            result = 1;
        else if (status > 0 && status != TAC_PLUS_AUTHOR_STATUS_ERROR)
            result = 0;
        log_message(LOG_P_DEBUG, "TACACS+ authorization of %s for %s: status %d, result %d", account, object,
                    status, result);
    }
    // Runs whether or not the exchange worked, so the session, the attributes and the client
    // configuration are released on every path past the configuration check.
    tac_close(s);
    tac_free_attrib(&attrs);
    tac_config_free(cfg);
    return result;
}

// Asks the server directly with the caller's open tree; neither the mode nor the local permissions
// play a part.
int tacacs_authorize_outlet(xmldb *db, const char *account, const struct port_outlet *outlet)
{
    char object[64];
    if (outlet_object(outlet, object, sizeof object) < 0)
        return -1;
    return tacacs_authorize(db, account, object);
}
