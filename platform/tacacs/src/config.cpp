// The client's settings from the configuration tree (keys listed in tacplus.h).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "confstore.h"
#include "packet.h"
#include "portlib/log.h"
#include "tacplus.h"

namespace {

const char BASE[] = "config.auth.tacacs";

// A TCP port: decimal 1..65535; "" gives the TACACS+ port. 0 when unusable.
unsigned parse_port(const char *text)
{
    if (text[0] == '\0')
        return TAC_PLUS_PORT;
    // The range test comes before each further digit, so V cannot overflow however long the text
    // is. "65536" passes it with 6553, becomes 65536 and is turned down by the last line.
    unsigned long v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9' || v > 65535)
            return 0;
        v = v * 10 + unsigned(*p - '0');
    }
    return v >= 1 && v <= 65535 ? unsigned(v) : 0;
}

// Only numeric addresses: resolving a name could not be bounded in time.
bool numeric_address(const char *text)
{
    // A length of 63 is the most that fits with its NUL, so the later copy into the server entry
    // never cuts an address short.
    if (text[0] == '\0' || strlen(text) >= TAC_ADDRESS_LEN)
        return false;
    // This looks at the characters only, not at their arrangement; text such as "1.2.3" with a
    // wrong shape is left to getaddrinfo when connecting.
    for (const char *p = text; *p; p++)
        if (!(*p >= '0' && *p <= '9') && !(*p >= 'a' && *p <= 'f') && !(*p >= 'A' && *p <= 'F') && *p != '.' &&
            *p != ':')
            return false;
    return true;
}

} // namespace

struct tac_config *tac_config_from_db(xmldb *db)
{
    if (db == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    struct tac_config *cfg = static_cast<struct tac_config *>(calloc(1, sizeof *cfg));
    if (cfg == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // Values below 1 become the default and values above the limit are cut to it: 0 gives 5000 ms,
    // 90 gives 60000 ms.
    int timeout = xmldb_getint(db, BASE, "timeout");
    if (timeout < 1)
        timeout = TAC_DEFAULT_TIMEOUT;
    if (timeout > TAC_MAX_TIMEOUT)
        timeout = TAC_MAX_TIMEOUT;
    cfg->timeout_ms = timeout * 1000;

    size_t total = xmldb_getsize(db, "config.auth.tacacs.servers", "total");
    for (size_t k = 1; k <= total; k++) {
        // The fixed part has 33 characters and a 64-bit number at most 20 digits, so with the NUL
        // 54 bytes are needed.
        char path[64];
        snprintf(path, sizeof path, "config.auth.tacacs.servers.server%zu", k);
        const char *address = xmldb_getstring(db, path, "address");
        if (address[0] == '\0')
            continue;
        // Only accepted servers count towards the limit; entries without an address or with
        // unusable values take no slot.
        if (cfg->server_count == TAC_MAX_SERVERS) {
            log_message(LOG_P_WARN, "Only the first %d TACACS+ servers are used", TAC_MAX_SERVERS);
            break;
        }
        unsigned port = parse_port(xmldb_getstring(db, path, "port"));
        if (!numeric_address(address) || port == 0) {
            log_message(LOG_P_ERROR, "TACACS+ server %zu skipped: address '%s' port '%s' unusable", k, address,
                        xmldb_getstring(db, path, "port"));
            continue;
        }
        struct tac_server *srv = &cfg->servers[cfg->server_count++];
        snprintf(srv->address, sizeof srv->address, "%s", address);
        srv->port = static_cast<unsigned short>(port);
    }

    const char *veiled = xmldb_getstring(db, BASE, "secret");
    if (veiled[0] != '\0') {
        std::string plain;
        bool opened = false;
        try {
            plain = tarnvale::utilities::getPlaintextPassword(veiled);
            opened = true;
        } catch (const std::exception &) {
        }
        // The configuration gets its own copy, so the temporary plain text can be wiped right
        // after, on the failure path too.
        if (opened)
            cfg->secret = strdup(plain.c_str());
        if (!plain.empty())
            tac_wipe(&plain[0], plain.size());
        if (!opened || cfg->secret == nullptr) {
            if (!opened)
                log_message(LOG_P_ERROR, "The TACACS+ secret is not a veiled password this appliance can open");
            // Freed as a whole, servers included: a secret that cannot be opened must not turn
            // into a configuration without one, which would send bodies in the clear.
            tac_config_free(cfg);
            errno = opened ? ENOMEM : EINVAL;
            return nullptr;
        }
    }
    return cfg;
}

struct tac_config *tac_config_load(void)
{
    xmldb *db = xmldb_open(nullptr);
    if (db == nullptr) {
        int e = errno;
        log_message(LOG_P_ERROR, "Cannot read %s: %s", XMLDB_DEFAULT_PATH, strerror(e));
        errno = e;
        return nullptr;
    }
    struct tac_config *cfg = tac_config_from_db(db);
    // The configuration holds copies of the addresses and the secret, so the reader can be closed;
    // errno is kept across the close for a failed load.
    int e = errno;
    xmldb_close(db);
    errno = e;
    return cfg;
}

void tac_config_free(struct tac_config *cfg)
{
    if (cfg == nullptr)
        return;
    // The wipe needs the NUL-terminated text intact for its length, so it comes before the free.
    if (cfg->secret != nullptr)
        tac_wipe(cfg->secret, strlen(cfg->secret));
    free(cfg->secret);
    free(cfg);
}
