// Test helper: a modem line behind the tty comport's line seam. Signals can be
// raised and dropped, the last line mode and serial settings read back, and each
// kind of call refused the way pseudo-terminals and some drivers refuse it.
#pragma once

#include "portlib/tty_comport.h"

#include <linux/serial.h>

enum {
    FAKE_LINE_REFUSE_GET_MODEM = 1,
    FAKE_LINE_REFUSE_SET_MODEM = 2,
    FAKE_LINE_REFUSE_SERIAL = 4,
    FAKE_LINE_REFUSE_LINE_MODE = 8,
    FAKE_LINE_REFUSE_ALL = 15,
};

struct fake_line {
    int modem_bits;              // what the modem-status call gives; modem control replaces it
    unsigned set_modem_calls;
    unsigned long line_mode;     // last line-mode request, 0 before any
    unsigned line_mode_calls;
    struct serial_struct serial; // what the serial-settings read gives; the write replaces it
    unsigned set_serial_calls;
    int refuse;                  // FAKE_LINE_REFUSE_* bits: those calls fail
    int refuse_errno;            // errno of a refused call (default ENOTTY)
};

// The table to put in tty_comport_params.line, with the fake_line as its context.
extern const struct tty_line_ops fake_line_ops;

void fake_line_init(struct fake_line *line);
void fake_line_raise(struct fake_line *line, int bits);
void fake_line_drop(struct fake_line *line, int bits);
