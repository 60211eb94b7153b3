/*
 * Backs a comport with plain memory by pairing each `comport` with a heap `fake_comport` reached
 * through `impl`. Code under test enters through the ops table, whose functions read and change
 * that record, while the test reaches the same record to script input, limits and error numbers or
 * to inspect what was recorded. Nothing happens by itself: enabling reads or writes only sets a
 * flag, and callbacks run only inside the fire functions. Creation enters the record in a shared
 * list and destroying the port removes it, so a pointer to a fake is good only until its port is
 * destroyed.
 */
#include "portlib/testing/fake_comport.h"

#include <algorithm>
#include <errno.h>
#include <string.h>

// Fakes not yet destroyed, in creation order. The list does not own them; `fake_destroy` frees
// them. It has no lock, so keep creation, lookup and destruction on one thread.
static std::vector<fake_comport *> live;

// Valid only for ports built by `create` below, since the cast cannot check what `impl` points to.
static fake_comport *fake(struct comport *port) { return static_cast<fake_comport *>(port->impl); }

// Takes the fake off the list before freeing it, so a later lookup by path cannot return a
// dangling pointer.
static void fake_destroy(struct comport *port)
{
    fake_comport *f = fake(port);
    live.erase(std::remove(live.begin(), live.end(), f), live.end());
    delete f;
    delete port;
}

static int fail_with(int error)
{
    errno = error;
    return -1;
}

static int fake_open(struct comport *port)
{
    fake_comport *f = fake(port);
    f->open_calls++;
    // The call is counted before this check, so refused opens count too, and a refusal leaves the
    // open state as it was.
    if (f->open_errno != 0)
        return fail_with(f->open_errno);
    f->open = true;
    f->min_opened = false;
    return 0;
}

static void fake_close(struct comport *port)
{
    fake_comport *f = fake(port);
    f->close_calls++;
    f->open = false;
    f->min_opened = false;
    // Both enables are dropped here, so after a reopen the owner must enable again before a fire
    // function will call it.
    f->rx_enabled = false;
    f->tx_enabled = false;
}

static int fake_min_open(struct comport *port)
{
    fake_comport *f = fake(port);
    f->min_open_calls++;
    if (f->open_errno != 0)
        return fail_with(f->open_errno);
    // Only a port that was closed becomes `min_opened`; one already fully open keeps its state.
    if (!f->open)
        f->min_opened = true;
    f->open = true;
    return 0;
}

static int fake_min_close(struct comport *port)
{
    fake_comport *f = fake(port);
    f->min_close_calls++;
    // Closing twice is an error here, while `fake_close` accepts a port that is already closed.
    if (!f->open)
        return fail_with(EBADF);
    f->open = false;
    f->min_opened = false;
    return 0;
}

// The limit covers the whole call, not each buffer: with `write_limit` 5 and buffers of 3 and 4
// bytes it takes 3, then 2, and returns 5.
static ssize_t fake_writev(struct comport *port, const struct iovec *iov, int count)
{
    fake_comport *f = fake(port);
    f->write_calls++;
    if (!f->open)
        return fail_with(EBADF);
    if (f->write_errno != 0)
        return fail_with(f->write_errno);
    size_t room = f->write_limit;
    size_t taken = 0;
    for (int i = 0; i < count && room > 0; i++) {
        size_t n = std::min(room, iov[i].iov_len);
        f->output.append(static_cast<const char *>(iov[i].iov_base), n);
        taken += n;
        room -= n;
    }
    // A limit of zero acts as a full line. An empty write under any other limit returns 0 instead.
    if (taken == 0 && f->write_limit == 0)
        return fail_with(EAGAIN);
    port->txbytes += taken;
    return static_cast<ssize_t>(taken);
}

