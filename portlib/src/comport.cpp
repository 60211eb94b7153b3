// Serial port interface: the wrappers every caller goes through, and the name tables.
#include "portlib/comport.h"

#include "portlib/tty_comport.h"

// The one process-wide choice of what comport_create builds. Changing it affects later ports only,
// since an existing port is reached through its own ops table.
static comport_constructor constructor = tty_comport_create;

int comport_create(struct comport **out, const char *path, comport_event_cb read_cb,
                   comport_event_cb write_cb, void *owner)
{
    return constructor(out, path, read_cb, write_cb, owner);
}

comport_constructor comport_set_constructor(comport_constructor ctor)
{
    // The earlier constructor is returned so that the caller can put it back; passing null selects
    // the terminal device again.
    comport_constructor previous = constructor;
    constructor = ctor != nullptr ? ctor : tty_comport_create;
    return previous;
}

void comport_destroy(struct comport *port)
{
    // Only destruction accepts a null port; every other wrapper dereferences it.
    if (port != nullptr)
        port->ops->destroy(port);
}

// A slot called without a check, like this one, must be filled by each implementation. Those
// compared with nullptr (min_open, min_close, set_protocol, set_pinout, get_fd, set_active_user,
// is_open) may be left empty, and the wrapper then supplies the answer.
int comport_open(struct comport *port) { return port->ops->open(port); }
void comport_close(struct comport *port) { port->ops->close(port); }

int comport_min_open(struct comport *port)
{
    // A line without a minimal open reports success, so callers need not know whether the step
    // exists.
    return port->ops->min_open != nullptr ? port->ops->min_open(port) : 0;
}

int comport_min_close(struct comport *port)
{
    return port->ops->min_close != nullptr ? port->ops->min_close(port) : 0;
}

ssize_t comport_writev(struct comport *port, const struct iovec *iov, int count)
{
    return port->ops->writev(port, iov, count);
}

ssize_t comport_readv(struct comport *port, const struct iovec *iov, int count)
{
    return port->ops->readv(port, iov, count);
}

ssize_t comport_write(struct comport *port, const void *data, size_t length)
{
    // struct iovec has no const form, so the cast is needed; the writev slot must only read
    // through it. Plain reads and writes become vectors of one segment, so an implementation
    // provides just readv and writev.
    struct iovec iov = {const_cast<void *>(data), length};
    return port->ops->writev(port, &iov, 1);
}

ssize_t comport_read(struct comport *port, void *data, size_t length)
{
    struct iovec iov = {data, length};
    return port->ops->readv(port, &iov, 1);
}

int comport_set_speed(struct comport *port, uint32_t baud) { return port->ops->set_speed(port, baud); }
uint32_t comport_get_speed(struct comport *port) { return port->ops->get_speed(port); }
int comport_set_charsize(struct comport *port, uint32_t bits) { return port->ops->set_charsize(port, bits); }
uint32_t comport_get_charsize(struct comport *port) { return port->ops->get_charsize(port); }
int comport_set_parity(struct comport *port, uint32_t parity) { return port->ops->set_parity(port, parity); }
uint32_t comport_get_parity(struct comport *port) { return port->ops->get_parity(port); }

int comport_set_stopbits(struct comport *port, uint32_t stopbits)
{
    return port->ops->set_stopbits(port, stopbits);
}

uint32_t comport_get_stopbits(struct comport *port) { return port->ops->get_stopbits(port); }

int comport_set_flowcontrol(struct comport *port, uint32_t flow, uint32_t dtrmode)
{
    // Both values are stored before the slot runs, so an implementation can already find them in
    // the port, and they stay stored even if the slot fails.
    port->flowcontrol = flow;
    port->dtrmode = dtrmode;
    return port->ops->set_flowcontrol(port, flow, dtrmode);
}

// This asks the implementation, not the copy that comport_set_flowcontrol stored in the port.
uint32_t comport_get_flowcontrol(struct comport *port) { return port->ops->get_flowcontrol(port); }
int comport_set_signals(struct comport *port, uint32_t bits) { return port->ops->set_signals(port, bits); }
uint32_t comport_get_signals(struct comport *port) { return port->ops->get_signals(port); }

