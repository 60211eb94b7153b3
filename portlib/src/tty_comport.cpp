// The serial port interface on a local terminal device.
#include "portlib/tty_comport.h"

#include "portlib/log.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

// State behind one port, reached through port->impl. fd and with_events together tell three states
// apart: closed, minimally open (fd set, no events) and fully open. The record owns path, the
// events and the timer, and lives as long as the port.
struct tty_data {
    struct comport *port;
    int fd;            // -1 while closed
    bool with_events;  // opened fully (not only for the modem lines)
    char *path;
    struct termios wanted;  // applied at every open and by every setter while open
    struct termios saved;   // what the device had before we opened it
    bool have_saved;
    // These two record what the user asked for and can be true with no event present; full_open
    // then adds the events.
    bool rx_enabled;
    bool tx_enabled;
    bool active_user;
    struct event *read_ev;
    struct event *write_ev;
    // The one pending-open timer; a second request while it runs stacks nothing.
    struct event *timer;
    // True while the timer is armed; pending_full then says which kind of open it will perform.
    bool pending;
    bool pending_full;
    struct tty_comport_params params;
};

struct speed_entry {
    speed_t code;
    uint32_t baud;
};

// Must stay in ascending order and end at speed_max: tty_comport_set_speed scans for the first
// entry not below the request and has no other end test.
const speed_entry speed_table[] = {
    {B0, 0},         {B50, 50},       {B75, 75},       {B110, 110},       {B134, 134},
    {B150, 150},     {B200, 200},     {B300, 300},     {B600, 600},       {B1200, 1200},
    {B1800, 1800},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},     {B19200, 19200},
    {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
};
const uint32_t speed_max = 230400;

// Indexed by the port's protocol number, so the order here must follow the protocol constants.
const unsigned long line_modes[] = {TTY_LINEMODE_RS232, TTY_LINEMODE_RS422, TTY_LINEMODE_RS485,
                                    TTY_LINEMODE_RS485E};

tty_data *tty_of(struct comport *port) { return static_cast<tty_data *>(port->impl); }

const char *yes_no(bool value) { return value ? "true" : "false"; }

int line_get_modem(tty_data *tty, int *bits)
{
    return tty->params.line->get_modem(tty->params.line_context, tty->fd, bits);
}

int line_set_modem(tty_data *tty, int bits)
{
    return tty->params.line->set_modem(tty->params.line_context, tty->fd, bits);
}

// Apply the wanted setting now when open; a closed device takes it at its open.
int setparams(tty_data *tty)
{
    if (tty->fd == -1)
        return 0;
    return tcsetattr(tty->fd, TCSANOW, &tty->wanted);
}

// The device's setting when open (and readable), else the wanted one.
const struct termios *current_setting(tty_data *tty, struct termios *buffer)
{
    if (tty->fd != -1 && tcgetattr(tty->fd, buffer) == 0)
        return buffer;
    return &tty->wanted;
}

// The callback does the reading. Until it takes the data, the persistent event keeps firing. The
// port is not touched after the callback returns.
void on_readable(evutil_socket_t, short, void *arg)
{
    struct comport *port = static_cast<tty_data *>(arg)->port;
    if (port->read_cb != nullptr)
        port->read_cb(port->owner, port);
}

// Fires on every loop turn in which the line can take output, so the owner should call
// tty_comport_txdisable once it has nothing left to send.
void on_writable(evutil_socket_t, short, void *arg)
{
    struct comport *port = static_cast<tty_data *>(arg)->port;
    if (port->write_cb != nullptr)
        port->write_cb(port->owner, port);
}

// Freeing an event also removes it from the loop. rx_enabled and tx_enabled are left alone, so a
// later full open can resume both directions.
void drop_events(tty_data *tty)
{
    if (tty->read_ev != nullptr) {
        event_free(tty->read_ev);
        tty->read_ev = nullptr;
    }
    if (tty->write_ev != nullptr) {
        event_free(tty->write_ev);
        tty->write_ev = nullptr;
    }
    tty->with_events = false;
}

