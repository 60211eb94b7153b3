// The port part of the configuration tree.
#include "portlib/xmlconfig.h"

#include "portlib/comport.h"
#include "portlib/log.h"

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <string>
#include <tarnvale.h>

namespace {

// A power device named by a port (<power><name>) or a host; discarded after loading.
struct power_device {
    // One of the PORT_OUTLET_ values; it is copied into each outlet that names this device.
    uint32_t type;
    char *name;
    // The device path of the port for a serial power device, the host address for a network one.
    char *target;
    TAILQ_ENTRY(power_device) link;
};
TAILQ_HEAD(power_list, power_device);

// State shared by the steps of one load. read_port and read_hosts add to powers, read_outlets
// looks names up in it, and free_powers empties it before the load returns. The path is borrowed
// from the caller and serves the log lines.
struct loader {
    struct xmlconfig *config;
    struct power_list powers;
    const char *path;
};

// A null element gives a null child, so lookups can be chained through absent sections and tested
// once at the end.
xml_element *child(const xml_element *element, const char *name)
{
    return element != nullptr ? xml_element_by_name(element, name) : nullptr;
}

xml_element *child2(const xml_element *element, const char *name, const char *sub)
{
    return child(child(element, name), sub);
}

// Gives the debug line in read_port a printable word for each setting that is absent.
const char *text_or(const xml_element *element, const char *fallback)
{
    return xml_has_text(element) ? xml_element_contents(element) : fallback;
}

// Whole text as a decimal number within [MIN, MAX]: no sign for unsigned fields,
// nothing after the digits, no wrap-around.
bool parse_decimal(const char *text, long long min, long long max, long long *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    // strtoll takes a sign by itself, and "+5" or "-0" would pass the range test below, so a
    // leading sign is refused here when the range has no negative part.
    if (min >= 0 && (*text == '-' || *text == '+'))
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an older value would
    // make a good number look bad.
    errno = 0;
    char *end = nullptr;
    long long value = strtoll(text, &end, 10);
    // end == text means no digits were found, and a character left at end means trailing text:
    // "12x" stops at the x and is refused. *out is written after this test, so a failed call
    // leaves the caller's value as it was.
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max)
        return false;
    *out = value;
    return true;
}

