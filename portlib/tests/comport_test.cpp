// The comport wrappers: optional slots, remembered settings, counters, names.
#include "portlib/comport.h"
#include "portlib/testing/fake_comport.h"

#include <gtest/gtest.h>

namespace {

// Passed to the port as the opaque owner pointer; counting the calls shows that the callback got
// the right one back.
struct Owner {
    int reads = 0;
};

void on_read(void *owner, struct comport *) { static_cast<Owner *>(owner)->reads++; }

TEST(ComportWrappers, EmptyOptionalSlotsHaveTheirDefaults)
{
    struct comport *port = nullptr;
    // On this port the wrappers find no function to call, so each result below comes from the
    // wrapper itself.
    ASSERT_EQ(fake_comport_create_bare(&port, "/dev/port01", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(comport_min_open(port), 0);
    EXPECT_EQ(comport_min_close(port), 0);
    // -1 means that there is no descriptor to wait on, as 0 would be a valid one.
    EXPECT_EQ(comport_get_fd(port), -1);
    EXPECT_EQ(comport_is_open(port), 1);  // a line without the notion counts as open
    comport_set_active_user(port, 1);     // nothing to call; must not crash

    EXPECT_EQ(comport_get_pinout(port), static_cast<uint32_t>(COMPORT_PINOUT_X2));
    // Succeeds without an implementation because the wrapper stores the value in the port, where
    // the getter finds it.
    EXPECT_EQ(comport_set_pinout(port, COMPORT_PINOUT_X1), 0);
    EXPECT_EQ(comport_get_pinout(port), static_cast<uint32_t>(COMPORT_PINOUT_X1));
    EXPECT_EQ(comport_set_protocol(port, COMPORT_PROTO_RS485), 0);
    EXPECT_EQ(port->protocol, static_cast<uint32_t>(COMPORT_PROTO_RS485));
    comport_destroy(port);
}

TEST(ComportWrappers, FilledSlotsAreCalledAndSettingsRemembered)
{
    struct comport *port = nullptr;
    ASSERT_EQ(fake_comport_create(&port, "/dev/port02", nullptr, nullptr, nullptr), 0);
    // Gives access to the fake behind the port, so the test can compare what the wrapper stored
    // with what the implementation received.
    fake_comport *f = fake_comport_of(port);

    ASSERT_EQ(comport_min_open(port), 0);
    EXPECT_EQ(f->min_open_calls, 1);
    EXPECT_EQ(comport_is_open(port), 1);
    EXPECT_EQ(comport_min_close(port), 0);
    EXPECT_EQ(comport_is_open(port), 0);
    // The port is already closed. The implementation's failure comes back through the wrapper,
    // unlike the 0 that an empty slot gives.
    EXPECT_EQ(comport_min_close(port), -1);

    EXPECT_EQ(comport_set_flowcontrol(port, COMPORT_FLOW_HARDWARE, COMPORT_DTR_ACTIVEUSER), 0);
    // The settings live in two places: the port's own fields hold what was asked for, and the
    // fake's fields show that the call was passed on.
    EXPECT_EQ(port->flowcontrol, static_cast<uint32_t>(COMPORT_FLOW_HARDWARE));
    EXPECT_EQ(port->dtrmode, static_cast<uint32_t>(COMPORT_DTR_ACTIVEUSER));
    EXPECT_EQ(f->flow, static_cast<uint32_t>(COMPORT_FLOW_HARDWARE));
    EXPECT_EQ(f->dtrmode, static_cast<uint32_t>(COMPORT_DTR_ACTIVEUSER));

    // The wrapper keeps what it was given even when the implementation refuses it.
    f->setting_errno = EINVAL;
    EXPECT_EQ(comport_set_flowcontrol(port, COMPORT_FLOW_SOFTWARE, COMPORT_DTR_ALWAYSON), -1);
    EXPECT_EQ(port->flowcontrol, static_cast<uint32_t>(COMPORT_FLOW_SOFTWARE));

    comport_set_active_user(port, 1);
    EXPECT_TRUE(f->active_user);
    comport_destroy(port);
}

TEST(ComportWrappers, CountersComeFromReadsAndWritesAndClearSeparately)
{
    struct comport *port = nullptr;
    ASSERT_EQ(fake_comport_create(&port, "/dev/port03", nullptr, nullptr, nullptr), 0);
    fake_comport *f = fake_comport_of(port);
    ASSERT_EQ(comport_open(port), 0);

    fake_comport_feed(port, "abcdef");
    char buffer[4];
    // Six bytes are waiting and the buffer holds four, so the reads return 4, then 2, then -1 with
    // EAGAIN. The failed read must not be added to the counter, which stays at 6.
    EXPECT_EQ(comport_read(port, buffer, sizeof buffer), 4);
    EXPECT_EQ(comport_read(port, buffer, sizeof buffer), 2);
    errno = 0;
    EXPECT_EQ(comport_read(port, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);

    f->write_limit = 3;  // the line takes only part
    // The counter follows what the line accepted, not what was offered: 3 of 5 bytes count, and
    // the failing write below adds nothing.
    EXPECT_EQ(comport_write(port, "12345", 5), 3);
    f->write_errno = EIO;
    EXPECT_EQ(comport_write(port, "6", 1), -1);
    EXPECT_EQ(f->output, "123");

    EXPECT_EQ(comport_get_rxbytes(port), 6u);
    EXPECT_EQ(comport_get_txbytes(port), 3u);
    // Each direction has its own counter, so clearing the received bytes leaves the 3 sent ones in
    // place.
    comport_clear_rxbytes(port);
    EXPECT_EQ(comport_get_rxbytes(port), 0u);
    EXPECT_EQ(comport_get_txbytes(port), 3u);
    comport_clear_txbytes(port);
    EXPECT_EQ(comport_get_txbytes(port), 0u);
    comport_destroy(port);
}

TEST(ComportWrappers, ConstructorCanBeReplacedAndRestored)
{
    // Replaces the constructor behind comport_create for the whole process, so it has to be undone
    // before the test can get a tty port again.
    fake_comport_install();
    Owner owner;
    struct comport *port = nullptr;
    ASSERT_EQ(comport_create(&port, "/dev/port04", on_read, nullptr, &owner), 0);
    fake_comport *f = fake_comport_find("/dev/port04");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->port, port);
    ASSERT_EQ(comport_open(port), 0);
    ASSERT_EQ(comport_rxenable(port), 0);
    // The port was opened and receiving was enabled first; firing the event then runs on_read once
    // with the owner given at creation.
    EXPECT_TRUE(fake_comport_fire_read(port));
    EXPECT_EQ(owner.reads, 1);
    comport_destroy(port);
    // Destroying a port also removes it from the lookup by name, so no pointer to a freed fake can
    // be found.
    EXPECT_EQ(fake_comport_find("/dev/port04"), nullptr);
    fake_comport_uninstall();

    // Back to the tty implementation: a closed port with its defaults.
    ASSERT_EQ(comport_create(&port, "/nonexistent/port04", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(fake_comport_find("/nonexistent/port04"), nullptr);
    EXPECT_EQ(comport_is_open(port), 0);
    EXPECT_EQ(comport_get_speed(port), 9600u);
    comport_destroy(port);
}

// Pairs a lookup function with one input, so a single loop can check all four name functions.
struct NameCase {
    const char *(*name)(uint32_t);
    uint32_t value;
    const char *expected;
};

TEST(ComportNames, EveryValueAndOutsideTheSet)
{
    // Values outside a set must give the text "Unknown" and not a null pointer, so callers can
    // print the result directly.
    const NameCase cases[] = {
        {comport_parity_name, COMPORT_PARITY_NONE, "NONE"},
        {comport_parity_name, COMPORT_PARITY_EVEN, "EVEN"},
        {comport_parity_name, COMPORT_PARITY_ODD, "ODD"},
        {comport_parity_name, 3, "Unknown"},
        {comport_flowcontrol_name, COMPORT_FLOW_NONE, "NONE"},
        {comport_flowcontrol_name, COMPORT_FLOW_NONE_LOW, "NONE - FLOW CONTROL SIGNALS LOW"},
        {comport_flowcontrol_name, COMPORT_FLOW_SOFTWARE, "SOFTWARE"},
        {comport_flowcontrol_name, COMPORT_FLOW_SOFTWARE_LOW, "SOFTWARE - FLOW CONTROL SIGNALS LOW"},
        {comport_flowcontrol_name, COMPORT_FLOW_HARDWARE, "HARDWARE"},
        {comport_flowcontrol_name, 5, "Unknown"},
        {comport_dtrmode_name, COMPORT_DTR_ALWAYSON, "DTR ALWAYS ON"},
        {comport_dtrmode_name, COMPORT_DTR_ACTIVEUSER, "DTR ON WITH ACTIVE USER SESSION"},
        {comport_dtrmode_name, 2, "Unknown"},
        {comport_stopbits_name, COMPORT_STOPBITS_1, "1"},
        {comport_stopbits_name, COMPORT_STOPBITS_1_5, "1.5"},
        {comport_stopbits_name, COMPORT_STOPBITS_2, "2"},
        {comport_stopbits_name, 0xffffffffu, "Unknown"},
    };
    // Compares the characters; comparing the pointers would depend on where the strings are
    // stored.
    for (const NameCase &c : cases)
        EXPECT_STREQ(c.name(c.value), c.expected) << "value " << c.value;
}

}  // namespace
