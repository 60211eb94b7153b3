// The serial port interface: one small object with an operation table, whatever
// drives the line behind it (the local tty implementation, a remote RFC 2217 port,
// a fake in tests). The port engine only calls the comport_* wrappers below.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    COMPORT_PARITY_NONE = 0,
    COMPORT_PARITY_EVEN = 1,
    COMPORT_PARITY_ODD = 2,
};

enum {
    COMPORT_STOPBITS_1 = 0,
    COMPORT_STOPBITS_1_5 = 1,
    COMPORT_STOPBITS_2 = 2,
};

enum {
    COMPORT_FLOW_NONE = 0,
    COMPORT_FLOW_NONE_LOW = 1,      // none, flow-control signals held low
    COMPORT_FLOW_SOFTWARE = 2,
    COMPORT_FLOW_SOFTWARE_LOW = 3,  // software, flow-control signals held low
    COMPORT_FLOW_HARDWARE = 4,
};

enum {
    COMPORT_DTR_ALWAYSON = 0,
    COMPORT_DTR_ACTIVEUSER = 1,  // DTR up only while a client is connected
};

enum {
    COMPORT_PROTO_RS232 = 0,
    COMPORT_PROTO_RS422 = 1,
    COMPORT_PROTO_RS485 = 2,
    COMPORT_PROTO_RS485E = 3,
};

enum {
    COMPORT_PINOUT_X1 = 0,
    COMPORT_PINOUT_X2 = 1,
};

// Modem-control bits, as the system's TIOCM_* values.
enum {
    COMPORT_SIG_DTR = 0x002,
    COMPORT_SIG_RTS = 0x004,
    COMPORT_SIG_CTS = 0x020,
    COMPORT_SIG_DCD = 0x040,
    COMPORT_SIG_DSR = 0x100,
};

struct comport;

// Event callback: the line has data (read) or can take more (write).
typedef void (*comport_event_cb)(void *owner, struct comport *port);

// The operation table, in slot order. Slots marked optional may be NULL; the
// reserved ones always are.
struct comport_ops {
    void (*destroy)(struct comport *port);                        // 0
    int (*open)(struct comport *port);                            // 1
    void (*close)(struct comport *port);                          // 2
    int (*min_open)(struct comport *port);                        // 3 optional
    int (*min_close)(struct comport *port);                       // 4 optional
    ssize_t (*writev)(struct comport *port, const struct iovec *iov, int count);  // 5
    ssize_t (*readv)(struct comport *port, const struct iovec *iov, int count);   // 6
    int (*set_speed)(struct comport *port, uint32_t baud);        // 7
    uint32_t (*get_speed)(struct comport *port);                  // 8
    int (*set_charsize)(struct comport *port, uint32_t bits);     // 9
    uint32_t (*get_charsize)(struct comport *port);               // 10
    int (*set_parity)(struct comport *port, uint32_t parity);     // 11
    uint32_t (*get_parity)(struct comport *port);                 // 12
    int (*set_stopbits)(struct comport *port, uint32_t stopbits); // 13
    uint32_t (*get_stopbits)(struct comport *port);               // 14
    int (*set_flowcontrol)(struct comport *port, uint32_t flow, uint32_t dtrmode);  // 15
    uint32_t (*get_flowcontrol)(struct comport *port);            // 16
    int (*set_signals)(struct comport *port, uint32_t bits);      // 17
    uint32_t (*get_signals)(struct comport *port);                // 18
    int (*set_protocol)(struct comport *port, uint32_t protocol); // 19 optional
    int (*set_pinout)(struct comport *port, uint32_t pinout);     // 20 optional
    void (*reserved21)(void);                                     // 21
    int (*rxenable)(struct comport *port);                        // 22
    int (*rxdisable)(struct comport *port);                       // 23
    int (*txenable)(struct comport *port);                        // 24
    int (*txdisable)(struct comport *port);                       // 25
    int (*is_rxenabled)(struct comport *port);                    // 26
    int (*is_txenabled)(struct comport *port);                    // 27
    void (*reserved28)(void);                                     // 28
    void (*reserved29)(void);                                     // 29
    void (*reserved30)(void);                                     // 30
    void (*reserved31)(void);                                     // 31
    int (*get_fd)(struct comport *port);                          // 32 optional
    int (*send_break)(struct comport *port);                      // 33
    void (*set_active_user)(struct comport *port, int active);    // 34 optional
    int (*is_open)(struct comport *port);                         // 35 optional
};