bool parse_u32(const char *text, uint32_t *out)
{
    long long value;
    // The upper bound makes the narrowing cast below lossless: "4294967295" is accepted and
    // "4294967296" is refused. On failure *out keeps its value, which callers rely on to keep a
    // default.
    if (!parse_decimal(text, 0, UINT32_MAX, &value))
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// A count read whole from the element's text (which must be there) within
// [-MAX - 1, MAX]: true with *OUT set when it is a number and not negative, else
// false with the reason logged. WHAT names the value in the log line.
bool read_count(const xml_element *element, long long max, const char *what, long long *out)
{
    const char *name = xml_element_name(element);
    const char *text = xml_element_contents(element);
    long long value;
    // The lower bound is negative so that "-5" parses and gets the more exact message below. For
    // INT64_MAX the expression -max - 1 is the lowest 64-bit value and does not overflow, while
    // writing -(max + 1) would.
    if (!parse_decimal(text, -max - 1, max, &value)) {
        log_message(LOG_P_ERROR, "Invalid <%s> value: [%s]", name, text);
        return false;
    }
    if (value < 0) {
        log_message(LOG_P_ERROR, "<%s> specifies an invalid %s '%lld'", name, what, value);
        return false;
    }
    *out = value;
    return true;
}

// Replaces an owned string. The copy is made before the old string is freed, so a failed
// allocation leaves the field intact, and value may even point into the string being replaced.
bool set_string(char **field, const char *value)
{
    char *copy = strdup(value);
    if (copy == nullptr)
        return false;
    free(*field);
    *field = copy;
    return true;
}

// The format must take exactly one unsigned argument. With "/dev/port%02u", number 3 gives
// "/dev/port03" and 123 gives "/dev/port123"; the formats used by port_new fit the buffer even
// with a ten-digit number.
bool set_format(char **field, const char *format, unsigned number)
{
    char buffer[64];
    snprintf(buffer, sizeof buffer, format, number);
    return set_string(field, buffer);
}

// Frees a port that is not, or no longer, on a configuration's list. It also works on a half-built
// port, because calloc leaves unset strings null and free ignores null, but the outlet list must
// have been initialised.
void port_free(struct xmlconfig_port *port)
{
    if (port == nullptr)
        return;
    struct xmlconfig_outlet *outlet, *next;
    // The safe form of the loop reads the next link before the body frees the current outlet.
    TAILQ_FOREACH_SAFE(outlet, &port->outlets, link, next) {
        TAILQ_REMOVE(&port->outlets, outlet, link);
        free(outlet->target);
        free(outlet);
    }
    free(port->device);
    free(port->label);
    free(port->managed_device);
    free(port->password_regex);
    free(port);
}

// A port with the defaults; DESCRIBED picks the column of a port the file describes.
struct xmlconfig_port *port_new(unsigned number, int32_t lifetime, bool described)
{
    auto *port = static_cast<struct xmlconfig_port *>(calloc(1, sizeof(struct xmlconfig_port)));
    if (port == nullptr)
        return nullptr;
    // This must come before the first step that can fail, since port_free walks the outlet list.
    TAILQ_INIT(&port->outlets);
    port->speed = 9600;
    port->charsize = 8;
    port->parity = COMPORT_PARITY_NONE;
    port->stopbits = COMPORT_STOPBITS_1;
    port->dtrmode = COMPORT_DTR_ALWAYSON;
    port->flowcontrol = COMPORT_FLOW_NONE;
    port->protocol = COMPORT_PROTO_RS232;
    port->pinout = COMPORT_PINOUT_X2;
    port->escape = '~';
    port->portnum = number;
    // The default comes from the configuration's global setting; read_port may replace it for one
    // port.
    port->sessionlifetime = static_cast<uint32_t>(lifetime);
    // A described port starts with -1 in both fields and keeps it unless its element has a
    // <syslog> section. A port absent from the file gets 24 and 6.
    port->facility = described ? -1 : 24;
    port->priority = described ? -1 : 6;
    port->devtype = PORT_DEVTYPE_CONSOLE;
    // After this step the four strings are non-null, so later code compares and copies them
    // without null tests. If one allocation fails, port_free releases those already made.
    if (!set_format(&port->device, "/dev/port%02u", number) || !set_format(&port->label, "Port %u", number) ||
        !set_string(&port->managed_device, "") || !set_string(&port->password_regex, "")) {
        port_free(port);
        return nullptr;
    }
    return port;
}

// The configuration takes ownership of the port. The count must change together with the list, and
// the order of insertion is the index order that port_at and xmlconfig_find_port use.
void append_port(struct xmlconfig *config, struct xmlconfig_port *port)
{
    TAILQ_INSERT_TAIL(&config->ports, port, link);
    config->port_count++;
}

// Remembers a power device under its name, with its own copies of both strings. A failure is
// logged and the device is left out; the caller is not told, so the load goes on and connections
// naming it are later skipped.
void record_power(loader *ld, uint32_t type, const char *name, const char *target)
{
    // Host addresses and device paths have separate length limits, so the kind must be known
    // before the target is measured.
    size_t limit = type == PORT_OUTLET_NETWORK ? PORT_OUTLET_HOST_MAX : PORT_OUTLET_DEVICE_MAX;
    if (strlen(target) > limit) {
        // A cut target would name another host or device.
        log_message(LOG_P_ERROR, "RPC %s: target %s is longer than %zu characters, ignored", name, target, limit);
        return;
    }
    auto *power = static_cast<power_device *>(calloc(1, sizeof(power_device)));
    if (power != nullptr) {
        power->name = strdup(name);
        power->target = strdup(target);
    }
    // One test covers the three allocations; whichever succeeded is released, and a null string
    // passed to free does nothing.
    if (power == nullptr || power->name == nullptr || power->target == nullptr) {
        if (power != nullptr) {
            free(power->name);
            free(power->target);
            free(power);
        }
        log_message(LOG_P_FATAL, "Failed to allocate memory for RPC");
        return;
    }
    power->type = type;
    // Adding at the tail keeps the order of discovery. Since find_power takes the first match, a
    // serial device wins over a network device with the same name, because ports are read before
    // hosts.
    TAILQ_INSERT_TAIL(&ld->powers, power, link);
}

// Outlets hold their own copies of the target, so this can run before the finished configuration
// is handed to the caller.
void free_powers(loader *ld)
{
    power_device *power, *next;
    TAILQ_FOREACH_SAFE(power, &ld->powers, link, next) {
        TAILQ_REMOVE(&ld->powers, power, link);
        free(power->name);
        free(power->target);
        free(power);
    }
}

// One of the named choices (compared exactly, or ignoring case where asked), or -1.
struct choice {
    const char *text;
    uint32_t value;
};

// The array is taken by reference so that its length is deduced and a table needs no end marker.
// Because -1 means no match, the table values must fit a non-negative int.
template <size_t N> int pick(const choice (&choices)[N], const char *text, bool nocase)
{
    for (const choice &c : choices)
        if ((nocase ? strcasecmp(c.text, text) : strcmp(c.text, text)) == 0)
            return static_cast<int>(c.value);
    return -1;
}

// A setting chosen by name: the value when known, an error line when not, the
// "missing" line when the element has no text.
template <size_t N>
void read_choice(const xml_element *port, const char *name, const choice (&choices)[N], bool nocase,
                 uint32_t *field, const char *invalid, const char *missing, const char *fallback)
{
    // Three outcomes follow: no text or an unknown name leaves *field at the default set by
    // port_new, and a known name replaces it. Both invalid and missing are used as format strings
    // and must each take one string.
    xml_element *element = child(port, name);
    if (!xml_has_text(element)) {
        log_message(LOG_P_DEBUG, missing, fallback);
        return;
    }
    int value = pick(choices, xml_element_contents(element), nocase);
    if (value < 0)
        log_message(LOG_P_ERROR, invalid, xml_element_contents(element));
    else
        *field = static_cast<uint32_t>(value);
}

// Matched ignoring case, so "Even" and "EVEN" both work.
const choice parity_choices[] = {
    {"none", COMPORT_PARITY_NONE}, {"even", COMPORT_PARITY_EVEN}, {"odd", COMPORT_PARITY_ODD}};
const choice stop_choices[] = {
    {"1", COMPORT_STOPBITS_1}, {"1.5", COMPORT_STOPBITS_1_5}, {"2", COMPORT_STOPBITS_2}};
// Matched exactly, including case and the spaces around the dash: "Hardware" is logged as invalid
// and the default stays.
const choice flow_choices[] = {
    {"none", COMPORT_FLOW_NONE},
    {"none - flow control signals unpowered", COMPORT_FLOW_NONE_LOW},
    {"software", COMPORT_FLOW_SOFTWARE},
    {"software - flow control signals unpowered", COMPORT_FLOW_SOFTWARE_LOW},
    {"hardware", COMPORT_FLOW_HARDWARE},
};
// Matched exactly, unlike the parity, stop and protocol tables.
const choice dtr_choices[] = {{"alwayson", COMPORT_DTR_ALWAYSON}, {"activeuser", COMPORT_DTR_ACTIVEUSER}};
const choice protocol_choices[] = {{"RS232", COMPORT_PROTO_RS232},
                                   {"RS422", COMPORT_PROTO_RS422},
                                   {"RS485", COMPORT_PROTO_RS485},
                                   {"RS485e", COMPORT_PROTO_RS485E}};
const choice pinout_choices[] = {{"X1", COMPORT_PINOUT_X1}, {"X2", COMPORT_PINOUT_X2}};
// Console has no entry because it is the default of port_new; a name not listed here leaves that
// default without a log line.
const choice devtype_choices[] = {
    {"ups", PORT_DEVTYPE_UPS}, {"rpc", PORT_DEVTYPE_RPC}, {"enviro", PORT_DEVTYPE_ENVIRO}};

// A control code is a key value 0 to 255; anything else means no control key.
uint8_t read_ctrlcode(const xml_element *ctrlcode, const char *name)
{
    // ctrlcode may be null when the port has no such section; child then returns null and the
    // result is 0, meaning no key.
    xml_element *element = child(ctrlcode, name);
    if (!xml_has_text(element))
        return 0;
    long long value;
    // The full range is allowed in the parse and the limits are tested beside it, so "abc", "-1"
    // and "256" end in the same message and the same result of 0.
    if (!parse_decimal(xml_element_contents(element), LLONG_MIN, LLONG_MAX, &value) || value < 0 ||
        value > 255) {
        log_message(LOG_P_ERROR, "Invalid <ctrlcode><%s> value: [%s]", name, xml_element_contents(element));
        return 0;
    }
    return static_cast<uint8_t>(value);
}

// READ_NOMEM ends the whole load. READ_REFUSED concerns one port, which read_ports then rebuilds
// from defaults.
enum read_result { READ_OK, READ_NOMEM, READ_REFUSED };

// Fill PORT (made with the described defaults) from its element.
read_result read_port(loader *ld, struct xmlconfig_port *port, const xml_element *pe)
{
    unsigned number = port->portnum;
    log_message(LOG_P_DEBUG,
                "xmlconfig: parser=%p dev=%s label=%s speed=%s parity=%s charsize=%s stop=%s flow=%s "
                "dtrmode=%s enabled=%s protocol=%s pinout=%s webshell=%s",
                static_cast<const void *>(pe), text_or(child(pe, "device"), "unknown"),
                text_or(child(pe, "label"), "unknown"), text_or(child(pe, "speed"), "unknown"),
                text_or(child(pe, "parity"), "unknown"), text_or(child(pe, "charsize"), "unknown"),
                text_or(child(pe, "stop"), "unknown"), text_or(child(pe, "flowcontrol"), "unknown"),
                text_or(child(pe, "dtrmode"), "unknown"), xml_bool(child(pe, "disabled")) ? "false" : "true",
                text_or(child(pe, "protocol"), "unknown"), text_or(child(pe, "pinout"), "unknown"),
                text_or(child(pe, "webshell"), "unknown"));

    // This setting is handled first because it can refuse the port. Nothing has been recorded
    // outside the port yet, so the caller can simply throw it away.
    xml_element *device = child(pe, "device");
    if (xml_has_text(device)) {
        const char *text = xml_element_contents(device);
        // A bare name is placed under /dev, so "ttyS0" becomes "/dev/ttyS0". Text with a slash
        // anywhere in it is kept as written.
        std::string path = strchr(text, '/') != nullptr ? std::string(text) : std::string("/dev/") + text;
        // The length is tested after the prefix is added, and the longest accepted path is one
        // less than the constant, which leaves a place for the terminator. Cutting the path could
        // name another device, so the port is refused instead.
        if (path.size() >= PORT_CONFIG_DEVICE_LEN) {
            log_message(LOG_P_ERROR, "port%02u: <device> %s is longer than %d characters, using default values",
                        number, path.c_str(), PORT_CONFIG_DEVICE_LEN - 1);
            return READ_REFUSED;
        }
        if (!set_string(&port->device, path.c_str()))
            return READ_NOMEM;
    } else {
        log_message(LOG_P_DEBUG, "No <device> specified, defaulting to %s", port->device);
    }

    if (xml_has_text(child(pe, "label")) && !set_string(&port->label, xml_text(child(pe, "label"))))
        return READ_NOMEM;

    xml_element *regex = child(pe, "password_regex");
    if (xml_has_text(regex)) {
        const char *text = xml_element_contents(regex);
        // The word "default" stands for the built-in expression. It is replaced before the length
        // test, so the test applies to the text that would be stored.
        if (strcmp(text, "default") == 0)
            text = XMLCONFIG_PASSWORD_DEFAULT;
        // An expression that is too long costs just this setting, which stays empty; the rest of
        // the port is still read.
        if (strlen(text) >= PORT_CONFIG_REGEX_LEN)
            log_message(LOG_P_ERROR, "port%02u: <password_regex> is longer than %d characters, ignored", number,
                        PORT_CONFIG_REGEX_LEN - 1);
        else if (!set_string(&port->password_regex, text))
            return READ_NOMEM;
    }

    xml_element *speed = child(pe, "speed");
    if (xml_has_text(speed)) {
        uint32_t value = 0;
        // A value of 0 is accepted as a number but keeps the default speed without an error line.
        // Text that is not a number also keeps it, with an error line.
        if (!parse_u32(xml_element_contents(speed), &value))
            log_message(LOG_P_ERROR, "Invalid <speed> value: [%s]", xml_element_contents(speed));
        else if (value != 0)
            port->speed = value;
    } else {
        log_message(LOG_P_DEBUG, "No <speed> specified, defaulting to %d", 9600);
    }

    read_choice(pe, "parity", parity_choices, true, &port->parity, "Invalid <parity> value [%s]",
                "No <parity> specified, defaulting to %s", "NONE");

    xml_element *charsize = child(pe, "charsize");
    if (xml_has_text(charsize)) {
        uint32_t value = 0;
        // Both bounds are included: 5, 6, 7 and 8 are accepted, and "9" or "7x" leaves the default
        // of 8.
        if (parse_u32(xml_element_contents(charsize), &value) && value >= 5 && value <= 8)
            port->charsize = value;
        else
            log_message(LOG_P_ERROR, "Invalid <charsize> of [%s]", xml_element_contents(charsize));
    } else {
        log_message(LOG_P_DEBUG, "No <charsize> specified, defaulting to %d", 8);
    }

    read_choice(pe, "stop", stop_choices, true, &port->stopbits, "Invalid <stop> value: [%s]",
                "No <stop> specificed, defaulting to %s", "1");
    read_choice(pe, "flowcontrol", flow_choices, false, &port->flowcontrol, "Invalid <flowcontrol> value: [%s]",
                "No <flowcontrol> specified, defaulting to %s", comport_flowcontrol_name(COMPORT_FLOW_NONE));
    read_choice(pe, "dtrmode", dtr_choices, false, &port->dtrmode, "Invalid <dtrmode> value: [%s]",
                "No <dtrmode> specified, defaulting to %s", comport_dtrmode_name(COMPORT_DTR_ALWAYSON));

    xml_element *loglevel = child(pe, "loglevel");
    if (xml_has_text(loglevel)) {
        // Parsing straight into the field is fine because parse_u32 does not touch it on failure,
        // so it keeps the zero from calloc.
        if (!parse_u32(xml_element_contents(loglevel), &port->loglevel))
            log_message(LOG_P_ERROR, "Invalid <loglevel> value: [%s]", xml_element_contents(loglevel));
    } else {
        log_message(LOG_P_DEBUG, "No <loglevel> specified, defaulting to 0");
    }

    read_choice(pe, "protocol", protocol_choices, true, &port->protocol, "Invalid <protocol> value: [%s]",
                "No <protocol> specified, defaulting to %s", "RS232");
    read_choice(pe, "pinout", pinout_choices, false, &port->pinout, "Invalid <pinout> value: [%s]",
                "No <pinout> specified, defaulting to %s", "X2");

    // xml_text turns a missing <mode> into an empty string, so strcmp has a string to compare and
    // the port counts as unmanaged.
    port->managed = strcmp(xml_text(child(pe, "mode")), "portwarden") == 0;
    // xml_bool gives 0 for a missing element, so the switches that follow are off unless the file
    // turns them on.
    port->ssh = xml_bool(child(pe, "ssh"));
    port->telnet = xml_bool(child(pe, "telnet"));
    port->tcp = xml_bool(child(pe, "tcp"));
    port->rfc2217 = xml_bool(child(pe, "rfc2217"));
    port->unauthtel = xml_bool(child(pe, "unauthtel"));
    port->unauthssh = xml_bool(child(pe, "unauthssh"));
    port->webshell = xml_bool(child(pe, "webshell"));
    port->radius = xml_bool(child(pe, "radius"));
    port->tacacs = xml_bool(child(pe, "tacacs"));
    port->binary = xml_bool(child(pe, "binary"));
    port->singleconn = xml_bool(child(pe, "singleconn"));
    port->powermenu = xml_bool(child(pe, "powermenu"));
    port->portshare = xml_bool(child2(pe, "portshare", "enabled"));

    xml_element *syslog = child(pe, "syslog");
    // The presence of <syslog> replaces both -1 values, even if one of its children is absent; the
    // lookup for that child is then given an empty string.
    if (syslog != nullptr) {
        port->facility = syslog_facility_from_name(xml_text(child(syslog, "facility")));
        port->priority = syslog_priority_from_name(xml_text(child(syslog, "priority")));
    }

    xml_element *delay = child(pe, "delay");
    // The test is for the element, not its text: an element without text keeps a delay of 0 but
    // still lets <alt_delay> be read. Without <delay>, <alt_delay> is ignored.
    if (delay != nullptr) {
        if (xml_has_text(delay) && !parse_u32(xml_element_contents(delay), &port->delay))
            log_message(LOG_P_ERROR, "Invalid <delay> value: [%s]", xml_element_contents(delay));
        log_message(LOG_P_INFO, "delay is '%u'\n", port->delay);
        port->alt_delay = xml_bool(child(pe, "alt_delay"));
    } else {
        log_message(LOG_P_DEBUG, "No <delay> specified, defaulting to 0");
    }

    xml_element *lifetime = child(pe, "sessionlifetime");
    if (lifetime != nullptr) {
        long long value = 0;
        // An element without text means 0 and overrides the global lifetime, while a missing
        // element or a refused value keeps it. With a global value of 30, an element with no text
        // gives 0, "45" gives 45 and "-5" leaves 30.
        if (!xml_has_text(lifetime) || read_count(lifetime, INT32_MAX, "session lifetime", &value)) {
            port->sessionlifetime = static_cast<uint32_t>(value);
            log_message(LOG_P_INFO, "lifetime is '%d'\n", static_cast<int>(value));
        }
    } else {
        log_message(LOG_P_DEBUG, "No <lifetime> specified, defaulting to %d", static_cast<int>(port->sessionlifetime));
    }

    xml_element *escape = child(pe, "escapechar");
    // The text must be exactly one byte. Anything longer, such as "^A" typed as two characters,
    // leaves '~' in place without a log line.
    if (xml_has_text(escape) && strlen(xml_element_contents(escape)) == 1) {
        port->escape = static_cast<uint8_t>(xml_element_contents(escape)[0]);
        log_message(LOG_P_DEBUG, "escape char is '%s'", xml_element_contents(escape));
    }

    xml_element *backspace = child(pe, "backspace");
    if (xml_has_text(backspace)) {
        // Just "on" counts here, ignoring case; "true" and "1", which xml_bool accepts, turn it
        // off.
        port->backspace = strcasecmp(xml_element_contents(backspace), "on") == 0;
        log_message(LOG_P_DEBUG, "backspace replacement is '%s'", xml_element_contents(backspace));
    }

    xml_element *ctrlcode = child(pe, "ctrlcode");
    port->ctrl_break = read_ctrlcode(ctrlcode, "break");
    port->ctrl_portlog = read_ctrlcode(ctrlcode, "portlog");
    port->ctrl_power = read_ctrlcode(ctrlcode, "power");
    port->ctrl_chooser = read_ctrlcode(ctrlcode, "chooser");
    port->ctrl_quit = read_ctrlcode(ctrlcode, "quit");
    port->ctrl_help = read_ctrlcode(ctrlcode, "help");

    xml_element *devtype = child2(pe, "device", "type");
    if (xml_has_text(devtype)) {
        int value = pick(devtype_choices, xml_element_contents(devtype), false);
        // Both -1 for an unknown name and a value of 0 leave the default device type.
        if (value > 0)
            port->devtype = static_cast<uint32_t>(value);
    }

    // This must stay after the <device> step, because the final device path is recorded as the
    // target. It is also past each early return, so a refused port leaves no power device behind.
    xml_element *power = child(pe, "power");
    if (power != nullptr) {
        xml_element *name = child(power, "name");
        if (xml_has_text(name)) {
            log_message(LOG_P_DEBUG, "Found serial RPC %s", xml_element_contents(name));
            record_power(ld, PORT_OUTLET_SERIAL, xml_element_contents(name), port->device);
        } else {
            log_message(LOG_P_DEBUG, "Invalid RPC name");
        }
    }
    return READ_OK;
}

// Builds the host list and adds network power devices to those found on the ports. A missing
// section is not an error; the lists simply stay as they are.
void read_hosts(loader *ld, const xml_element *root)
{
    xml_element *kov = child(root, "kov");
    if (kov == nullptr) {
        log_message(LOG_P_DEBUG, "Cannot find <kov> XML element: %s", ld->path);
        return;
    }
    xml_element *hosts = child(kov, "hosts");
    if (hosts == nullptr) {
        log_message(LOG_P_DEBUG, "Cannot find <hosts> XML element: %s", ld->path);
        return;
    }
    // Hosts are numbered from 1 and the walk ends at the first missing number: with <host1> and
    // <host3> in the file, just host1 is read. A host that exists without a usable address is
    // skipped and the walk continues.
    for (unsigned n = 1;; n++) {
        char name[32];
        snprintf(name, sizeof name, "host%u", n);
        xml_element *host = child(hosts, name);
        if (host == nullptr)
            break;
        xml_element *address = child(host, "address");
        if (address == nullptr) {
            log_message(LOG_P_DEBUG, "No <address> specified. corrupt host");
            continue;
        }
        if (!xml_has_text(address)) {
            log_message(LOG_P_DEBUG, "No <address> value specified. corrupt host");
            continue;
        }
        auto *entry = static_cast<struct xmlconfig_host *>(calloc(1, sizeof(struct xmlconfig_host)));
        if (entry != nullptr)
            entry->address = strdup(xml_element_contents(address));
        // Running out of memory here drops one host and does not fail the load, unlike the same
        // failure for a port.
        if (entry == nullptr || entry->address == nullptr) {
            free(entry);
            log_message(LOG_P_FATAL, "Failed to allocate memory for host");
            continue;
        }
        TAILQ_INSERT_TAIL(&ld->config->hosts, entry, link);
        ld->config->host_count++;
        xml_element *rpc = child2(host, "power", "name");
        if (xml_has_text(rpc)) {
            log_message(LOG_P_DEBUG, "Found network RPC %s", xml_element_contents(rpc));
            // record_power copies the address, so the entry remains the sole owner of its own
            // string.
            record_power(ld, PORT_OUTLET_NETWORK, xml_element_contents(rpc), entry->address);
        }
    }
}

// The comparison is exact and the first match wins. The result points into the loader's list and
// must not be used after free_powers.
const power_device *find_power(const loader *ld, const char *name)
{
    const power_device *power;
    TAILQ_FOREACH(power, &ld->powers, link)
        if (strcmp(power->name, name) == 0)
            return power;
    return nullptr;
}

// Whether one of DEVICE's connections is the serial line of port NUMBER.
bool manages_port(const xml_element *connections, unsigned number)
{
    // The loop does not stop at a match, so later connections are still looked at and logged. With
    // a null section the first lookup fails and the result is false.
    bool manages = false;
    for (size_t n = 1;; n++) {
        char name[40];
        snprintf(name, sizeof name, "connection%zu", n);
        xml_element *connection = child(connections, name);
        if (connection == nullptr)
            break;
        xml_element *type = child(connection, "type");
        xml_element *port = child(connection, "name");
        if (!xml_has_text(type)) {
            log_message(LOG_P_DEBUG, "Invalid element: <%s><type>", name);
            continue;
        }
        if (strcasecmp(xml_element_contents(type), "serial") != 0) {
            log_message(LOG_P_DEBUG, "Skipping non-serial connection <%s>: %s", name, xml_element_contents(type));
            continue;
        }
        long long value;
        if (!xml_has_text(port)) {
            log_message(LOG_P_DEBUG, "Invalid element: <%s><name>", name);
            continue;
        }
        // For a serial connection the <name> holds the port number. "3" and "03" both match port
        // 3, while "port3" is not a number and is passed over without a log line.
        if (parse_decimal(xml_element_contents(port), 0, UINT32_MAX, &value) && value == number)
            manages = true;
    }
    return manages;
}

// Add the outlets of DEVICE's rpc connections. False when a connection lacks its
// outlet number (the walk then goes on with the next device).
bool add_outlets(loader *ld, struct xmlconfig_port *port, const xml_element *connections)
{
    for (size_t n = 1;; n++) {
        char name[40];
        snprintf(name, sizeof name, "connection%zu", n);
        xml_element *connection = child(connections, name);
        // Reaching the first missing connection number is the normal end and counts as success,
        // even if no outlet was added.
        if (connection == nullptr)
            return true;
        if (strcasecmp(xml_text(child(connection, "type")), "rpc") != 0) {
            log_message(LOG_P_DEBUG, "Skipping non RPC connection <%s>", name);
            continue;
        }
        const char *rpc = xml_text(child(connection, "name"));
        const power_device *power = find_power(ld, rpc);
        // This test comes before the outlet number is read, so a connection to an unknown power
        // device is skipped whatever its <outlet> holds.
        if (power == nullptr) {
            log_message(LOG_P_DEBUG, "RPC configuration not found: %s", rpc);
            continue;
        }
        uint32_t number = 0;
        if (!parse_u32(xml_text(child(connection, "outlet")), &number)) {
            log_message(LOG_P_DEBUG, "Invalid element: <%s><outlet>", name);
            // Outlets added from earlier connections of this device stay on the port.
            return false;
        }
        auto *outlet = static_cast<struct xmlconfig_outlet *>(calloc(1, sizeof(struct xmlconfig_outlet)));
        if (outlet != nullptr)
            outlet->target = strdup(power->target);
        if (outlet == nullptr || outlet->target == nullptr) {
            free(outlet);
            log_message(LOG_P_FATAL, "Failed to allocate memory for outlet");
            // A failed allocation loses this one outlet; the remaining connections are still read.
            continue;
        }
        outlet->type = power->type;
        outlet->outlet = number;
        TAILQ_INSERT_TAIL(&port->outlets, outlet, link);
        port->outlet_count++;
    }
}

// Find the device that manages each port and the outlets it may switch.
int read_outlets(loader *ld, const xml_element *root)
{
    // The walk below compares each port with the numbered devices, so it is skipped when no port
    // offers a power menu or no power device was found. In that case managed_device stays empty
    // for all ports. If one port has the menu, the ports without it are walked too.
    bool any_menu = false;
    struct xmlconfig_port *port;
    TAILQ_FOREACH(port, &ld->config->ports, link)
        any_menu = any_menu || port->powermenu;
    if (!any_menu || TAILQ_EMPTY(&ld->powers))
        return 0;
    // This may be null; the first lookup of "device1" then fails and each port's loop ends at
    // once.
    xml_element *devices = child(root, "devices");
    TAILQ_FOREACH(port, &ld->config->ports, link) {
        for (size_t n = 1;; n++) {
            char name[40];
            snprintf(name, sizeof name, "device%zu", n);
            xml_element *device = child(devices, name);
            if (device == nullptr)
                break;
            xml_element *connections = child(device, "connections");
            if (!manages_port(connections, port->portnum)) {
                log_message(LOG_P_DEBUG, "Port %d not managing device <%s>", static_cast<int>(port->portnum), name);
                continue;
            }
            xml_element *device_name = child(device, "name");
            if (!xml_has_text(device_name)) {
                log_message(LOG_P_DEBUG, "Invalid element: <%s><name>", name);
                continue;
            }
            // The return value -1 is used for lack of memory and nothing else, which is why the
            // caller can report ENOMEM for it.
            if (!set_string(&port->managed_device, xml_element_contents(device_name)))
                return -1;
            // The first managing device whose outlets are read to the end settles the port, so
            // later devices are not examined for it.
            if (add_outlets(ld, port, connections))
                break;
        }
    }
    return 0;
}

// Must run before read_ports, which hands the global session lifetime to each new port as its
// default. A missing or refused value leaves the zero from calloc.
void read_globals(struct xmlconfig *config, const xml_element *root)
{
    xml_element *lifetime = child2(child(root, "auth"), "pvshell", "sessionlifetime");
    long long value = 0;
    // The INT32_MAX limit makes the cast lossless. value is reused for the next setting, but it is
    // read only after read_count has succeeded.
    if (xml_has_text(lifetime) && read_count(lifetime, INT32_MAX, "session lifetime", &value))
        config->sessionlifetime = static_cast<int32_t>(value);
    xml_element *filemax = child2(root, "ports", "filemax");
    if (xml_has_text(filemax) && read_count(filemax, INT64_MAX, "file maximum", &value))
        config->filemax = value;
}

// Every port 1 to COUNT, from the file where it describes them.
int read_ports(loader *ld, const xml_element *root, unsigned count)
{
    // Ports are created in number order, so after a load the port with number N is at index N - 1.
    // A count of 0 creates none.
    struct xmlconfig *config = ld->config;
    xml_element *ports = child(root, "ports");
    if (ports == nullptr)
        log_message(LOG_P_DEBUG, "No <ports> section in config file. Defaulting all values");
    for (unsigned number = 1; number <= count; number++) {
        xml_element *element = nullptr;
        if (ports != nullptr) {
            char name[32];
            snprintf(name, sizeof name, "port%u", number);
            // A gap in the numbering does not end this loop, unlike the walks over hosts and
            // devices: the missing port gets defaults and the next number is tried.
            element = child(ports, name);
            if (element == nullptr)
                log_message(LOG_P_DEBUG, "No config found for port%02u, using default values", number);
        }
        struct xmlconfig_port *port = port_new(number, config->sessionlifetime, element != nullptr);
        if (port == nullptr)
            return -1;
        if (element != nullptr) {
            read_result result = read_port(ld, port, element);
            if (result == READ_NOMEM) {
                port_free(port);
                return -1;
            }
            // The partly filled port is dropped and made anew as not described, so none of its
            // settings from the file survive and its syslog fields become 24 and 6.
            if (result == READ_REFUSED) {
                port_free(port);
                port = port_new(number, config->sessionlifetime, false);
                if (port == nullptr)
                    return -1;
            }
        }
        // A port joins the list once it is complete. Until then this function must free it on
        // failure; afterwards xmlconfig_free does.
        append_port(config, port);
    }
    return 0;
}

// This and the next function are the counters used when the caller supplies none; they have the
// signatures that the function pointers in xmlconfig_load_counted need.
unsigned support_local_ports() { return tarnvale_serial_count(); }
unsigned support_cascaded_ports(const xml_element *root) { return tarnvale_cascaded_node_count(root); }

// Text longer than the field is cut to width - 1 characters and still terminated; a null value
// becomes an empty string.
void copy_text(char *field, size_t width, const char *value)
{
    snprintf(field, width, "%s", value != nullptr ? value : "");
}

}  // namespace

