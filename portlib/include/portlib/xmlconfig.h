// The port part of the configuration tree (/etc/config/config.xml): one record per
// serial port of the appliance, with defaults for ports the file does not describe,
// the outlets each port may switch, the hosts of the kov host list and two global
// values. Callers take flat copies of single ports and outlets and free the rest.
#pragma once

#include "portlib/queue.h"

#include <stddef.h>
#include <stdint.h>
#include <xmltree.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XMLCONFIG_DEFAULT_PATH "/etc/config/config.xml"

// Widths of the text fields of the flat copies, closing NUL included.
#define PORT_CONFIG_DEVICE_LEN 100
#define PORT_CONFIG_LABEL_LEN 100
#define PORT_CONFIG_MANAGED_LEN 256
#define PORT_CONFIG_REGEX_LEN 512
#define PORT_OUTLET_TARGET_LEN 16
// Longest outlet targets: a host address, a serial device path.
#define PORT_OUTLET_HOST_MAX 15
#define PORT_OUTLET_DEVICE_MAX 14

// The word that stands for the usual password expression.
#define XMLCONFIG_PASSWORD_DEFAULT "(?i)\\bpassword\\b"

enum {
    PORT_DEVTYPE_CONSOLE = 1,
    PORT_DEVTYPE_UPS = 2,
    PORT_DEVTYPE_RPC = 3,
    PORT_DEVTYPE_ENVIRO = 4,
};

enum {
    PORT_OUTLET_NETWORK = 1,  // a network power device reached by host address
    PORT_OUTLET_SERIAL = 2,   // a power device on a serial port
};

// One port's settings as a fixed-size record. A configured value that would not fit
// its field is refused at load time, except labels and managed device names, which
// are only shown and are cut to their width.
struct port_config {
    char device[PORT_CONFIG_DEVICE_LEN];
    char label[PORT_CONFIG_LABEL_LEN];
    uint32_t speed;
    uint32_t charsize;
    uint32_t parity;
    uint32_t stopbits;
    uint32_t dtrmode;
    uint32_t flowcontrol;
    uint32_t protocol;
    uint32_t pinout;
    uint8_t managed;  // run by the port manager
    uint8_t ssh;
    uint8_t telnet;
    uint8_t tcp;
    uint8_t rfc2217;
    uint8_t portshare;
    uint8_t unauthtel;
    uint8_t webshell;
    uint8_t unauthssh;
    uint8_t radius;
    uint8_t tacacs;
    uint8_t binary;
    uint8_t singleconn;
    uint8_t alt_delay;
    uint8_t escape;
    uint8_t ctrl_break;
    uint8_t ctrl_portlog;
    uint8_t ctrl_power;
    uint8_t ctrl_chooser;
    uint8_t ctrl_quit;
    uint8_t ctrl_help;
    uint8_t backspace;
    uint32_t delay;
    uint32_t portnum;  // 1 to N
    uint32_t loglevel;
    uint32_t sessionlifetime;
    int32_t facility;
    int32_t priority;
    char managed_device[PORT_CONFIG_MANAGED_LEN];
    uint8_t powermenu;
    uint32_t outlet_count;
    char password_regex[PORT_CONFIG_REGEX_LEN];
    uint32_t devtype;
};

struct port_outlet {
    uint32_t type;  // PORT_OUTLET_*
    char target[PORT_OUTLET_TARGET_LEN];  // host address or serial device path
    uint32_t outlet;
};

struct xmlconfig_outlet {
    uint32_t type;
    char *target;
    uint32_t outlet;
    TAILQ_ENTRY(xmlconfig_outlet) link;
};
TAILQ_HEAD(xmlconfig_outlet_list, xmlconfig_outlet);

// The same settings as port_config, with whole strings, and the port's outlets.
struct xmlconfig_port {
    char *device;
    char *label;
    uint32_t speed, charsize, parity, stopbits, dtrmode, flowcontrol, protocol, pinout;
    uint8_t managed, ssh, telnet, tcp, rfc2217, portshare, unauthtel, webshell, unauthssh;
    uint8_t radius, tacacs, binary, singleconn, alt_delay, escape;
    uint8_t ctrl_break, ctrl_portlog, ctrl_power, ctrl_chooser, ctrl_quit, ctrl_help;
    uint8_t backspace;
    uint32_t delay, portnum, loglevel, sessionlifetime;
    int32_t facility, priority;
    char *managed_device;
    uint8_t powermenu;
    uint32_t outlet_count;
    char *password_regex;
    uint32_t devtype;
    struct xmlconfig_outlet_list outlets;
    TAILQ_ENTRY(xmlconfig_port) link;
};
TAILQ_HEAD(xmlconfig_port_list, xmlconfig_port);

struct xmlconfig_host {
    char *address;
    TAILQ_ENTRY(xmlconfig_host) link;
};
TAILQ_HEAD(xmlconfig_host_list, xmlconfig_host);

struct xmlconfig {
    struct xmlconfig_port_list ports;  // ports 1 to N in order
    unsigned port_count;
    struct xmlconfig_host_list hosts;
    unsigned host_count;
    int32_t sessionlifetime;  // default session lifetime, 0 when absent
    int64_t filemax;          // file maximum, 0 when absent
    xml_tree *tree;           // kept for callers that read further elements
};

// Load PATH. 0 with *OUT set, or -1 with errno (nothing handed out): the file
// cannot be read or parsed, or a port record cannot be allocated.
int xmlconfig_load(struct xmlconfig **out, const char *path);
void xmlconfig_free(struct xmlconfig *config);
unsigned xmlconfig_count(const struct xmlconfig *config);
// Zero *OUT, then fill it with the port at 0-based INDEX. 0, or -1 when there is none.
int xmlconfig_get_port(const struct xmlconfig *config, unsigned index, struct port_config *out);
// 0-based index of the first port whose device path is NAME or ends in "/" NAME; -1.
int xmlconfig_find_port(const struct xmlconfig *config, const char *name);
// Zero *OUT, then fill it with the N-th (0-based) outlet of the port numbered
// PORT->portnum. 0, or -1 when there is no such outlet.
int xmlconfig_get_outlet(const struct xmlconfig *config, const struct port_config *port, unsigned n,
                         struct port_outlet *out);
xml_element *xmlconfig_root(const struct xmlconfig *config);
int64_t xmlconfig_filemax(const struct xmlconfig *config);
// Append port NUMBER with the settings of a port the file does not describe. 0 or -1.
int xmlconfig_default_port(struct xmlconfig *config, unsigned number);

// Where the port count comes from: the local ports and the ports of cascaded nodes.
struct xmlconfig_counts {
    unsigned (*local_ports)(void);
    unsigned (*cascaded_ports)(const xml_element *root);
};
// xmlconfig_load with another source of the port count (NULL members: the support
// library's).
int xmlconfig_load_counted(struct xmlconfig **out, const char *path, const struct xmlconfig_counts *counts);

// Element helpers (ELEMENT may be NULL).
// Text is "on" or "true" (any case) or exactly "1"; a missing element or text is false.
int xml_bool(const xml_element *element);
// The element's text, "" when missing.
const char *xml_text(const xml_element *element);
// The text read as a signed decimal (leading digits; 0 when missing or unreadable).
long xml_int(const xml_element *element);
// The element exists and has text.
int xml_has_text(const xml_element *element);
// The parser's last error text (expat's own for syntax errors).
const char *xml_error_string(const xml_parser *parser);

#ifdef __cplusplus
}
#endif
