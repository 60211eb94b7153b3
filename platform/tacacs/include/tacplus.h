// TACACS+ client: authorization requests and replies (12-byte header, MD5
// pseudo-pad body obfuscation), each exchange bounded in time.
//
// Where the client finds its servers: the configuration tree
// (/etc/config/config.xml, read through the support library's reader):
//
//   config.auth.tacacs.servers.total            number of servers, tried in order
//   config.auth.tacacs.servers.serverK.address  numeric IPv4 or IPv6 address
//                                               (names are not resolved: a lookup
//                                               could not be bounded)
//   config.auth.tacacs.servers.serverK.port     TCP port, 49 when empty
//   config.auth.tacacs.secret                   the shared secret, veiled as the
//                                               tree's other passwords are (pwveil);
//                                               empty: no secret, bodies travel
//                                               unobfuscated
//   config.auth.tacacs.timeout                  seconds that connecting, sending
//                                               and reading the reply may take
//                                               together; 5 when empty or below 1,
//                                               at most 60
//   config.auth.tacacs.service                  read by the callers, not here
//
// Servers beyond TAC_MAX_SERVERS, addresses that are not numeric and ports that
// are not 1..65535 are skipped with a log line. The secret is never logged.
//
// A reply counts only when every check passes: major version 0xC, type
// authorization, sequence number 2, the request's session id, a body of at most
// TAC_MAX_BODY bytes whose fields add up to its length, and, whenever a secret is
// configured, an obfuscated body (a reply flagged unencrypted is refused).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tarnvale/xmldb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAC_PLUS_PORT 49
#define TAC_DEFAULT_TIMEOUT 5  // seconds
#define TAC_MAX_TIMEOUT 60
#define TAC_MAX_SERVERS 8
#define TAC_MAX_BODY 65536     // longest reply body accepted
#define TAC_FIELD_MAX 255      // longest user, port, address and attribute
#define TAC_ADDRESS_LEN 64

// Authorization reply statuses.
enum {
    TAC_PLUS_AUTHOR_STATUS_PASS_ADD = 0x01,
    TAC_PLUS_AUTHOR_STATUS_PASS_REPL = 0x02,
    TAC_PLUS_AUTHOR_STATUS_FAIL = 0x10,
    TAC_PLUS_AUTHOR_STATUS_ERROR = 0x11,
    TAC_PLUS_AUTHOR_STATUS_FOLLOW = 0x21,
};

struct tac_server {
    char address[TAC_ADDRESS_LEN];
    unsigned short port;
};

struct tac_config {
    struct tac_server servers[TAC_MAX_SERVERS];
    unsigned server_count;
    char *secret;    // NULL or "" when none; wiped when freed
    int timeout_ms;  // budget of one exchange: connect, send and reply together
};

// The client configuration from /etc/config/config.xml, or from an open reader.
// NULL with errno: the file cannot be read, ENOMEM, or EINVAL when the secret is
// not a veiled password the appliance's key opens. No server configured is not an
// error here; connecting then fails.
struct tac_config *tac_config_load(void);
struct tac_config *tac_config_from_db(xmldb *db);
void tac_config_free(struct tac_config *cfg);

// Attribute-value pairs "name=value", in a singly linked list.
struct tac_attrib {
    char *attr;  // NUL-terminated text
    size_t len;  // its length on the wire
    struct tac_attrib *next;
};

// Append "NAME=VALUE" to *LIST. 0, or -1 with errno EINVAL (empty name, a name
// holding '=' or '*', or longer than TAC_FIELD_MAX together) or ENOMEM.
int tac_add_attrib(struct tac_attrib **list, const char *name, const char *value);
// Free the list and set *LIST to NULL.
void tac_free_attrib(struct tac_attrib **list);

typedef struct tac_session tac_session;

// Connect to the first configured server that accepts, within the configuration's
// time budget, which then goes on running for the send and the reply. NULL with
// errno: ENOENT (no server configured), ETIMEDOUT, or the last connect error.
tac_session *tac_connect_config(const struct tac_config *cfg);

// Send one authorization request (sequence 1) for USER with PORT and REM_ADDR
// (NULL counts as "") and the attributes. 0, or -1 with errno: EINVAL for a field
// or attribute longer than TAC_FIELD_MAX or more than 255 attributes, ETIMEDOUT,
// or the send error.
int tac_author_send(tac_session *s, const char *user, const char *port, const char *rem_addr,
                    const struct tac_attrib *attrs);

struct tac_author_reply {
    int status;          // TAC_PLUS_AUTHOR_STATUS_*
    char *server_msg;    // NUL-terminated, "" when none
    char *data;          // NUL-terminated, "" when none
    struct tac_attrib *attrs;
};

// Read the reply to the request sent. The status byte with *REPLY filled, or
// -1 with errno: ETIMEDOUT, ECONNRESET (the server closed), EPROTO (a header check
// failed), EMSGSIZE (body over TAC_MAX_BODY), EBADMSG (the body's fields do not
// add up), ENOMEM. On failure *REPLY holds nothing to free.
int tac_author_read(tac_session *s, struct tac_author_reply *reply);
void tac_author_reply_free(struct tac_author_reply *reply);

// Close the connection and wipe the session's copy of the secret. NULL is ignored.
void tac_close(tac_session *s);

#ifdef __cplusplus
}
#endif
