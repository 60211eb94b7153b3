// The tty comport's modem lines, driver settings and line modes, through a fake line
// behind the seam (the device itself is a pseudo-terminal).
#include "portlib/testing/fake_line.h"
#include "portlib/testing/log_capture.h"
#include "portlib/tty_comport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <event2/event.h>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// These tests run a tty comport on the slave end of a pseudo-terminal, while its modem-line,
// serial and line-mode calls go to a fake_line that holds the bits, counts calls and can refuse
// them. The fixture hands both to the port before anything is opened. An open finishes only once
// the event base has been run, so tests that need an open port go through open_now first. They
// then set the fake's fields directly and check what the comport calls return and what they left
// in the fake.
const int kDtrRts = COMPORT_SIG_DTR | COMPORT_SIG_RTS;

// The owner is the address of the fixture's reads counter, given when the port is created. It
// counts calls without taking any data, so the bytes stay in the port for a later comport_read.
void on_read(void *owner, struct comport *) { ++*static_cast<int *>(owner); }

class TtyLine : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_capture_start();
        fake_line_init(&line);
        base = event_base_new();
        char name[128];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        struct tty_comport_params params;
        tty_comport_default_params(&params);
        params.base = base;
        // The delay and its lower limit are both brought down to 1 ms, so neither keeps open_now
        // waiting long.
        params.open_delay_ms = 1;
        params.min_open_delay_ms = 1;
        params.line = &fake_line_ops;
        params.line_context = &line;
        ASSERT_EQ(tty_comport_create_with(&port, path.c_str(), on_read, nullptr, &reads, &params), 0);
    }

    void TearDown() override
    {
        // The port goes first, while the event base it was given and the fake line it points to
        // still exist.
        comport_destroy(port);
        close(master);
        close(slave);
        event_base_free(base);
        log_capture_stop();
    }

    void open_now()
    {
        ASSERT_EQ(comport_open(port), 0);
        // comport_open returning 0 means only that the open has started. The loop runs the event
        // base without blocking, sleeps 1 ms between rounds and gives up after five seconds, so a
        // port that never opens fails the test instead of hanging it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!comport_is_open(port) && std::chrono::steady_clock::now() < deadline) {
            event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(comport_is_open(port));
    }

    fake_line line;
    struct event_base *base = nullptr;
    int master = -1, slave = -1;
    std::string path;
    struct comport *port = nullptr;
    int reads = 0;
};

TEST_F(TtyLine, ActiveUserDtrFollowsTheClients)
{
    // The settings are accepted while the port is closed and take effect at the open. Raising both
    // lines beforehand makes the drop visible, since lines that were already low would prove
    // nothing.
    ASSERT_EQ(comport_set_flowcontrol(port, COMPORT_FLOW_NONE, COMPORT_DTR_ACTIVEUSER), 0);
    fake_line_raise(&line, kDtrRts);
    open_now();
    EXPECT_EQ(line.modem_bits & kDtrRts, 0);  // no client yet: the open drops them

    comport_set_active_user(port, 1);
    ASSERT_EQ(comport_set_flowcontrol(port, COMPORT_FLOW_NONE, COMPORT_DTR_ACTIVEUSER), 0);
    EXPECT_EQ(line.modem_bits, kDtrRts);
    EXPECT_TRUE(log_captured_has("Port " + path + ", DTR Mode: DTR ON WITH ACTIVE USER SESSION, "
                                 "tty->active_user = true"))
        << log_captured_dump();

    comport_set_active_user(port, 0);
    ASSERT_EQ(comport_set_flowcontrol(port, COMPORT_FLOW_HARDWARE, COMPORT_DTR_ACTIVEUSER), 0);
    EXPECT_EQ(line.modem_bits, 0);
}

