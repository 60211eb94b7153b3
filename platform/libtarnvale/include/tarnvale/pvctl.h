// Client of the port manager's command socket.
#pragma once

#include "xmltree.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pvctl pvctl;

// Connect to the port manager. NULL with errno.
pvctl *pvctl_open(void);

// Called with the reply tree (owned by the library, valid during the call).
typedef void (*pvctl_reply_fn)(void *context, const xml_tree *reply);

// Send REQUEST and hand the reply to ON_REPLY before returning. 0 once the request
// was sent and its reply read, -1 with errno.
int pvctl_xml_request(pvctl *ctl, const xml_tree *request, pvctl_reply_fn on_reply, void *context);

// Reserve the port named by DEVICE's last component ("/dev/port05" reserves
// port05) for OWNER (a text shown to others) while CTL stays open. 0, or -1.
int pvctl_reserve_port(pvctl *ctl, const char *owner, const char *device);

// Close the connection (ending its reservations) and free CTL. NULL is ignored.
void pvctl_close(pvctl *ctl);

#ifdef __cplusplus
}
#endif
