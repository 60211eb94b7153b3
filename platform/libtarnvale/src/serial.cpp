// Serial ports: local port nodes and the ports of cascaded nodes.
#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "configtree.h"
#include "internal.h"

// Counts serial ports from two sources, local device nodes and the port counts of cascaded nodes
// in the configuration tree, and looks up a port's label in the store. A directory entry counts
// when "port" is followed by two or more digits and nothing else, so "port01" counts but "port1"
// and "port01x" do not. A directory that cannot be opened counts as 0.
unsigned tarnvale_serial_count_in(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return 0;
    unsigned count = 0;
    while (struct dirent *e = readdir(d)) {
        const char *p = e->d_name;
        if (strncmp(p, "port", 4) != 0)
            continue;
        p += 4;
        size_t digits = strspn(p, "0123456789");
        if (digits >= 2 && p[digits] == '\0')
            count++;
    }
    closedir(d);
    return count;
}

extern "C" {

unsigned tarnvale_serial_count(void)
{
    return tarnvale_serial_count_in("/dev");
}

unsigned tarnvale_cascaded_node_count(const xml_element *root)
{
    size_t total = tree_size(root, "config.cascade.nodes.total");
    unsigned ports = 0;
    for (size_t k = 1; k <= total; k++) {
        long long n = 0;
        // A node whose count is missing or outside 1 to 4096 is skipped, not clamped: counts 8, 0
        // and 16 give 24.
        if (tree_number(root, "config.cascade.nodes.node" + std::to_string(k) + ".ports", &n) && n > 0 &&
            n <= 4096)
            ports += (unsigned)n;
    }
    return ports;
}

const char *tarnvale_serial_label(xmldb *db, int port)
{
    if (port < 1) {
        errno = EINVAL;
        return nullptr;
    }
    char path[48];
    snprintf(path, sizeof path, "config.ports.port%d", port);
    return xmldb_getstring(db, path, "label");
}

} // extern "C"