// Restore the earlier setting and close. Gives close's result, or -1 (EBADF) when
// the device was not open.
int release_device(tty_data *tty)
{
    // The events go before the close, because the loop must not keep watching a descriptor number
    // that the system may hand out again.
    drop_events(tty);
    if (tty->fd == -1) {
        errno = EBADF;
        return -1;
    }
    if (tty->have_saved)
        tcsetattr(tty->fd, TCSANOW, &tty->saved);
    tty->have_saved = false;
    int result = close(tty->fd);
    tty->fd = -1;
    return result;
}

// The timer itself is kept for the next request; only its armed state is undone.
void cancel_pending(tty_data *tty)
{
    if (tty->pending) {
        event_del(tty->timer);
        tty->pending = false;
    }
}

// Steps shared by the full and the minimal open: find the device, open it and save
// its setting. Every device is opened without becoming the controlling terminal,
// so a hang-up (a USB adapter pulled out) never sends us SIGHUP.
int open_device(tty_data *tty, bool minimal)
{
    // Turning a minimal open into a full one keeps the descriptor and the first saved setting.
    // Saving again could record our own setting as the device's earlier one.
    if (tty->fd != -1)
        return 0;
    struct stat st;
    if (stat(tty->path, &st) != 0) {
        if (minimal)
            log_message(LOG_P_ERROR, "Failed to stat: %s: %s", tty->path, strerror(errno));
        return -1;
    }
    // Character device 1:3 is the null device on Linux. Testing the numbers rather than the name
    // also catches a symbolic link to it, as stat follows links.
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) {
        // The null device stands for a port with nothing behind it.
        log_message(LOG_P_TRACE, "%s:%d port=%s - disconnected", __func__, __LINE__, tty->path);
        return -1;
    }
    // O_NONBLOCK also keeps the open itself from waiting for a carrier signal.
    int fd = open(tty->path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) {
        log_message(LOG_P_ERROR, "Failed to open %s: %s", tty->path, strerror(errno));
        return -1;
    }
    tty->fd = fd;
    // When the read fails the device is still used, but release_device then has nothing to restore
    // and leaves the setting as it is.
    tty->have_saved = tcgetattr(fd, &tty->saved) == 0;
    if (!tty->have_saved)
        log_message(LOG_P_DEBUG, "%s: cannot read the terminal setting: %s", tty->path, strerror(errno));
    return 0;
}

// Runs from the timer, so it has no caller to give an error to: a failed open leaves the port
// closed, which tty_comport_is_open shows. On a minimally open port it adds the events and the
// settings to the existing descriptor.
void full_open(tty_data *tty)
{
    struct comport *port = tty->port;
    if (tty->fd != -1 && tty->with_events)
        return;
    if (open_device(tty, false) != 0)
        return;
    // params.base may be null, in which case the timer was bound to the library's current base.
    // Asking the timer gives the right base either way.
    struct event_base *base = event_get_base(tty->timer);
    tty->read_ev = event_new(base, tty->fd, EV_READ | EV_PERSIST, on_readable, tty);
    tty->write_ev = event_new(base, tty->fd, EV_WRITE | EV_PERSIST, on_writable, tty);
    // One of the two may exist; release_device frees whichever does, restores the setting and
    // closes.
    if (tty->read_ev == nullptr || tty->write_ev == nullptr) {
        log_message(LOG_P_ERROR, "%s: cannot set up the line's events", tty->path);
        release_device(tty);
        return;
    }
    tty->with_events = true;

    // Closing must never wait for output the line cannot send. Pseudo-terminals
    // and some drivers refuse these calls; the port still carries data.
    struct serial_struct serial;
    memset(&serial, 0, sizeof serial);
    // Read first, then write back with one field changed, so the driver's other serial settings
    // survive.
    if (tty->params.line->get_serial(tty->params.line_context, tty->fd, &serial) == 0) {
        serial.closing_wait = ASYNC_CLOSING_WAIT_NONE;
        if (tty->params.line->set_serial(tty->params.line_context, tty->fd, &serial) != 0)
            log_message(LOG_P_DEBUG, "%s: serial settings not written: %s", tty->path, strerror(errno));
    } else {
        log_message(LOG_P_DEBUG, "%s: no serial settings: %s", tty->path, strerror(errno));
    }
    // tty_comport_set_protocol stores numbers beyond the table too; this test keeps them from
    // indexing past its end.
    if (port->protocol < sizeof line_modes / sizeof line_modes[0] &&
        tty->params.line->set_line_mode(tty->params.line_context, tty->fd, line_modes[port->protocol]) != 0)
        log_message(LOG_P_DEBUG, "%s: line mode not set: %s", tty->path, strerror(errno));
    if (setparams(tty) != 0)
        log_message(LOG_P_ERROR, "%s: cannot apply the line settings: %s", tty->path, strerror(errno));
    // While the device was closed this setter could only remember its values. Repeating it now
    // lets it drive DTR and RTS on the open line.
    tty_comport_set_flowcontrol(port, port->flowcontrol, port->dtrmode);

    // Events come last, so no callback is started before the line has its speed, format and flow
    // control. A direction enabled while the port was closed takes effect here.
    if (tty->tx_enabled)
        event_add(tty->write_ev, nullptr);
    if (tty->rx_enabled)
        event_add(tty->read_ev, nullptr);
}

