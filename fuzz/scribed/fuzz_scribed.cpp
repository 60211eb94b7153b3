// The event logger's handling of what the store sends: frames read by its link,
// notifications routed to immediate and interval instances, batch timers fired
// between reads. Lines go to /dev/null.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "scribed.h"

namespace {

struct scribed_instance *armed[8];
size_t narmed;

int arm(void *, struct scribed_instance *inst, unsigned)
{
    for (size_t i = 0; i < narmed; i++)
        if (armed[i] == inst)
            return 0;
    if (narmed < sizeof armed / sizeof armed[0])
        armed[narmed++] = inst;
    return 0;
}

void cancel(void *, struct scribed_instance *inst)
{
    for (size_t i = 0; i < narmed; i++) {
        if (armed[i] == inst) {
            armed[i] = armed[--narmed];
            return;
        }
    }
}

const struct scribed_timer_ops timers = {arm, cancel, cancel};

void add(struct scribed_daemon *d, const char *prefix, int mode, const char *constant,
         const char *const *patterns)
{
    struct scribed_instance *inst = scribed_instance_new(d, prefix, mode, SCRIBED_DEST_NONE, 60);
    if (inst == nullptr)
        return;
    inst->file.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    inst->file.path = strdup("/dev/null");
    inst->file.limit = UINT64_MAX;
    inst->file.count = 0;
    inst->backend_open = 1;
    struct scribed_field_spec spec = {constant, patterns, 1};
    scribed_setup_fields(inst, &spec);
}

void pump(struct event_base *base)
{
    for (int i = 0; i < 4; i++)
        event_base_loop(base, EVLOOP_NONBLOCK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    struct event_base *base = event_base_new();
    struct scribed_daemon *d = scribed_daemon_create(base, sv[0], &timers, nullptr, nullptr);
    narmed = 0;
    static const char *const env[] = {"temp", "humid", nullptr};
    static const char *const outlet[] = {"outlet%d.status", "outlet%d.load", nullptr};
    static const char *const log[] = {"log", nullptr};
    add(d, "k", SCRIBED_MODE_INTERVAL, nullptr, env);
    add(d, "k.", SCRIBED_MODE_INTERVAL, "8", outlet);
    add(d, "k", SCRIBED_MODE_IMMEDIATE, nullptr, log);

    // Feed the bytes in chunks; the first byte of each chunk (its low bits) says
    // how long the chunk is and whether the batch timers fire after it.
    size_t off = 0;
    char drain[4096];
    while (off < size && d->exit_status == 0) {
        uint8_t ctl = data[off++];
        size_t n = (ctl & 0x7f) + 1;
        if (n > size - off)
            n = size - off;
        ssize_t w = write(sv[1], data + off, n);
        if (w > 0)
            off += static_cast<size_t>(w);
        pump(base);
        while (read(sv[1], drain, sizeof drain) > 0) {
        }
        if (ctl & 0x80) {
            size_t k = narmed;
            struct scribed_instance *fire[8];
            memcpy(fire, armed, k * sizeof fire[0]);
            narmed = 0;
            for (size_t i = 0; i < k; i++)
                scribed_flush_interval(fire[i]);
        }
    }
    close(sv[1]);
    pump(base);
    scribed_daemon_destroy(d);
    event_base_free(base);
    return 0;
}
