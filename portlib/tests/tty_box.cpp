// Inside the box: a port configured from /etc/config/config.xml, opened on the
// box's /dev/port01 with the delays every program uses, set and read through the
// comport interface; the equipment's side is the box's master socket.
#include "portlib/comport.h"
#include "portlib/tty_comport.h"
#include "portlib/xmlconfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <event2/event.h>
#include <event2/event_compat.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Takes a serial port from its configuration through opening, traffic and closing, on one thread
// that turns the libevent loop by hand. base() makes that loop on first use and returns the same
// one afterwards; the tests call it first because their ports are given no base of their own.
// run_until() turns the loop so that the deferred open and the read callback can happen,
// setting_of() looks at the device from outside the port, and connect_master() plays the
// equipment. The callback just counts, so the test fetches the bytes itself.
struct event_base *base()
{
    static struct event_base *made = event_init();  // the programs' current base
    return made;
}

void count(void *owner, struct comport *) { ++*static_cast<int *>(owner); }

// The condition is tested before the deadline, so one that already holds costs no loop turn. A
// condition that is always false turns this into a plain timed wait.
bool run_until(const std::function<bool()> &done, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // A blocking pass could sleep past the deadline when no event is due, so each pass returns
        // at once and the short sleep keeps the loop from spinning.
        event_base_loop(base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The device's setting, seen through a descriptor of our own.
struct termios setting_of(const char *path)
{
    struct termios t = {};
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the device
    // from becoming the test's controlling terminal.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    return t;
}

int connect_master(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0) << path;
    return fd;
}

TEST(SerialBox, ConfiguredPortOpensSetsAndCarriesData)
{
    base();
    struct xmlconfig *config = nullptr;
    ASSERT_EQ(xmlconfig_load(&config, XMLCONFIG_DEFAULT_PATH), 0);
    ASSERT_EQ(xmlconfig_count(config), 2u);  // the box's two ports, no cascaded nodes
    port_config pc;
    ASSERT_EQ(xmlconfig_get_port(config, static_cast<unsigned>(xmlconfig_find_port(config, "port01")), &pc), 0);
    // pc is used long after this, so the test relies on its strings not living inside the freed
    // configuration.
    xmlconfig_free(config);
    EXPECT_STREQ(pc.device, "/dev/port01");
    ASSERT_EQ(pc.managed, 1);

    int reads = 0;
    struct comport *port = nullptr;
    ASSERT_EQ(comport_create(&port, pc.device, count, nullptr, &reads), 0);
    EXPECT_EQ(comport_set_pinout(port, pc.pinout), 0);
    EXPECT_EQ(comport_set_speed(port, pc.speed), 0);
    EXPECT_EQ(comport_set_parity(port, pc.parity), 0);
    EXPECT_EQ(comport_set_charsize(port, pc.charsize), 0);
    EXPECT_EQ(comport_set_stopbits(port, pc.stopbits), 0);
    EXPECT_EQ(comport_set_flowcontrol(port, pc.flowcontrol, pc.dtrmode), 0);
    comport_set_protocol(port, pc.protocol);

    // The baseline for two checks: the setting must still be this during the open delay, and must
    // be this again after the close.
    struct termios before = setting_of(pc.device);
    ASSERT_EQ(comport_open(port), 0);
    ASSERT_EQ(comport_rxenable(port), 0);
    run_until([] { return false; }, 1);
    EXPECT_FALSE(comport_is_open(port));  // the open waits its five seconds
    struct termios still = setting_of(pc.device);
    EXPECT_EQ(cfgetospeed(&still), cfgetospeed(&before));
    // About four of the five seconds are left here, so ten give a slow machine room.
    ASSERT_TRUE(run_until([&] { return comport_is_open(port) != 0; }, 10));

    struct termios now = setting_of(pc.device);
    EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B2400));
    EXPECT_TRUE(now.c_cflag & CSTOPB);
    EXPECT_EQ(now.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_EQ(comport_get_speed(port), 2400u);
    EXPECT_EQ(comport_get_stopbits(port), static_cast<uint32_t>(COMPORT_STOPBITS_2));

    int equipment = connect_master("/run/box/port01.master");
    ASSERT_EQ(write(equipment, "ping", 4), 4);
    ASSERT_TRUE(run_until([&] { return reads > 0; }, 5));
    char buffer[16] = {};
    std::string got;
    // A stream may deliver the four bytes in pieces, so reads are gathered; a result of zero or
    // less adds nothing and the wait goes on.
    ASSERT_TRUE(run_until(
        [&] {
            ssize_t n = comport_read(port, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
            return got.size() >= 4;
        },
        5));
    EXPECT_EQ(got, "ping");

    EXPECT_EQ(comport_write(port, "pong", 4), 4);
    std::string echoed;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (echoed.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        // The event loop is not turned while waiting, so comport_write must have passed the bytes
        // on by itself. MSG_DONTWAIT lets the deadline be checked between tries.
        ssize_t n = recv(equipment, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            echoed.append(buffer, static_cast<size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(echoed, "pong");
    EXPECT_EQ(comport_get_rxbytes(port), 4u);
    EXPECT_EQ(comport_get_txbytes(port), 4u);
    close(equipment);

    comport_close(port);
    struct termios after = setting_of(pc.device);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    comport_destroy(port);
}

// The second port names a USB adapter that is not plugged in; /dev/null stands for
// a port with nothing behind it. Neither opens.
TEST(SerialBox, MissingAndDisconnectedDevicesStayClosed)
{
    base();
    struct xmlconfig *config = nullptr;
    ASSERT_EQ(xmlconfig_load(&config, XMLCONFIG_DEFAULT_PATH), 0);
    port_config pc;
    ASSERT_EQ(xmlconfig_get_port(config, 1, &pc), 0);
    xmlconfig_free(config);
    ASSERT_STREQ(pc.device, "/dev/ttyUSB9");

    struct tty_comport_params params;
    tty_comport_default_params(&params);
    // The one-second wait below is twenty times this delay, so the open has been tried by then and
    // a closed port does not merely mean a pending one.
    params.open_delay_ms = 50;
    const char *paths[] = {pc.device, "/dev/null"};
    for (const char *path : paths) {
        struct comport *port = nullptr;
        ASSERT_EQ(tty_comport_create_with(&port, path, nullptr, nullptr, nullptr, &params), 0);
        ASSERT_EQ(comport_open(port), 0);
        run_until([] { return false; }, 1);
        EXPECT_FALSE(comport_is_open(port)) << path;
        comport_destroy(port);
    }
}

}  // namespace