void on_timer(evutil_socket_t, short, void *arg)
{
    tty_data *tty = static_cast<tty_data *>(arg);
    // The timer fires once per arming, so it is no longer pending; clearing this first lets a new
    // open be scheduled from here on.
    tty->pending = false;
    if (tty->pending_full)
        full_open(tty);
    else
        open_device(tty, true);
}

// Arm the port's one open timer. A full open asked for while a minimal one waits
// takes its place; any other request while one waits changes nothing.
int schedule_open(tty_data *tty, bool full)
{
    // With a full open waiting, every request stops here, and so does a second minimal one. A full
    // request over a waiting minimal one goes on, and event_add moves the same timer to the full
    // delay.
    if (tty->pending && (tty->pending_full || !full))
        return 0;
    if (tty->timer == nullptr) {
        // Created at the first request and reused until the port is destroyed. A null base makes
        // libevent use its current one.
        tty->timer = evtimer_new(tty->params.base, on_timer, tty);
        if (tty->timer == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    if (event_get_base(tty->timer) == nullptr) {
        // No event base to run the timer in.
        event_free(tty->timer);
        tty->timer = nullptr;
        errno = EINVAL;
        return -1;
    }
    unsigned ms = full ? tty->params.open_delay_ms : tty->params.min_open_delay_ms;
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The
    // microsecond part must stay below one million.
    struct timeval tv = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (event_add(tty->timer, &tv) != 0) {
        tty->pending = false;
        return -1;
    }
    tty->pending = true;
    tty->pending_full = full;
    return 0;
}

int sys_get_modem(void *, int fd, int *bits) { return ioctl(fd, TIOCMGET, bits); }
// TIOCMSET replaces the whole set of output lines, so a line whose bit is left out is dropped.
int sys_set_modem(void *, int fd, int bits) { return ioctl(fd, TIOCMSET, &bits); }
int sys_get_serial(void *, int fd, struct serial_struct *serial) { return ioctl(fd, TIOCGSERIAL, serial); }

int sys_set_serial(void *, int fd, const struct serial_struct *serial)
{
    return ioctl(fd, TIOCSSERIAL, serial);
}

// The request number alone selects the mode; no argument is passed.
int sys_set_line_mode(void *, int fd, unsigned long request) { return ioctl(fd, request); }

// Initialised by position, so the order must match the fields of comport_ops. A null entry is an
// operation this kind of port does not provide.
const struct comport_ops tty_ops = {
    tty_comport_destroy,
    tty_comport_open,
    tty_comport_close,
    tty_comport_min_open,
    tty_comport_min_close,
    tty_comport_writev,
    tty_comport_readv,
    tty_comport_set_speed,
    tty_comport_get_speed,
    tty_comport_set_charsize,
    tty_comport_get_charsize,
    tty_comport_set_parity,
    tty_comport_get_parity,
    tty_comport_set_stopbits,
    tty_comport_get_stopbits,
    tty_comport_set_flowcontrol,
    tty_comport_get_flowcontrol,
    tty_comport_set_signals,
    tty_comport_get_signals,
    tty_comport_set_protocol,
    tty_comport_set_pinout,
    nullptr,
    tty_comport_rxenable,
    tty_comport_rxdisable,
    tty_comport_txenable,
    tty_comport_txdisable,
    tty_comport_is_rxenabled,
    tty_comport_is_txenabled,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    tty_comport_get_fd,
    tty_comport_send_break,
    tty_comport_set_active_user,
    tty_comport_is_open,
};

}  // namespace

const struct tty_line_ops tty_line_system = {
    sys_get_modem, sys_set_modem, sys_get_serial, sys_set_serial, sys_set_line_mode,
};

// A null base means the event library's current base at the time of the first open request, not at
// creation.
void tty_comport_default_params(struct tty_comport_params *params)
{
    params->base = nullptr;
    params->open_delay_ms = TTY_COMPORT_OPEN_DELAY_MS;
    params->min_open_delay_ms = TTY_COMPORT_MIN_OPEN_DELAY_MS;
    params->line = &tty_line_system;
    params->line_context = nullptr;
}

int tty_comport_create(struct comport **out, const char *path, comport_event_cb read_cb,
                       comport_event_cb write_cb, void *owner)
{
    struct tty_comport_params params;
    tty_comport_default_params(&params);
    return tty_comport_create_with(out, path, read_cb, write_cb, owner, &params);
}

int tty_comport_create_with(struct comport **out, const char *path, comport_event_cb read_cb,
                            comport_event_cb write_cb, void *owner,
                            const struct tty_comport_params *params)
{
    if (out == nullptr || path == nullptr || params == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *out = nullptr;
    // All three allocations are made before one shared check; free accepts null, so any mix of
    // failures is cleaned up the same way.
    char *copy = strdup(path);
    auto *port = static_cast<struct comport *>(calloc(1, sizeof(struct comport)));
    auto *tty = static_cast<tty_data *>(calloc(1, sizeof(tty_data)));
    if (copy == nullptr || port == nullptr || tty == nullptr) {
        free(copy);
        free(port);
        free(tty);
        errno = ENOMEM;
        return -1;
    }
    tty->port = port;
    tty->fd = -1;
    tty->path = copy;
    // Copied, so the caller's struct may go away after the call. The base, the line operations and
    // their context are still used by pointer and must outlive the port.
    tty->params = *params;
    if (tty->params.line == nullptr) {
        tty->params.line = &tty_line_system;
        tty->params.line_context = nullptr;
    }
    port->impl = tty;
    port->ops = &tty_ops;
    port->read_cb = read_cb;
    port->write_cb = write_cb;
    port->owner = owner;

    // CREAD turns the receiver on, CLOCAL ignores the carrier line, and HUPCL drops the modem
    // lines at the last close. The struct was zeroed, so CSTOPB is clear and the port starts with
    // one stop bit.
    cfmakeraw(&tty->wanted);
    tty->wanted.c_cflag |= CREAD | HUPCL | CLOCAL;
    // fd is still -1, so these setters only fill in the wanted setting. They use port->impl and
    // tty->path, which must be set before this point.
    tty_comport_set_speed(port, 9600);
    tty_comport_set_charsize(port, 8);
    tty_comport_set_parity(port, COMPORT_PARITY_NONE);
    tty_comport_set_flowcontrol(port, COMPORT_FLOW_NONE, COMPORT_DTR_ALWAYSON);
    // Assigned directly because tty_comport_set_protocol reports EBADF on a closed port.
    port->protocol = COMPORT_PROTO_RS232;
    port->pinout = COMPORT_PINOUT_X2;
    *out = port;
    return 0;
}

// The close comes first because it cancels the timer and uses the record freed below. The port and
// its descriptor must not be used afterwards.
void tty_comport_destroy(struct comport *port)
{
    tty_data *tty = tty_of(port);
    tty_comport_close(port);
    if (tty->timer != nullptr)
        event_free(tty->timer);
    free(tty->path);
    free(tty);
    free(port);
}

// A return of 0 means an open is scheduled or the request was already covered by one, not that the
// device is open. The outcome shows later through tty_comport_is_open.
int tty_comport_open(struct comport *port) { return schedule_open(tty_of(port), true); }
int tty_comport_min_open(struct comport *port) { return schedule_open(tty_of(port), false); }

// Forgets both enabled directions, so after a later open nothing is watched until rxenable or
// txenable is called again.
void tty_comport_close(struct comport *port)
{
    tty_data *tty = tty_of(port);
    cancel_pending(tty);
    tty_comport_rxdisable(port);
    tty_comport_txdisable(port);
    if (tty->fd != -1)
        release_device(tty);
}

// Unlike tty_comport_close, keeps the enabled directions and gives a result: -1 with EBADF when
// the device was not open, even if a waiting open was cancelled.
int tty_comport_min_close(struct comport *port)
{
    tty_data *tty = tty_of(port);
    cancel_pending(tty);
    return release_device(tty);
}

// The descriptor is non-blocking, so this may write only part of the data, or give -1 with EAGAIN.
// txbytes grows by what was really taken.
ssize_t tty_comport_writev(struct comport *port, const struct iovec *iov, int count)
{
    tty_data *tty = tty_of(port);
    if (tty->fd == -1) {
        errno = EBADF;
        return -1;
    }
    ssize_t n = writev(tty->fd, iov, count);
    if (n > 0)
        port->txbytes += static_cast<uint64_t>(n);
    return n;
}

// May return fewer bytes than the segments hold, or -1 with EAGAIN when nothing has arrived. Only
// a positive count is added to rxbytes.
ssize_t tty_comport_readv(struct comport *port, const struct iovec *iov, int count)
{
    tty_data *tty = tty_of(port);
    if (tty->fd == -1) {
        errno = EBADF;
        return -1;
    }
    ssize_t n = readv(tty->fd, iov, count);
    if (n > 0)
        port->rxbytes += static_cast<uint64_t>(n);
    return n;
}

// Rounds an unlisted speed up to the next one in the table: 100000 gives 115200. A speed of 0
// selects B0, which asks the driver to hang up the line.
int tty_comport_set_speed(struct comport *port, uint32_t baud)
{
    tty_data *tty = tty_of(port);
    // The bound comes first and unsigned: no request above the table wraps into B0.
    if (baud > speed_max) {
        log_message(LOG_P_DEBUG, "Changing speed to %u on %s", baud, tty->path);
        errno = EINVAL;
        return -1;
    }
    const speed_entry *entry = speed_table;
    while (entry->baud < baud)
        entry++;
    log_message(LOG_P_DEBUG, "Changing speed to %u on %s", entry->baud, tty->path);
    cfsetispeed(&tty->wanted, entry->code);
    cfsetospeed(&tty->wanted, entry->code);
    return setparams(tty);
}

// Gives 0 both for B0 and for a speed code the table does not list.
uint32_t tty_comport_get_speed(struct comport *port)
{
    struct termios buffer;
    speed_t code = cfgetospeed(current_setting(tty_of(port), &buffer));
    for (const speed_entry &entry : speed_table)
        if (entry.code == code)
            return entry.baud;
    return 0;
}

int tty_comport_set_charsize(struct comport *port, uint32_t bits)
{
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    tty_data *tty = tty_of(port);
    if (bits < 5 || bits > 8) {
        errno = EINVAL;
        return -1;
    }
    log_message(LOG_P_DEBUG, "Changing charsize to %u", bits);
    // The size is a field of several bits, so the old one is cleared before the new one is put in.
    // For 7 bits the index is 2, which is CS7.
    tty->wanted.c_cflag = (tty->wanted.c_cflag & ~CSIZE) | sizes[bits - 5];
    return setparams(tty);
}

uint32_t tty_comport_get_charsize(struct comport *port)
{
    struct termios buffer;
    switch (current_setting(tty_of(port), &buffer)->c_cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    // The mask leaves only the four size codes, so this is CS8.
    default:
        return 8;
    }
}

int tty_comport_set_parity(struct comport *port, uint32_t parity)
{
    tty_data *tty = tty_of(port);
    struct termios &t = tty->wanted;
    switch (parity) {
    case COMPORT_PARITY_EVEN:
        // PARODD has to be cleared here, or a change from odd to even would stay odd.
        t.c_cflag = (t.c_cflag | PARENB) & ~PARODD;
        t.c_iflag |= INPCK;
        break;
    case COMPORT_PARITY_ODD:
        t.c_cflag |= PARENB | PARODD;
        t.c_iflag |= INPCK;
        break;
    case COMPORT_PARITY_NONE:
        t.c_cflag &= ~(PARENB | PARODD);
        break;
    default:
        log_message(LOG_P_ERROR, "%s: invalid parity value: %d", tty->path, static_cast<int>(parity));
        errno = EINVAL;
        return -1;
    }
    log_message(LOG_P_DEBUG, "Changing parity to %s", comport_parity_name(parity));
    return setparams(tty);
}

uint32_t tty_comport_get_parity(struct comport *port)
{
    struct termios buffer;
    tcflag_t cflag = current_setting(tty_of(port), &buffer)->c_cflag;
    // PARODD means nothing while PARENB is off, so that is tested first.
    if (!(cflag & PARENB))
        return COMPORT_PARITY_NONE;
    return (cflag & PARODD) ? COMPORT_PARITY_ODD : COMPORT_PARITY_EVEN;
}

int tty_comport_set_stopbits(struct comport *port, uint32_t stopbits)
{
    tty_data *tty = tty_of(port);
    switch (stopbits) {
    case COMPORT_STOPBITS_1:
        tty->wanted.c_cflag &= ~CSTOPB;
        break;
    // termios has a single flag for more than one stop bit, so 1.5 is set as 2 and
    // tty_comport_get_stopbits reports it as 2.
    case COMPORT_STOPBITS_1_5:
    case COMPORT_STOPBITS_2:
        tty->wanted.c_cflag |= CSTOPB;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    log_message(LOG_P_DEBUG, "Changing stopbits to %s", comport_stopbits_name(stopbits));
    return setparams(tty);
}

uint32_t tty_comport_get_stopbits(struct comport *port)
{
    struct termios buffer;
    return (current_setting(tty_of(port), &buffer)->c_cflag & CSTOPB) ? COMPORT_STOPBITS_2
                                                                      : COMPORT_STOPBITS_1;
}

int tty_comport_set_flowcontrol(struct comport *port, uint32_t flow, uint32_t dtrmode)
{
    tty_data *tty = tty_of(port);
    // Both values are checked before anything changes, so a refused call leaves the old mode
    // whole.
    if (flow > COMPORT_FLOW_HARDWARE || dtrmode > COMPORT_DTR_ACTIVEUSER) {
        errno = EINVAL;
        return -1;
    }
    struct termios &t = tty->wanted;
    switch (flow) {
    case COMPORT_FLOW_NONE:
    case COMPORT_FLOW_NONE_LOW:
        t.c_cflag &= ~CRTSCTS;
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        break;
    case COMPORT_FLOW_SOFTWARE:
    case COMPORT_FLOW_SOFTWARE_LOW:
        t.c_cflag &= ~CRTSCTS;
        t.c_iflag |= IXON | IXOFF;
        break;
    // Reached for hardware flow control, the upper bound checked above. The software flags are
    // cleared so that XON and XOFF bytes pass as data.
    default:
        t.c_cflag |= CRTSCTS;
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        break;
    }
    // Kept in the port because full_open passes these two back in to drive the signals once the
    // device is open.
    port->flowcontrol = flow;
    port->dtrmode = dtrmode;
    log_message(LOG_P_DEBUG, "Changing flowcontrol to %s", comport_flowcontrol_name(flow));
    bool open = tty->fd != -1;
    if (flow == COMPORT_FLOW_NONE_LOW || flow == COMPORT_FLOW_SOFTWARE_LOW) {
        // Signals held low: DTR and RTS drop whatever the DTR mode says.
        if (open)
            line_set_modem(tty, 0);
    } else {
        log_message(LOG_P_DEBUG, "Port %s, DTR Mode: %s, tty->active_user = %s", tty->path,
                    comport_dtrmode_name(dtrmode), yes_no(tty->active_user));
        // In active-user mode DTR and RTS follow whether a user is present: both raised, or both
        // dropped. In other DTR modes the lines are not written here.
        if (open && dtrmode == COMPORT_DTR_ACTIVEUSER)
            line_set_modem(tty, tty->active_user ? COMPORT_SIG_DTR | COMPORT_SIG_RTS : 0);
    }
    return setparams(tty);
}

uint32_t tty_comport_get_flowcontrol(struct comport *port)
{
    struct termios buffer;
    const struct termios *t = current_setting(tty_of(port), &buffer);
    if (t->c_cflag & CRTSCTS)
        return COMPORT_FLOW_HARDWARE;
    uint32_t flow = (t->c_iflag & (IXON | IXOFF)) ? COMPORT_FLOW_SOFTWARE : COMPORT_FLOW_NONE;
    // With DTR and RTS both down, the mode is reported as its low form, which relies on each low
    // constant being one above its plain one.
    if ((tty_comport_get_signals(port) & (COMPORT_SIG_DTR | COMPORT_SIG_RTS)) == 0)
        flow += 1;
    return flow;
}

// Sets the whole group of output lines at once and is not remembered: a closed port refuses it,
// and a later open does not repeat it.
int tty_comport_set_signals(struct comport *port, uint32_t bits)
{
    tty_data *tty = tty_of(port);
    if (tty->fd == -1) {
        errno = EBADF;
        return -1;
    }
    return line_set_modem(tty, static_cast<int>(bits));
}

// Gives 0 for a closed port or a failed read as well as for no active line, so callers cannot tell
// these apart.
uint32_t tty_comport_get_signals(struct comport *port)
{
    tty_data *tty = tty_of(port);
    int bits = 0;
    if (tty->fd == -1 || line_get_modem(tty, &bits) != 0)
        return 0;
    return static_cast<uint32_t>(bits);
}

int tty_comport_set_protocol(struct comport *port, uint32_t protocol)
{
    tty_data *tty = tty_of(port);
    port->protocol = protocol;
    if (protocol >= sizeof line_modes / sizeof line_modes[0]) {
        errno = EINVAL;
        return -1;
    }
    if (tty->fd == -1) {
        // Remembered; the full open issues it.
        errno = EBADF;
        return -1;
    }
    return tty->params.line->set_line_mode(tty->params.line_context, tty->fd, line_modes[protocol]);
}

// Only recorded in the port; nothing is sent to the device.
int tty_comport_set_pinout(struct comport *port, uint32_t pinout)
{
    port->pinout = pinout;
    return 0;
}

namespace {

// Start the line's events of one direction: only remembered while the device is
// closed (the full open adds them), and never without a callback to call.
int enable_direction(bool *enabled, struct event *ev, comport_event_cb callback)
{
    // Without a callback the direction stays off but the call still gives 0, so only the
    // is_rxenabled and is_txenabled calls show whether it took effect.
    if (!*enabled && callback != nullptr) {
        if (ev != nullptr)
            event_add(ev, nullptr);
        *enabled = true;
    }
    return 0;
}

int disable_direction(bool *enabled, struct event *ev)
{
    // The event is null unless the port is fully open. Deleting one that was never added is
    // harmless, so the flag need not be tested.
    if (ev != nullptr)
        event_del(ev);
    *enabled = false;
    return 0;
}

}  // namespace

int tty_comport_rxenable(struct comport *port)
{
    tty_data *tty = tty_of(port);
    return enable_direction(&tty->rx_enabled, tty->read_ev, port->read_cb);
}

int tty_comport_rxdisable(struct comport *port)
{
    tty_data *tty = tty_of(port);
    return disable_direction(&tty->rx_enabled, tty->read_ev);
}

int tty_comport_txenable(struct comport *port)
{
    tty_data *tty = tty_of(port);
    return enable_direction(&tty->tx_enabled, tty->write_ev, port->write_cb);
}

int tty_comport_txdisable(struct comport *port)
{
    tty_data *tty = tty_of(port);
    return disable_direction(&tty->tx_enabled, tty->write_ev);
}

// Reports the request, not the line: it can be 1 while the device is closed or only minimally
// open.
int tty_comport_is_rxenabled(struct comport *port) { return tty_of(port)->rx_enabled; }
int tty_comport_is_txenabled(struct comport *port) { return tty_of(port)->tx_enabled; }
int tty_comport_get_fd(struct comport *port) { return tty_of(port)->fd; }

int tty_comport_send_break(struct comport *port)
{
    tty_data *tty = tty_of(port);
    if (tty->fd == -1) {
        errno = EBADF;
        return -1;
    }
    // POSIX leaves the length of a break with a non-zero duration to the system, so 500 has no
    // portable unit.
    return tcsendbreak(tty->fd, 500);
}

// Only stores the flag. DTR and RTS follow it at the next tty_comport_set_flowcontrol call or full
// open.
void tty_comport_set_active_user(struct comport *port, int active) { tty_of(port)->active_user = active != 0; }
// True after a minimal open too, when no events are set up.
int tty_comport_is_open(struct comport *port) { return tty_of(port)->fd != -1; }