int comport_set_protocol(struct comport *port, uint32_t protocol)
{
    // Unlike flow control, the protocol is stored after the slot has run, so the slot still finds
    // the previous value in the port and can compare the two. The new value is stored whatever the
    // result.
    int result = port->ops->set_protocol != nullptr ? port->ops->set_protocol(port, protocol) : 0;
    port->protocol = protocol;
    return result;
}

int comport_set_pinout(struct comport *port, uint32_t pinout)
{
    // Same order as for the protocol: the slot runs while the port still holds the old pinout.
    int result = port->ops->set_pinout != nullptr ? port->ops->set_pinout(port, pinout) : 0;
    port->pinout = pinout;
    return result;
}

// There is no slot for this question, so the answer is the last value requested, even if the slot
// returned an error for it.
uint32_t comport_get_pinout(struct comport *port) { return port->pinout; }

int comport_rxenable(struct comport *port) { return port->ops->rxenable(port); }
int comport_rxdisable(struct comport *port) { return port->ops->rxdisable(port); }
int comport_txenable(struct comport *port) { return port->ops->txenable(port); }
int comport_txdisable(struct comport *port) { return port->ops->txdisable(port); }
int comport_is_rxenabled(struct comport *port) { return port->ops->is_rxenabled(port); }
int comport_is_txenabled(struct comport *port) { return port->ops->is_txenabled(port); }

int comport_get_fd(struct comport *port)
{
    // -1 stands for a line that has no descriptor to offer, so check it before polling.
    return port->ops->get_fd != nullptr ? port->ops->get_fd(port) : -1;
}

int comport_send_break(struct comport *port) { return port->ops->send_break(port); }

void comport_set_active_user(struct comport *port, int active)
{
    if (port->ops->set_active_user != nullptr)
        port->ops->set_active_user(port, active);
}

// A line without the notion of being open counts as open.
int comport_is_open(struct comport *port)
{
    return port->ops->is_open != nullptr ? port->ops->is_open(port) : 1;
}

// The wrappers only read and clear these counters. comport_readv and comport_writev add nothing to
// them, so counting is the implementation's task.
uint64_t comport_get_rxbytes(const struct comport *port) { return port->rxbytes; }
uint64_t comport_get_txbytes(const struct comport *port) { return port->txbytes; }
void comport_clear_rxbytes(struct comport *port) { port->rxbytes = 0; }
void comport_clear_txbytes(struct comport *port) { port->txbytes = 0; }

// N is deduced from the table, so the bound follows when a name is added. The value is the index,
// which makes the order of each table part of the interface. The strings are static and must not
// be freed.
template <size_t N> static const char *name_of(const char *const (&names)[N], uint32_t value)
{
    return value < N ? names[value] : "Unknown";
}

const char *comport_parity_name(uint32_t parity)
{
    static const char *const names[] = {"NONE", "EVEN", "ODD"};
    return name_of(names, parity);
}

const char *comport_flowcontrol_name(uint32_t flow)
{
    // Value 4 gives HARDWARE and 5 gives Unknown.
    static const char *const names[] = {"NONE", "NONE - FLOW CONTROL SIGNALS LOW", "SOFTWARE",
                                        "SOFTWARE - FLOW CONTROL SIGNALS LOW", "HARDWARE"};
    return name_of(names, flow);
}

const char *comport_dtrmode_name(uint32_t dtrmode)
{
    static const char *const names[] = {"DTR ALWAYS ON", "DTR ON WITH ACTIVE USER SESSION"};
    return name_of(names, dtrmode);
}

const char *comport_stopbits_name(uint32_t stopbits)
{
    // The value is a code, not a number of bits: 0 gives "1", 1 gives "1.5" and 2 gives "2".
    static const char *const names[] = {"1", "1.5", "2"};
    return name_of(names, stopbits);
}