static ssize_t fake_readv(struct comport *port, const struct iovec *iov, int count)
{
    fake_comport *f = fake(port);
    if (!f->open)
        return fail_with(EBADF);
    // Waiting bytes come before `eof` and `read_errno`, so a scripted end or error shows only once
    // the input is used up.
    if (f->input.empty()) {
        if (f->eof)
            return 0;
        return fail_with(f->read_errno != 0 ? f->read_errno : EAGAIN);
    }
    size_t given = 0;
    for (int i = 0; i < count && given < f->input.size(); i++) {
        size_t n = std::min(iov[i].iov_len, f->input.size() - given);
        memcpy(iov[i].iov_base, f->input.data() + given, n);
        given += n;
    }
    // Drops only what was handed over. With 6 bytes waiting and one buffer of 4, the read returns
    // 4 and 2 stay for the next.
    f->input.erase(0, given);
    port->rxbytes += given;
    return static_cast<ssize_t>(given);
}

// Shared by the setters, which name their field by member pointer. It does not ask for an open
// port.
static int record(struct comport *port, uint32_t fake_comport::*field, uint32_t value)
{
    fake_comport *f = fake(port);
    if (f->setting_errno != 0)
        return fail_with(f->setting_errno);
    f->*field = value;
    return 0;
}

static int fake_set_speed(struct comport *port, uint32_t v) { return record(port, &fake_comport::speed, v); }
static uint32_t fake_get_speed(struct comport *port) { return fake(port)->speed; }
static int fake_set_charsize(struct comport *port, uint32_t v) { return record(port, &fake_comport::charsize, v); }
static uint32_t fake_get_charsize(struct comport *port) { return fake(port)->charsize; }
static int fake_set_parity(struct comport *port, uint32_t v) { return record(port, &fake_comport::parity, v); }
static uint32_t fake_get_parity(struct comport *port) { return fake(port)->parity; }
static int fake_set_stopbits(struct comport *port, uint32_t v) { return record(port, &fake_comport::stopbits, v); }
static uint32_t fake_get_stopbits(struct comport *port) { return fake(port)->stopbits; }

static int fake_set_flowcontrol(struct comport *port, uint32_t flow, uint32_t dtrmode)
{
    // `setting_errno` does not change between the two calls, so either both values are recorded or
    // neither is.
    if (record(port, &fake_comport::flow, flow) != 0)
        return -1;
    return record(port, &fake_comport::dtrmode, dtrmode);
}

static uint32_t fake_get_flowcontrol(struct comport *port) { return fake(port)->flow; }

static int fake_set_signals(struct comport *port, uint32_t bits)
{
    fake_comport *f = fake(port);
    if (f->signal_errno != 0)
        return fail_with(f->signal_errno);
    f->signals = bits;
    // Equal values in a row are each appended, so a test can count redundant calls.
    f->signal_writes.push_back(bits);
    return 0;
}

static uint32_t fake_get_signals(struct comport *port) { return fake(port)->signals; }
static int fake_set_protocol(struct comport *, uint32_t) { return 0; }
static int fake_set_pinout(struct comport *, uint32_t) { return 0; }

static int fake_rxenable(struct comport *port)
{
    // Without a callback the call still succeeds but the flag stays off, which `fake_is_rxenabled`
    // then reports.
    if (port->read_cb != nullptr)
        fake(port)->rx_enabled = true;
    return 0;
}

static int fake_rxdisable(struct comport *port)
{
    fake(port)->rx_enabled = false;
    return 0;
}

static int fake_txenable(struct comport *port)
{
    if (port->write_cb != nullptr)
        fake(port)->tx_enabled = true;
    return 0;
}

static int fake_txdisable(struct comport *port)
{
    fake(port)->tx_enabled = false;
    return 0;
}

static int fake_is_rxenabled(struct comport *port) { return fake(port)->rx_enabled; }
static int fake_is_txenabled(struct comport *port) { return fake(port)->tx_enabled; }
static int fake_get_fd(struct comport *) { return -1; }

static int fake_send_break(struct comport *port)
{
    fake_comport *f = fake(port);
    if (!f->open)
        return fail_with(EBADF);
    f->breaks++;
    return 0;
}

static void fake_set_active_user(struct comport *port, int active) { fake(port)->active_user = active != 0; }
static int fake_is_open(struct comport *port) { return fake(port)->open; }