TEST_F(TtyLine, AlwaysOnLeavesTheLinesAlone)
{
    open_now();
    fake_line_raise(&line, COMPORT_SIG_DTR | COMPORT_SIG_DSR);
    // The number of calls is compared as well as the bits, because writing back the same bits
    // would leave modem_bits unchanged.
    unsigned calls = line.set_modem_calls;
    comport_set_active_user(port, 1);
    ASSERT_EQ(comport_set_flowcontrol(port, COMPORT_FLOW_SOFTWARE, COMPORT_DTR_ALWAYSON), 0);
    comport_set_active_user(port, 0);
    ASSERT_EQ(comport_set_flowcontrol(port, COMPORT_FLOW_NONE, COMPORT_DTR_ALWAYSON), 0);
    EXPECT_EQ(line.set_modem_calls, calls);
    EXPECT_EQ(line.modem_bits, COMPORT_SIG_DTR | COMPORT_SIG_DSR);
}

// One row: the bits placed in the fake, the codes passed to comport_set_flowcontrol, the bits
// expected afterwards and the code that comport_get_flowcontrol then reports.
struct FlowCase {
    uint32_t flow;
    uint32_t dtrmode;
    int bits_before;
    int bits_after;
    uint32_t reads_back;
};

TEST_F(TtyLine, SignalsLowFlowCodes)
{
    // The code read back depends on the lines as well as on the code set. NONE with both lines low
    // reads back as NONE_LOW, while SOFTWARE with only RTS high stays SOFTWARE, so one raised line
    // is enough. HARDWARE reads back unchanged even with both low.
    const FlowCase cases[] = {
        {COMPORT_FLOW_NONE, COMPORT_DTR_ALWAYSON, kDtrRts, kDtrRts, COMPORT_FLOW_NONE},
        {COMPORT_FLOW_NONE, COMPORT_DTR_ALWAYSON, 0, 0, COMPORT_FLOW_NONE_LOW},
        {COMPORT_FLOW_NONE_LOW, COMPORT_DTR_ALWAYSON, kDtrRts, 0, COMPORT_FLOW_NONE_LOW},
        // Signals held low win over an active user.
        {COMPORT_FLOW_NONE_LOW, COMPORT_DTR_ACTIVEUSER, kDtrRts, 0, COMPORT_FLOW_NONE_LOW},
        {COMPORT_FLOW_SOFTWARE, COMPORT_DTR_ALWAYSON, COMPORT_SIG_RTS, COMPORT_SIG_RTS, COMPORT_FLOW_SOFTWARE},
        {COMPORT_FLOW_SOFTWARE_LOW, COMPORT_DTR_ALWAYSON, kDtrRts, 0, COMPORT_FLOW_SOFTWARE_LOW},
        {COMPORT_FLOW_HARDWARE, COMPORT_DTR_ALWAYSON, 0, 0, COMPORT_FLOW_HARDWARE},
    };
    // The user stays active for all rows, so in the ACTIVEUSER row only the low code can account
    // for the dropped lines.
    comport_set_active_user(port, 1);
    open_now();
    for (const FlowCase &c : cases) {
        line.modem_bits = c.bits_before;
        EXPECT_EQ(comport_set_flowcontrol(port, c.flow, c.dtrmode), 0) << "flow " << c.flow;
        EXPECT_EQ(line.modem_bits, c.bits_after) << "flow " << c.flow;
        EXPECT_EQ(comport_get_flowcontrol(port), c.reads_back) << "flow " << c.flow;
    }
    // An unknown flow code or DTR mode is refused and the earlier setting stays, here HARDWARE
    // from the last row.
    EXPECT_EQ(comport_set_flowcontrol(port, 5, COMPORT_DTR_ALWAYSON), -1);
    EXPECT_EQ(comport_set_flowcontrol(port, COMPORT_FLOW_NONE, 2), -1);
    EXPECT_EQ(comport_get_flowcontrol(port), static_cast<uint32_t>(COMPORT_FLOW_HARDWARE));
}

TEST_F(TtyLine, ClosedPortCountsItsLinesAsLow)
{
    // The fake holds both lines high, yet a closed port reports none of them and never passes a
    // set on to the line.
    line.modem_bits = kDtrRts;
    EXPECT_EQ(comport_get_signals(port), 0u);
    EXPECT_EQ(comport_get_flowcontrol(port), static_cast<uint32_t>(COMPORT_FLOW_NONE_LOW));
    EXPECT_EQ(comport_set_signals(port, kDtrRts), -1);
    EXPECT_EQ(line.set_modem_calls, 0u);
}

