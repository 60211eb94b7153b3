// Network interfaces of the appliance.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// One interface record: 164 bytes, the name first. Texts are NUL-terminated.
struct tarnvale_netif {
    char name[16];       // "eth0"
    char ipv4[16];       // dotted address, "" when none
    char netmask[16];
    char broadcast[16];
    char hwaddr[24];     // "00:11:22:33:44:55", "" when none
    char ipv6[64];       // the first global IPv6 address, "" when none
    unsigned flags;      // IFF_* of the interface
    int mtu;
    int index;           // the kernel's interface index
};

// Fill at most MIN(COUNT, MAX) records (zeroed by the caller) with the appliance's
// interfaces in the kernel's order. The number filled, or -1 with errno.
int tarnvale_network_getinterfaces(struct tarnvale_netif *records, int count, int max);

#ifdef __cplusplus
}
#endif