// Null counts select the built-in port counters.
int xmlconfig_load(struct xmlconfig **out, const char *path)
{
    return xmlconfig_load_counted(out, path, nullptr);
}

// Loads the file in fixed steps: parse, globals, ports, hosts, outlets. On success the caller owns
// *out and releases it with xmlconfig_free. On failure the result is -1 with errno set, and *out
// is null unless the arguments themselves were refused.
int xmlconfig_load_counted(struct xmlconfig **out, const char *path, const struct xmlconfig_counts *counts)
{
    if (out == nullptr || path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *out = nullptr;
    xml_parser *parser = xml_parser_create(0);
    if (parser == nullptr) {
        log_message(LOG_P_FATAL, "No XML tree generated from config file: %s", strerror(ENOMEM));
        errno = ENOMEM;
        return -1;
    }
    // Cleared so that a value found after the parse comes from this load and not from an earlier
    // call.
    errno = 0;
    xml_tree *tree = xml_parser_load_file(parser, path);
    xml_element *root = tree != nullptr ? xml_tree_root(tree) : nullptr;
    if (root == nullptr) {
        // Saved at once, because logging and the destroy calls below may change errno.
        int error = errno != 0 ? errno : EINVAL;
        enum xml_error kind = xml_parser_error(parser);
        // A file that cannot be opened keeps the system's own error. A tree without a root gives
        // EINVAL, and other parse failures give ENOMEM or EINVAL according to the parser's error
        // kind.
        if (tree == nullptr && kind == XML_ERROR_OPEN) {
            log_message(LOG_P_ERROR, "Failed to parse config: %s", xml_error_string(parser));
        } else if (tree != nullptr || kind == XML_ERROR_NOROOT) {
            log_message(LOG_P_FATAL, "Cannot find root element: %s", xml_error_string(parser));
            error = EINVAL;
        } else {
            log_message(LOG_P_FATAL, "No XML tree generated from config file: %s", xml_error_string(parser));
            error = kind == XML_ERROR_NOMEM ? ENOMEM : EINVAL;
        }
        xml_tree_destroy(tree);
        xml_parser_destroy(parser);
        // Set last, after the cleanup calls, so that the caller sees the intended value.
        errno = error;
        return -1;
    }

    auto *config = static_cast<struct xmlconfig *>(calloc(1, sizeof(struct xmlconfig)));
    if (config == nullptr) {
        xml_tree_destroy(tree);
        xml_parser_destroy(parser);
        errno = ENOMEM;
        return -1;
    }
    // Both lists must be initialised before any path can reach xmlconfig_free, which walks them.
    TAILQ_INIT(&config->ports);
    TAILQ_INIT(&config->hosts);
    // The configuration owns the tree from here on, so the later failure path calls xmlconfig_free
    // and does not destroy the tree itself.
    config->tree = tree;

    loader ld;
    ld.config = config;
    TAILQ_INIT(&ld.powers);
    ld.path = path;

    read_globals(config, root);
    // Each counter is chosen on its own, so a caller may replace one and leave the other null to
    // get the built-in one.
    unsigned (*local)(void) = counts != nullptr && counts->local_ports != nullptr ? counts->local_ports
                                                                                   : support_local_ports;
    unsigned (*cascaded)(const xml_element *) =
        counts != nullptr && counts->cascaded_ports != nullptr ? counts->cascaded_ports : support_cascaded_ports;
    // The ports of cascaded nodes are numbered after the local ones.
    unsigned count = local() + cascaded(root);
    log_message(LOG_P_DEBUG, "%s: maxports=%u", __func__, count);

    // With 8 local and 4 cascaded ports the count is 12, and the cascaded ones are ports 9 to 12.
    // The three steps depend on each other: read_outlets needs the finished port list and the
    // power devices gathered by both read_ports and read_hosts.
    int result = read_ports(&ld, root, count);
    if (result == 0) {
        read_hosts(&ld, root);
        result = read_outlets(&ld, root);
    }
    // Runs on success and on failure alike, since a load that stopped halfway may already have
    // recorded power devices.
    free_powers(&ld);
    // The parser is no longer needed, but the tree is kept in the configuration for
    // xmlconfig_root.
    xml_parser_destroy(parser);
    if (result != 0) {
        log_message(LOG_P_FATAL, "Failed to allocate memory for port");
        xmlconfig_free(config);
        // Set after xmlconfig_free, whose calls could otherwise overwrite it.
        errno = ENOMEM;
        return -1;
    }
    *out = config;
    return 0;
}

// Accepts null and a partly loaded configuration. Elements obtained through xmlconfig_root belong
// to the tree destroyed here and must not be used afterwards.
void xmlconfig_free(struct xmlconfig *config)
{
    if (config == nullptr)
        return;
    struct xmlconfig_port *port, *next_port;
    TAILQ_FOREACH_SAFE(port, &config->ports, link, next_port) {
        TAILQ_REMOVE(&config->ports, port, link);
        port_free(port);
    }
    struct xmlconfig_host *host, *next_host;
    TAILQ_FOREACH_SAFE(host, &config->hosts, link, next_host) {
        TAILQ_REMOVE(&config->hosts, host, link);
        free(host->address);
        free(host);
    }
    xml_tree_destroy(config->tree);
    free(config);
}

unsigned xmlconfig_count(const struct xmlconfig *config) { return config->port_count; }

// Walks the list, so the cost grows with the index. The test sees the index before it is lowered:
// for index 2, two ports are passed and the third is returned. An index past the end gives null.
static const struct xmlconfig_port *port_at(const struct xmlconfig *config, unsigned index)
{
    const struct xmlconfig_port *port;
    TAILQ_FOREACH(port, &config->ports, link)
        if (index-- == 0)
            return port;
    return nullptr;
}

int xmlconfig_get_port(const struct xmlconfig *config, unsigned index, struct port_config *out)
{
    // Cleared before the lookup, so a caller that gets -1 holds zeros and not leftovers.
    memset(out, 0, sizeof *out);
    const struct xmlconfig_port *port = port_at(config, index);
    if (port == nullptr)
        return -1;
    // Text is copied into the caller's fixed arrays and cut if too long, so the result does not
    // point into the configuration.
    copy_text(out->device, sizeof out->device, port->device);
    copy_text(out->label, sizeof out->label, port->label);
    out->speed = port->speed;
    out->charsize = port->charsize;
    out->parity = port->parity;
    out->stopbits = port->stopbits;
    out->dtrmode = port->dtrmode;
    out->flowcontrol = port->flowcontrol;
    out->protocol = port->protocol;
    out->pinout = port->pinout;
    out->managed = port->managed;
    out->ssh = port->ssh;
    out->telnet = port->telnet;
    out->tcp = port->tcp;
    out->rfc2217 = port->rfc2217;
    out->portshare = port->portshare;
    out->unauthtel = port->unauthtel;
    out->webshell = port->webshell;
    out->unauthssh = port->unauthssh;
    out->radius = port->radius;
    out->tacacs = port->tacacs;
    out->binary = port->binary;
    out->singleconn = port->singleconn;
    out->alt_delay = port->alt_delay;
    out->escape = port->escape;
    out->ctrl_break = port->ctrl_break;
    out->ctrl_portlog = port->ctrl_portlog;
    out->ctrl_power = port->ctrl_power;
    out->ctrl_chooser = port->ctrl_chooser;
    out->ctrl_quit = port->ctrl_quit;
    out->ctrl_help = port->ctrl_help;
    out->backspace = port->backspace;
    out->delay = port->delay;
    out->portnum = port->portnum;
    out->loglevel = port->loglevel;
    out->sessionlifetime = port->sessionlifetime;
    out->facility = port->facility;
    out->priority = port->priority;
    copy_text(out->managed_device, sizeof out->managed_device, port->managed_device);
    out->powermenu = port->powermenu;
    // Outlets themselves are not copied; this count is the limit for the index given to
    // xmlconfig_get_outlet.
    out->outlet_count = port->outlet_count;
    copy_text(out->password_regex, sizeof out->password_regex, port->password_regex);
    out->devtype = port->devtype;
    return 0;
}

// Returns a zero-based index for xmlconfig_get_port, not a port number. The first match wins, and
// an empty or null name gives -1.
int xmlconfig_find_port(const struct xmlconfig *config, const char *name)
{
    if (name == nullptr || *name == '\0')
        return -1;
    int index = 0;
    const struct xmlconfig_port *port;
    TAILQ_FOREACH(port, &config->ports, link) {
        const char *slash = strrchr(port->device, '/');
        // A port on "/dev/ttyS0" is found by the full path or by "ttyS0", the part after the last
        // slash.
        if (strcmp(port->device, name) == 0 || (slash != nullptr && strcmp(slash + 1, name) == 0))
            return index;
        index++;
    }
    return -1;
}

int xmlconfig_get_outlet(const struct xmlconfig *config, const struct port_config *port, unsigned n,
                         struct port_outlet *out)
{
    memset(out, 0, sizeof *out);
    const struct xmlconfig_port *p;
    TAILQ_FOREACH(p, &config->ports, link) {
        // The port is found again by its number, so the copy filled in by xmlconfig_get_port is
        // enough to ask for its outlets.
        if (p->portnum != port->portnum)
            continue;
        const struct xmlconfig_outlet *outlet;
        TAILQ_FOREACH(outlet, &p->outlets, link) {
            // n counts from 0: for n = 1 the first outlet is passed and the second is copied out.
            if (n-- == 0) {
                out->type = outlet->type;
                copy_text(out->target, sizeof out->target, outlet->target);
                out->outlet = outlet->outlet;
                return 0;
            }
        }
        // The first port with this number decides; when it has too few outlets, no later port is
        // tried.
        return -1;
    }
    return -1;
}

// The element remains owned by the configuration and is valid until xmlconfig_free.
xml_element *xmlconfig_root(const struct xmlconfig *config) { return xml_tree_root(config->tree); }
int64_t xmlconfig_filemax(const struct xmlconfig *config) { return config->filemax; }

// Adds a port with default settings at the end of the list, using the global session lifetime. The
// number is not compared with those already present, and when memory runs out the list is
// unchanged.
int xmlconfig_default_port(struct xmlconfig *config, unsigned number)
{
    struct xmlconfig_port *port = port_new(number, config->sessionlifetime, false);
    if (port == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    append_port(config, port);
    return 0;
}

// "on" and "true" count in any case, as does "1". Anything else, including "yes" and "2", is 0,
// and so is a missing element.
int xml_bool(const xml_element *element)
{
    if (!xml_has_text(element))
        return 0;
    const char *text = xml_element_contents(element);
    return strcasecmp(text, "on") == 0 || strcasecmp(text, "true") == 0 || strcmp(text, "1") == 0;
}

// Never returns null, so callers can pass the result straight to string functions; a missing
// element and one without text both look like an empty string.
const char *xml_text(const xml_element *element)
{
    const char *text = element != nullptr ? xml_element_contents(element) : nullptr;
    return text != nullptr ? text : "";
}

// More lenient than parse_decimal: "12abc" gives 12 and "abc" gives 0, so a result of 0 does not
// show whether a number was there.
long xml_int(const xml_element *element)
{
    if (!xml_has_text(element))
        return 0;
    return strtol(xml_element_contents(element), nullptr, 10);
}

// Tests the pointer and not the length, so contents that are an empty string count as text.
int xml_has_text(const xml_element *element)
{
    return element != nullptr && xml_element_contents(element) != nullptr;
}

const char *xml_error_string(const xml_parser *parser) { return xml_parser_error_string(parser); }
