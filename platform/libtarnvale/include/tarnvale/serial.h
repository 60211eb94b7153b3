// Serial ports of this appliance.
#pragma once

#include "tarnvale/xmldb.h"

#ifdef __cplusplus
extern "C" {
#endif

// The number of local serial ports: the /dev/portNN nodes present (NN decimal).
// 0 when there are none.
unsigned tarnvale_serial_count(void);

// The number of ports on cascaded nodes, numbered after the local ones: the sum of
// config.cascade.nodes.nodeK.ports for K from 1 to config.cascade.nodes.total under
// the configuration tree ROOT; a negative, unreadable or absurd (above 4096) count
// adds nothing.
unsigned tarnvale_cascaded_node_count(const xml_element *root);

// The label of local port PORT (from 1): config.ports.portN.label, owned by DB;
// "" when the port has none. NULL with errno EINVAL for a port below 1.
const char *tarnvale_serial_label(xmldb *db, int port);

// 1 when port PORT carries NMEA (GPS) data, 0 when not, -1 with errno.
int tarnvale_serial_isnmea(xmldb *db, int port);

// The users connected to port PORT through the port manager: user names separated
// by one space, allocated (the caller frees), "" when none; NULL with errno.
char *tarnvale_get_port_users_for_port(int port);

// End every session of USER on port PORT; the number ended goes to *CLOSED.
// 0, or -1 with errno.
int tarnvale_disconnect_port_users(const char *user, int port, int *closed);

#ifdef __cplusplus
}
#endif
