// The serial port interface on a local terminal device (/dev/port01 onward, USB
// serial adapters, pseudo-terminals). The wanted terminal setting lives in memory,
// so every setter works while the device is closed; the device is opened late, on
// a timer, and its earlier setting is restored on every close.
#pragma once

#include "portlib/comport.h"

#ifdef __cplusplus
extern "C" {
#endif

struct event_base;
struct serial_struct;

// Delays of the deferred opens.
#define TTY_COMPORT_OPEN_DELAY_MS 5000u
#define TTY_COMPORT_MIN_OPEN_DELAY_MS 10000u

// The serial driver's line-mode calls for the line protocols (no argument).
#define TTY_LINEMODE_RS232 0x5201ul
#define TTY_LINEMODE_RS422 0x5202ul
#define TTY_LINEMODE_RS485 0x5203ul
#define TTY_LINEMODE_RS485E 0x5204ul

// The calls that reach modem lines and driver settings: modem status (TIOCMGET),
// modem control (TIOCMSET), serial settings (TIOCGSERIAL, TIOCSSERIAL) and the
// line modes. Each gives 0 or -1 with errno. Tests put a fake line here.
struct tty_line_ops {
    int (*get_modem)(void *context, int fd, int *bits);
    int (*set_modem)(void *context, int fd, int bits);
    int (*get_serial)(void *context, int fd, struct serial_struct *serial);
    int (*set_serial)(void *context, int fd, const struct serial_struct *serial);
    int (*set_line_mode)(void *context, int fd, unsigned long request);
};

// The real ioctls.
extern const struct tty_line_ops tty_line_system;

struct tty_comport_params {
    struct event_base *base;     // NULL: the event library's current base (event_init)
    unsigned open_delay_ms;      // full open after comport_open
    unsigned min_open_delay_ms;  // minimal open after comport_min_open
    const struct tty_line_ops *line;
    void *line_context;
};

// The values every program uses: current base, 5 s and 10 s, the real line.
void tty_comport_default_params(struct tty_comport_params *params);

// Create on PATH with the default parameters (the comport_create constructor).
int tty_comport_create(struct comport **out, const char *path, comport_event_cb read_cb,
                       comport_event_cb write_cb, void *owner);
// Create with explicit parameters (copied).
int tty_comport_create_with(struct comport **out, const char *path, comport_event_cb read_cb,
                            comport_event_cb write_cb, void *owner,
                            const struct tty_comport_params *params);

// The table slots.
void tty_comport_destroy(struct comport *port);
int tty_comport_open(struct comport *port);
void tty_comport_close(struct comport *port);
int tty_comport_min_open(struct comport *port);
int tty_comport_min_close(struct comport *port);
ssize_t tty_comport_writev(struct comport *port, const struct iovec *iov, int count);
ssize_t tty_comport_readv(struct comport *port, const struct iovec *iov, int count);
int tty_comport_set_speed(struct comport *port, uint32_t baud);
uint32_t tty_comport_get_speed(struct comport *port);
int tty_comport_set_charsize(struct comport *port, uint32_t bits);
uint32_t tty_comport_get_charsize(struct comport *port);
int tty_comport_set_parity(struct comport *port, uint32_t parity);
uint32_t tty_comport_get_parity(struct comport *port);
int tty_comport_set_stopbits(struct comport *port, uint32_t stopbits);
uint32_t tty_comport_get_stopbits(struct comport *port);
int tty_comport_set_flowcontrol(struct comport *port, uint32_t flow, uint32_t dtrmode);
uint32_t tty_comport_get_flowcontrol(struct comport *port);
int tty_comport_set_signals(struct comport *port, uint32_t bits);
uint32_t tty_comport_get_signals(struct comport *port);
int tty_comport_set_protocol(struct comport *port, uint32_t protocol);
int tty_comport_set_pinout(struct comport *port, uint32_t pinout);
int tty_comport_rxenable(struct comport *port);
int tty_comport_rxdisable(struct comport *port);
int tty_comport_txenable(struct comport *port);
int tty_comport_txdisable(struct comport *port);
int tty_comport_is_rxenabled(struct comport *port);
int tty_comport_is_txenabled(struct comport *port);
int tty_comport_get_fd(struct comport *port);
int tty_comport_send_break(struct comport *port);
void tty_comport_set_active_user(struct comport *port, int active);
int tty_comport_is_open(struct comport *port);

#ifdef __cplusplus
}
#endif