TEST_F(TtyLine, SignalCallsReportWhatTheLineDid)
{
    open_now();
    line.modem_bits = COMPORT_SIG_DCD | COMPORT_SIG_CTS;
    EXPECT_EQ(comport_get_signals(port), static_cast<uint32_t>(COMPORT_SIG_DCD | COMPORT_SIG_CTS));
    // Setting signals replaces the whole set: DCD and CTS are gone afterwards and DTR alone is
    // left.
    EXPECT_EQ(comport_set_signals(port, COMPORT_SIG_DTR), 0);
    EXPECT_EQ(line.modem_bits, COMPORT_SIG_DTR);

    line.refuse = FAKE_LINE_REFUSE_GET_MODEM | FAKE_LINE_REFUSE_SET_MODEM;
    EXPECT_EQ(comport_get_signals(port), 0u);
    // Clearing errno first shows that ENOTTY comes from the refused call.
    errno = 0;
    EXPECT_EQ(comport_set_signals(port, kDtrRts), -1);
    EXPECT_EQ(errno, ENOTTY);
}

struct ProtocolCase {
    uint32_t protocol;
    unsigned long request;  // 0: no line-mode call
};

TEST_F(TtyLine, OpenSetsClosingWaitAndTheLineMode)
{
    // Protocol 9 is not a known one: it is stored like the others, but the open makes no line-mode
    // call for it.
    const ProtocolCase cases[] = {
        {COMPORT_PROTO_RS232, TTY_LINEMODE_RS232},
        {COMPORT_PROTO_RS422, TTY_LINEMODE_RS422},
        {COMPORT_PROTO_RS485, TTY_LINEMODE_RS485},
        {COMPORT_PROTO_RS485E, TTY_LINEMODE_RS485E},
        {9, 0},
    };
    for (const ProtocolCase &c : cases) {
        // A fresh fake each round restarts line_mode_calls at 0, so the count covers a single
        // open. The close at the end of the round is what makes the next comport_set_protocol
        // return -1 again.
        fake_line_init(&line);
        EXPECT_EQ(comport_set_protocol(port, c.protocol), -1);  // closed: remembered for the open
        EXPECT_EQ(port->protocol, c.protocol);
        open_now();
        EXPECT_EQ(line.serial.closing_wait, ASYNC_CLOSING_WAIT_NONE);
        EXPECT_EQ(line.line_mode, c.request) << "protocol " << c.protocol;
        EXPECT_EQ(line.line_mode_calls, c.request != 0 ? 1u : 0u);
        comport_close(port);
    }
    open_now();
    // On an open port the protocol reaches the line at once, with no reopen.
    EXPECT_EQ(comport_set_protocol(port, COMPORT_PROTO_RS422), 0);
    EXPECT_EQ(line.line_mode, TTY_LINEMODE_RS422);
}

// Pseudo-terminals and some drivers refuse every one of these calls; the port
// still opens, takes its settings and carries data.
TEST_F(TtyLine, RefusedLineCallsAreToleratedOnOpen)
{
    line.refuse = FAKE_LINE_REFUSE_ALL;
    ASSERT_EQ(comport_set_flowcontrol(port, COMPORT_FLOW_NONE_LOW, COMPORT_DTR_ACTIVEUSER), 0);
    comport_set_protocol(port, COMPORT_PROTO_RS485);
    comport_rxenable(port);
    open_now();
    EXPECT_EQ(line.set_serial_calls, 0u);
    EXPECT_EQ(comport_set_flowcontrol(port, COMPORT_FLOW_SOFTWARE_LOW, COMPORT_DTR_ALWAYSON), 0);
    ASSERT_EQ(write(master, "ok", 2), 2);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Two bytes written to the master arrive through the event base. The loop waits for on_read to
    // be called, and the read below then returns 2 although the buffer has room for four.
    while (reads == 0 && std::chrono::steady_clock::now() < deadline) {
        event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    char buffer[4];
    EXPECT_EQ(comport_read(port, buffer, sizeof buffer), 2);
    EXPECT_EQ(comport_write(port, "back", 4), 4);
}

}  // namespace
