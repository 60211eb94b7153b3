// tallyd_client: the store's command-line client.
//
//   tallyd_client -p KEY [-t TYPE] [TEXT]   push KEY (entry type TYPE, default 0)
//   tallyd_client -g KEY                    print the text of the entry KEY
//   tallyd_client -d PREFIX                 delete every entry under PREFIX
//   tallyd_client -s PATTERN [-n NAME] [-c COUNT]
//                                           print notifications "KEY -> STAMP:TEXT"
//                                           (COUNT of them, default without end)
//   tallyd_client -o dump [PREFIX]          have the store write /tmp/tallyd-dump
//
// Exit status: 0 done, 1 the store failed or has no such entry, 2 usage.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tarnvale.h"

namespace {

int usage(const char *program)
{
    fprintf(stderr,
            "Usage: %s -p key [-t type] [text] | -g key | -d prefix |\n"
            "       -s pattern [-n name] [-c count] | -o dump [prefix]\n",
            program);
    return 2;
}

int fail(const char *what)
{
    fprintf(stderr, "tallyd_client: %s: %s\n", what, strerror(errno));
    return 1;
}

bool parse_int(const char *text, long min, long max, long *value)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < min || v > max)
        return false;
    *value = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    char mode = 0;
    const char *target = nullptr, *name = "tallyd_client";
    long type = 0, count = -1;
    int opt;
    while ((opt = getopt(argc, argv, "p:g:d:s:o:t:n:c:h")) != -1) {
        switch (opt) {
        case 'p':
        case 'g':
        case 'd':
        case 's':
        case 'o':
            if (mode)
                return usage(argv[0]);
            mode = (char)opt;
            target = optarg;
            break;
        case 't':
            if (!parse_int(optarg, INT32_MIN, INT32_MAX, &type))
                return usage(argv[0]);
            break;
        case 'n':
            name = optarg;
            break;
        case 'c':
            if (!parse_int(optarg, 1, INT32_MAX, &count))
                return usage(argv[0]);
            break;
        default:
            return usage(argv[0]);
        }
    }
    int rest = argc - optind;
    if (!mode || rest > 1 || (rest == 1 && mode != 'p' && mode != 'o') || (mode == 'o' && strcmp(target, "dump") != 0))
        return usage(argv[0]);
    const char *extra = rest == 1 ? argv[optind] : nullptr;

    tallyd_conn *conn = tallyd_get_multiple_start();
    if (conn == nullptr)
        return fail("cannot connect to the store");
    int status = 0;
    switch (mode) {
    case 'p':
        if (tallyd_push_multiple_text(conn, target, (int)type, extra) < 0)
            status = fail("push");
        break;
    case 'g': {
        char *text = tallyd_get_multiple(conn, target);
        if (text == nullptr) {
            status = errno == ENOENT ? 1 : fail("get");
        } else {
            printf("%s\n", text);
            free(text);
        }
        break;
    }
    case 'd':
        if (tallyd_delete_multiple(conn, target) < 0)
            status = fail("delete");
        break;
    case 'o':
        if (tallyd_dump_multiple(conn, extra) < 0)
            status = fail("dump");
        break;
    case 's': {
        if (tallyd_subscribe_multiple(conn, name, target) < 0) {
            status = fail("subscribe");
            break;
        }
        struct tallyd_entry e;
        for (long seen = 0; count < 0 || seen < count; seen++) {
            int r = tallyd_next_notification(conn, -1, &e);
            if (r < 0) {
                status = fail("notification");
                break;
            }
            printf("%s -> %" PRIu64 ":%s\n", e.key, e.stamp, e.text);
            fflush(stdout);
        }
        break;
    }
    }
    tallyd_get_multiple_end(conn);
    return status;
}