// Filled by position, so the order must match the fields of `comport_ops`. Swapping two entries of
// the same signature, such as the speed and charsize setters, would compile and record into the
// wrong field.
static const struct comport_ops full_ops = {
    fake_destroy, fake_open, fake_close, fake_min_open, fake_min_close, fake_writev, fake_readv,
    fake_set_speed, fake_get_speed, fake_set_charsize, fake_get_charsize, fake_set_parity,
    fake_get_parity, fake_set_stopbits, fake_get_stopbits, fake_set_flowcontrol,
    fake_get_flowcontrol, fake_set_signals, fake_get_signals, fake_set_protocol, fake_set_pinout,
    nullptr, fake_rxenable, fake_rxdisable, fake_txenable, fake_txdisable, fake_is_rxenabled,
    fake_is_txenabled, nullptr, nullptr, nullptr, nullptr, fake_get_fd, fake_send_break,
    fake_set_active_user, fake_is_open,
};

// The null entries hold their positions; removing one would shift every later function into the
// wrong slot.
static const struct comport_ops bare_ops = {
    fake_destroy, fake_open, fake_close, nullptr, nullptr, fake_writev, fake_readv,
    fake_set_speed, fake_get_speed, fake_set_charsize, fake_get_charsize, fake_set_parity,
    fake_get_parity, fake_set_stopbits, fake_get_stopbits, fake_set_flowcontrol,
    fake_get_flowcontrol, fake_set_signals, fake_get_signals, nullptr, nullptr,
    nullptr, fake_rxenable, fake_rxdisable, fake_txenable, fake_txdisable, fake_is_rxenabled,
    fake_is_txenabled, nullptr, nullptr, nullptr, nullptr, nullptr, fake_send_break,
    nullptr, nullptr,
};

static int create(const struct comport_ops *ops, struct comport **out, const char *path,
                  comport_event_cb read_cb, comport_event_cb write_cb, void *owner)
{
    auto *port = new comport();
    auto *f = new fake_comport();
    f->port = port;
    // Building a `std::string` from a null pointer is undefined, so a null path is stored as an
    // empty one.
    f->path = path != nullptr ? path : "";
    port->impl = f;
    port->ops = ops;
    port->read_cb = read_cb;
    port->write_cb = write_cb;
    port->owner = owner;
    port->protocol = COMPORT_PROTO_RS232;
    port->pinout = COMPORT_PINOUT_X2;
    live.push_back(f);
    *out = port;
    return 0;
}

int fake_comport_create(struct comport **out, const char *path, comport_event_cb read_cb,
                        comport_event_cb write_cb, void *owner)
{
    return create(&full_ops, out, path, read_cb, write_cb, owner);
}

int fake_comport_create_bare(struct comport **out, const char *path, comport_event_cb read_cb,
                             comport_event_cb write_cb, void *owner)
{
    return create(&bare_ops, out, path, read_cb, write_cb, owner);
}

struct fake_comport *fake_comport_of(struct comport *port) { return fake(port); }

void fake_comport_feed(struct comport *port, const std::string &bytes, bool eof)
{
    fake_comport *f = fake(port);
    f->input += bytes;
    // Once set, `eof` stays set: a later feed without it adds bytes but does not cancel the end.
    if (eof)
        f->eof = true;
}

bool fake_comport_fire_read(struct comport *port)
{
    fake_comport *f = fake(port);
    if (!f->open || !f->rx_enabled || port->read_cb == nullptr)
        return false;
    // The callback may destroy the port, so neither `f` nor `port` is touched afterwards. Waiting
    // input is not required; the owner's read then fails as scripted.
    port->read_cb(port->owner, port);
    return true;
}

bool fake_comport_fire_write(struct comport *port)
{
    fake_comport *f = fake(port);
    if (!f->open || !f->tx_enabled || port->write_cb == nullptr)
        return false;
    port->write_cb(port->owner, port);
    return true;
}

void fake_comport_install() { comport_set_constructor(fake_comport_create); }
// Fakes already built stay on the list until their ports are destroyed.
void fake_comport_uninstall() { comport_set_constructor(nullptr); }

struct fake_comport *fake_comport_find(const std::string &path)
{
    // When several live fakes share a path, the one created first is returned.
    for (fake_comport *f : live)
        if (f->path == path)
            return f;
    return nullptr;
}