struct comport {
    void *impl;                      // implementation data
    const struct comport_ops *ops;
    // Byte counters, kept by the implementation's readv and writev only.
    uint64_t rxbytes;
    uint64_t txbytes;
    // Settings the wrappers remember.
    uint32_t protocol;
    uint32_t pinout;
    uint32_t flowcontrol;
    uint32_t dtrmode;
    // Given at creation, handed back on events.
    comport_event_cb read_cb;
    comport_event_cb write_cb;
    void *owner;
};

// Create the tty implementation on PATH (the only constructor the port engine
// uses). Returns 0 with *OUT set, or -1 with errno.
int comport_create(struct comport **out, const char *path, comport_event_cb read_cb,
                   comport_event_cb write_cb, void *owner);

// Replace the constructor behind comport_create (tests put a fake in its place);
// NULL restores the tty implementation. Returns the one that was in place.
typedef int (*comport_constructor)(struct comport **out, const char *path, comport_event_cb read_cb,
                                   comport_event_cb write_cb, void *owner);
comport_constructor comport_set_constructor(comport_constructor ctor);

void comport_destroy(struct comport *port);
int comport_open(struct comport *port);
void comport_close(struct comport *port);
int comport_min_open(struct comport *port);
int comport_min_close(struct comport *port);
ssize_t comport_writev(struct comport *port, const struct iovec *iov, int count);
ssize_t comport_readv(struct comport *port, const struct iovec *iov, int count);
ssize_t comport_write(struct comport *port, const void *data, size_t length);
ssize_t comport_read(struct comport *port, void *data, size_t length);
int comport_set_speed(struct comport *port, uint32_t baud);
uint32_t comport_get_speed(struct comport *port);
int comport_set_charsize(struct comport *port, uint32_t bits);
uint32_t comport_get_charsize(struct comport *port);
int comport_set_parity(struct comport *port, uint32_t parity);
uint32_t comport_get_parity(struct comport *port);
int comport_set_stopbits(struct comport *port, uint32_t stopbits);
uint32_t comport_get_stopbits(struct comport *port);
// Remembers both values, then asks the implementation.
int comport_set_flowcontrol(struct comport *port, uint32_t flow, uint32_t dtrmode);
uint32_t comport_get_flowcontrol(struct comport *port);
int comport_set_signals(struct comport *port, uint32_t bits);
uint32_t comport_get_signals(struct comport *port);
// Ask the implementation when it has the slot, then remember the value (also
// when the implementation refused it: a closed tty applies it at its open).
int comport_set_protocol(struct comport *port, uint32_t protocol);
int comport_set_pinout(struct comport *port, uint32_t pinout);
uint32_t comport_get_pinout(struct comport *port);
int comport_rxenable(struct comport *port);
int comport_rxdisable(struct comport *port);
int comport_txenable(struct comport *port);
int comport_txdisable(struct comport *port);
int comport_is_rxenabled(struct comport *port);
int comport_is_txenabled(struct comport *port);
int comport_get_fd(struct comport *port);
int comport_send_break(struct comport *port);
void comport_set_active_user(struct comport *port, int active);
int comport_is_open(struct comport *port);

uint64_t comport_get_rxbytes(const struct comport *port);
uint64_t comport_get_txbytes(const struct comport *port);
void comport_clear_rxbytes(struct comport *port);
void comport_clear_txbytes(struct comport *port);

// Names for log lines; a value outside the set gives "Unknown".
const char *comport_parity_name(uint32_t parity);
const char *comport_flowcontrol_name(uint32_t flow);
const char *comport_dtrmode_name(uint32_t dtrmode);
const char *comport_stopbits_name(uint32_t stopbits);

#ifdef __cplusplus
}
#endif
