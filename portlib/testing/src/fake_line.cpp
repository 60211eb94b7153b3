/*
 * Emulates a serial line in memory, so code driven through a tty_line_ops table can run without a
 * device. Each operation in fake_line_ops turns the opaque context back into a fake_line, ignores
 * its unnamed int argument, and asks refused() before it touches any state. A refused call
 * therefore changes neither the stored values nor the counters. fake_line_init must run first,
 * since it clears the refusal mask and sets the errno that refusals report.
 */
#include "portlib/testing/fake_line.h"

#include <errno.h>
#include <string.h>

static fake_line *line_of(void *context) { return static_cast<fake_line *>(context); }

static bool refused(fake_line *line, int kind)
{
    // refuse is a bit mask, so several kinds can fail at once; reading and writing the serial
    // settings share one bit.
    if ((line->refuse & kind) == 0)
        return false;
    errno = line->refuse_errno;
    return true;
}

static int fake_get_modem(void *context, int, int *bits)
{
    fake_line *line = line_of(context);
    if (refused(line, FAKE_LINE_REFUSE_GET_MODEM))
        return -1;
    *bits = line->modem_bits;
    return 0;
}

static int fake_set_modem(void *context, int, int bits)
{
    fake_line *line = line_of(context);
    if (refused(line, FAKE_LINE_REFUSE_SET_MODEM))
        return -1;
    line->modem_bits = bits;
    line->set_modem_calls++;
    return 0;
}

static int fake_get_serial(void *context, int, struct serial_struct *serial)
{
    fake_line *line = line_of(context);
    if (refused(line, FAKE_LINE_REFUSE_SERIAL))
        return -1;
    *serial = line->serial;
    return 0;
}

static int fake_set_serial(void *context, int, const struct serial_struct *serial)
{
    fake_line *line = line_of(context);
    if (refused(line, FAKE_LINE_REFUSE_SERIAL))
        return -1;
    line->serial = *serial;
    line->set_serial_calls++;
    return 0;
}

static int fake_set_line_mode(void *context, int, unsigned long request)
{
    fake_line *line = line_of(context);
    if (refused(line, FAKE_LINE_REFUSE_LINE_MODE))
        return -1;
    line->line_mode = request;
    line->line_mode_calls++;
    return 0;
}

const struct tty_line_ops fake_line_ops = {
    fake_get_modem, fake_set_modem, fake_get_serial, fake_set_serial, fake_set_line_mode,
};

void fake_line_init(struct fake_line *line)
{
    memset(line, 0, sizeof *line);
    // closing_wait counts hundredths of a second.
    line->serial.closing_wait = 3000;  // a driver's usual 30 s
    line->refuse_errno = ENOTTY;
}

// Raising and dropping edit the bits directly, so they bypass refusals and leave set_modem_calls
// alone.
void fake_line_raise(struct fake_line *line, int bits) { line->modem_bits |= bits; }
void fake_line_drop(struct fake_line *line, int bits) { line->modem_bits &= ~bits; }
