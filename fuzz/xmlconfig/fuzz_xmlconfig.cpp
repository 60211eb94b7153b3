// The port configuration loader over arbitrary documents: every port, outlet and
// host it hands out is read back, and everything is freed.
#include "portlib/xmlconfig.h"

#include <algorithm>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <tarnvale.h>
#include <unistd.h>

static unsigned local_ports() { return 4; }

// The cascaded count comes from the document; keep a fuzzed one small enough to
// allocate.
static unsigned cascaded_ports(const xml_element *root)
{
    return std::min(tarnvale_cascaded_node_count(root), 60u);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("xmlconfig", MFD_CLOEXEC);
    static char path[64];
    if (fd < 0)
        return 0;
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;

    const xmlconfig_counts counts = {local_ports, cascaded_ports};
    struct xmlconfig *config = nullptr;
    if (xmlconfig_load_counted(&config, path, &counts) != 0)
        return 0;
    for (unsigned i = 0; i < xmlconfig_count(config); i++) {
        port_config port;
        xmlconfig_get_port(config, i, &port);
        if (memchr(port.device, '\0', sizeof port.device) == nullptr ||
            memchr(port.password_regex, '\0', sizeof port.password_regex) == nullptr)
            __builtin_trap();
        if (xmlconfig_find_port(config, port.device) < 0)
            __builtin_trap();
        for (unsigned n = 0; n <= port.outlet_count; n++) {
            port_outlet outlet;
            int got = xmlconfig_get_outlet(config, &port, n, &outlet);
            if ((got == 0) != (n < port.outlet_count))
                __builtin_trap();
        }
    }
    xmlconfig_filemax(config);
    xmlconfig_free(config);
    return 0;
}
