// The tty comport on pseudo-terminals: deferred opens, settings kept while closed,
// restore on close, data both ways, end of file, devices that are not there.
#include "portlib/testing/log_capture.h"
#include "portlib/tty_comport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs serial ports on the slave side of a pseudo-terminal while the test acts as the equipment on
// the master side. The fixture gives each test a new pair and its own event base, and make()
// builds ports on that base with short delays. Opens are deferred, so nothing happens until
// run_until() or run_for() turns the loop; the callbacks then count into the shared events member.
// device_setting() reads the terminal through the master, which lets tests compare it with the
// setting saved in SetUp without going through the port.
const unsigned kDelayMs = 20;

// Counts callback calls, not bytes: one read call may announce several bytes.
struct Events {
    int reads = 0;
    int writes = 0;
};

// The data is left unread here, so the callback may run again for the same bytes. Tests therefore
// wait for a count above zero or compare with an earlier count, not with an exact number of calls.
void count_read(void *owner, struct comport *) { static_cast<Events *>(owner)->reads++; }
void count_write(void *owner, struct comport *) { static_cast<Events *>(owner)->writes++; }

class TtyComport : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_capture_start();
        base = event_base_new();
        ASSERT_NE(base, nullptr);
        // openpty takes no length for the name, so the buffer must be large enough for the slave's
        // path.
        char name[128];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        // Makes read_master() able to poll: without O_NONBLOCK its read would hang once the data
        // ran out. The flags are read first so that the others stay set.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        slave_path = name;
        // On Linux the master reports the slave's setting, so this is the device's state before a
        // port has touched it.
        ASSERT_EQ(tcgetattr(master, &original), 0);
    }

    void TearDown() override
    {
        // The port goes before the base, because its timer and events belong to that base.
        if (port != nullptr)
            comport_destroy(port);
        // A test that closes the master itself sets it to -1, which prevents a second close of a
        // number that may have been reused.
        if (master != -1)
            close(master);
        if (slave != -1)
            close(slave);
        event_base_free(base);
        log_capture_stop();
    }

    // The minimal open gets twice the delay of the full one, 40 ms against 20 by default, so a
    // test can tell the two apart by time. The caller owns the result; a port stored in the
    // fixture's port member is destroyed by TearDown.
    struct comport *make(const std::string &path, unsigned delay = kDelayMs)
    {
        struct tty_comport_params params;
        tty_comport_default_params(&params);
        params.base = base;
        params.open_delay_ms = delay;
        params.min_open_delay_ms = 2 * delay;
        struct comport *made = nullptr;
        EXPECT_EQ(tty_comport_create_with(&made, path.c_str(), count_read, count_write, &events, &params), 0);
        return made;
    }

    // Run the loop until DONE holds or five seconds passed.
    bool run_until(const std::function<bool()> &done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Has no early exit, unlike run_until(): it serves tests that something does not happen, which
    // need the whole time to pass.
    void run_for(unsigned ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    struct termios device_setting()
    {
        struct termios t;
        EXPECT_EQ(tcgetattr(master, &t), 0);
        return t;
    }

    // Gathers until the first empty read after some data, since output may arrive in pieces. With
    // no data at all it gives up after 200 tries of 2 ms, about 0.4 seconds, and returns an empty
    // string.
    std::string read_master()
    {
        std::string got;
        char buffer[256];
        for (int i = 0; i < 200; i++) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
            else if (!got.empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return got;
    }

    struct event_base *base = nullptr;
    int master = -1;
    // Held open but not used for data: closing the port is then not the last close of the slave
    // side, which the master would see as a hang-up.
    int slave = -1;
    std::string slave_path;
    struct termios original;
    Events events;
    struct comport *port = nullptr;
};

// Compares the four flag words and the output speed. Control characters and the input speed are
// not part of the comparison.
bool same_setting(const struct termios &a, const struct termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

enum class Setting { speed, charsize, parity, stopbits };

// One setter call on a new port: result is what the setter must return, reads_back what the getter
// must give afterwards. For a refused value reads_back is the port's default.
struct SettingCase {
    Setting setting;
    uint32_t value;
    int result;
    uint32_t reads_back;
};

// Every setter works on a closed port, and a refused value changes nothing.
TEST_F(TtyComport, ClosedPortSettingsReadBackThroughTheGetters)
{
    // Speeds between two steps go up to the next one: 9601 is accepted and reads back as 19200.
    // 230401 lies above the highest step here, so it is refused and the default 9600 stays. One
    // and a half stop bits are accepted but read back as two.
    const SettingCase cases[] = {
        {Setting::speed, 9601, 0, 19200},
        {Setting::speed, 230401, -1, 9600},
        {Setting::speed, 0xffffffffu, -1, 9600},
        {Setting::speed, 0, 0, 0},
        {Setting::speed, 50, 0, 50},
        {Setting::speed, 57600, 0, 57600},
        {Setting::speed, 230400, 0, 230400},
        {Setting::charsize, 5, 0, 5},
        {Setting::charsize, 7, 0, 7},
        {Setting::charsize, 4, -1, 8},
        {Setting::charsize, 9, -1, 8},
        {Setting::parity, COMPORT_PARITY_EVEN, 0, COMPORT_PARITY_EVEN},
        {Setting::parity, COMPORT_PARITY_ODD, 0, COMPORT_PARITY_ODD},
        {Setting::parity, 3, -1, COMPORT_PARITY_NONE},
        {Setting::stopbits, COMPORT_STOPBITS_1_5, 0, COMPORT_STOPBITS_2},
        {Setting::stopbits, COMPORT_STOPBITS_2, 0, COMPORT_STOPBITS_2},
        {Setting::stopbits, 3, -1, COMPORT_STOPBITS_1},
    };
    for (const SettingCase &c : cases) {
        // A new port for each case, so that every case starts from the defaults. The path need not
        // exist, because the port is never opened.
        struct comport *p = make("/nonexistent/port01");
        ASSERT_NE(p, nullptr);
        int result = 0;
        uint32_t got = 0;
        errno = 0;
        switch (c.setting) {
        case Setting::speed:
            result = comport_set_speed(p, c.value);
            got = comport_get_speed(p);
            break;
        case Setting::charsize:
            result = comport_set_charsize(p, c.value);
            got = comport_get_charsize(p);
            break;
        case Setting::parity:
            result = comport_set_parity(p, c.value);
            got = comport_get_parity(p);
            break;
        case Setting::stopbits:
            result = comport_set_stopbits(p, c.value);
            got = comport_get_stopbits(p);
            break;
        }
        EXPECT_EQ(result, c.result) << "setting " << static_cast<int>(c.setting) << " value " << c.value;
        if (c.result == -1) {
            // The getter has run since the setter failed, so this also relies on it leaving errno
            // alone.
            EXPECT_EQ(errno, EINVAL) << "value " << c.value;
        }
        EXPECT_EQ(got, c.reads_back) << "setting " << static_cast<int>(c.setting) << " value " << c.value;
        comport_destroy(p);
    }
}

TEST_F(TtyComport, SettingsMadeWhileClosedReachTheDeviceAtTheScheduledOpen)
{
    port = make(slave_path);
    ASSERT_EQ(comport_set_speed(port, 19200), 0);
    ASSERT_EQ(comport_set_charsize(port, 7), 0);
    ASSERT_EQ(comport_set_parity(port, COMPORT_PARITY_ODD), 0);
    ASSERT_EQ(comport_set_stopbits(port, COMPORT_STOPBITS_2), 0);
    ASSERT_EQ(comport_set_flowcontrol(port, COMPORT_FLOW_SOFTWARE, COMPORT_DTR_ALWAYSON), 0);
    // Five setters have succeeded, yet the device must not have changed: on a closed port they are
    // only stored.
    EXPECT_TRUE(same_setting(device_setting(), original));

    ASSERT_EQ(comport_open(port), 0);
    EXPECT_FALSE(comport_is_open(port));  // deferred
    EXPECT_TRUE(same_setting(device_setting(), original));
    ASSERT_TRUE(run_until([&] { return comport_is_open(port) != 0; }));

    struct termios t = device_setting();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B19200));
    // A pseudo-terminal forces 8 bits without parity enable; the rest of the
    // parity setting shows.
    EXPECT_TRUE(t.c_cflag & PARODD);
    EXPECT_TRUE(t.c_iflag & INPCK);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & HUPCL);
    // Either bit alone would fail this: ICANON would hold input back until a line ends, and ECHO
    // would send it back to the equipment.
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));  // raw

    // While open a setter reaches the device at once, and the getters read it.
    ASSERT_EQ(comport_set_speed(port, 115200), 0);
    // The loop is not turned between the setter and this look, so the change cannot depend on an
    // event.
    t = device_setting();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(comport_get_speed(port), 115200u);
    // Shows that changing the speed alone left the stop bits as they were.
    EXPECT_EQ(comport_get_stopbits(port), static_cast<uint32_t>(COMPORT_STOPBITS_2));
}

TEST_F(TtyComport, CloseRestoresTheDevicesEarlierSetting)
{
    port = make(slave_path);
    ASSERT_EQ(comport_set_speed(port, 2400), 0);
    ASSERT_EQ(comport_set_parity(port, COMPORT_PARITY_EVEN), 0);
    ASSERT_EQ(comport_open(port), 0);
    ASSERT_TRUE(run_until([&] { return comport_is_open(port) != 0; }));
    // Without this the restore check below would also pass if the open had never changed anything.
    ASSERT_FALSE(same_setting(device_setting(), original));

    comport_close(port);
    EXPECT_FALSE(comport_is_open(port));
    EXPECT_EQ(comport_get_fd(port), -1);
    EXPECT_TRUE(same_setting(device_setting(), original));
    // The wanted setting survives the close.
    EXPECT_EQ(comport_get_speed(port), 2400u);
    EXPECT_EQ(comport_get_parity(port), static_cast<uint32_t>(COMPORT_PARITY_EVEN));
}

TEST_F(TtyComport, DataFlowsBothWaysAndIsCounted)
{
    port = make(slave_path);
    ASSERT_EQ(comport_rxenable(port), 0);  // closed: only remembered
    EXPECT_TRUE(comport_is_rxenabled(port));
    ASSERT_EQ(comport_open(port), 0);
    ASSERT_TRUE(run_until([&] { return comport_is_open(port) != 0; }));

    int fd = comport_get_fd(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    ASSERT_EQ(write(master, "hello", 5), 5);
    ASSERT_TRUE(run_until([&] { return events.reads > 0; }));
    char buffer[16] = {};
    char tail[16] = {};
    // The first segment holds two bytes, so the five must be split: "he" goes into buffer and
    // "llo" into tail, and the result is the total of both.
    struct iovec iov[2] = {{buffer, 2}, {tail, sizeof tail}};
    EXPECT_EQ(comport_readv(port, iov, 2), 5);
    EXPECT_EQ(std::string(buffer, 2) + std::string(tail, 3), "hello");
    EXPECT_EQ(comport_get_rxbytes(port), 5u);

    EXPECT_EQ(comport_write(port, "world\n", 6), 6);
    // With output processing on, the newline would arrive as a carriage return and a newline,
    // seven bytes instead of six.
    EXPECT_EQ(read_master(), "world\n");  // raw: no output processing
    EXPECT_EQ(comport_get_txbytes(port), 6u);

    // Reads stop when disabled; writes are signalled only while enabled.
    ASSERT_EQ(comport_rxdisable(port), 0);
    int reads = events.reads;
    ASSERT_EQ(write(master, "x", 1), 1);
    run_for(30);
    EXPECT_EQ(events.reads, reads);
    // The line has been writable all this time, so a count of zero shows that write events stay
    // off until asked for.
    EXPECT_EQ(events.writes, 0);
    ASSERT_EQ(comport_txenable(port), 0);
    ASSERT_TRUE(run_until([&] { return events.writes > 0; }));
    EXPECT_EQ(comport_send_break(port), 0);
}

TEST_F(TtyComport, ClosingTheMasterGivesEndOfFile)
{
    port = make(slave_path);
    comport_rxenable(port);
    ASSERT_EQ(comport_open(port), 0);
    ASSERT_TRUE(run_until([&] { return comport_is_open(port) != 0; }));
    close(master);
    master = -1;
    // The hang-up reaches the owner through the ordinary read callback; the read that follows
    // returns 0, not an error.
    ASSERT_TRUE(run_until([&] { return events.reads > 0; }));
    char buffer[8];
    EXPECT_EQ(comport_read(port, buffer, sizeof buffer), 0);
}

TEST_F(TtyComport, NullDeviceStandsForADisconnectedPort)
{
    port = make("/dev/null");
    ASSERT_EQ(comport_open(port), 0);
    // Waiting for the log line proves that the open was tried. A closed port alone would prove
    // nothing, since it is also closed while the delay runs.
    ASSERT_TRUE(run_until([&] { return log_captured_contains("port=/dev/null - disconnected"); }))
        << log_captured_dump();
    EXPECT_FALSE(comport_is_open(port));
    for (const logged_line &line : log_captured())
        if (line.text.find("- disconnected") != std::string::npos) {
            EXPECT_EQ(line.priority, LOG_P_TRACE);
        }
}

TEST_F(TtyComport, MissingDeviceStaysClosedUntilOpenedAgain)
{
    std::string path = slave_path + "-missing";
    port = make(path);
    // Success means only that the open was scheduled. The missing device shows later, as a port
    // that stays closed and refuses reads, writes and breaks.
    ASSERT_EQ(comport_open(port), 0);
    run_for(4 * kDelayMs);
    EXPECT_FALSE(comport_is_open(port));
    char buffer[4];
    errno = 0;
    EXPECT_EQ(comport_read(port, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(comport_write(port, "x", 1), -1);
    EXPECT_EQ(comport_send_break(port), -1);
}

TEST_F(TtyComport, CloseDuringThePendingDelayLeavesTheDeviceUnopened)
{
    port = make(slave_path);
    ASSERT_EQ(comport_set_speed(port, 300), 0);
    ASSERT_EQ(comport_open(port), 0);
    comport_close(port);
    run_for(4 * kDelayMs);
    EXPECT_FALSE(comport_is_open(port));
    EXPECT_TRUE(same_setting(device_setting(), original));

    // The minimal close cancels a pending minimal open the same way.
    ASSERT_EQ(comport_min_open(port), 0);
    // The -1 says that no line was open to close; the pending open is cancelled all the same, as
    // the wait of 120 ms against a delay of 40 shows.
    EXPECT_EQ(comport_min_close(port), -1);
    run_for(6 * kDelayMs);
    EXPECT_FALSE(comport_is_open(port));
}

TEST_F(TtyComport, SecondOpenWhilePendingDoesNotStackAnother)
{
    port = make(slave_path);
    ASSERT_EQ(comport_open(port), 0);
    // Half the delay, so the first open is still pending when the second call comes.
    run_for(kDelayMs / 2);
    ASSERT_EQ(comport_open(port), 0);
    ASSERT_TRUE(run_until([&] { return comport_is_open(port) != 0; }));
    comport_close(port);
    // A stacked second timer would fire about 10 ms after the first and open the port again after
    // the close. The 80 ms here would let it show.
    run_for(4 * kDelayMs);
    EXPECT_FALSE(comport_is_open(port));
}

TEST_F(TtyComport, DestroyWithAnOpenPendingLeavesNoTimerBehind)
{
    // Kept in a local, not in the fixture's port, because TearDown would otherwise destroy it a
    // second time.
    struct comport *p = make(slave_path);
    ASSERT_EQ(comport_open(p), 0);
    comport_destroy(p);
    run_for(4 * kDelayMs);  // a timer left behind would fire on freed memory
    p = make(slave_path);
    ASSERT_EQ(comport_min_open(p), 0);
    comport_destroy(p);
    run_for(6 * kDelayMs);
}

TEST_F(TtyComport, OpenThatCannotBeScheduledFails)
{
    struct tty_comport_params params;
    // The fixture's base does not help here: event_base_new does not make its result the library's
    // current base.
    tty_comport_default_params(&params);  // no base given, and none made by event_init
    ASSERT_EQ(tty_comport_create_with(&port, slave_path.c_str(), count_read, nullptr, &events, &params), 0);
    errno = 0;
    EXPECT_EQ(comport_open(port), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(comport_min_open(port), -1);
}

TEST_F(TtyComport, MinimalOpenGivesTheLineWithoutEvents)
{
    port = make(slave_path);
    comport_rxenable(port);
    ASSERT_EQ(comport_min_open(port), 0);
    // 25 ms is past the full open's delay of 20 but short of the minimal open's 40.
    run_for(kDelayMs + 5);
    EXPECT_FALSE(comport_is_open(port));  // the minimal open waits longer
    ASSERT_TRUE(run_until([&] { return comport_is_open(port) != 0; }));
    ASSERT_EQ(write(master, "abc", 3), 3);
    run_for(30);
    // Reception is enabled and three bytes are waiting, so only the minimal open explains the
    // missing callback.
    EXPECT_EQ(events.reads, 0);

    // A full open completes the line: events and settings.
    ASSERT_EQ(comport_set_speed(port, 4800), 0);
    ASSERT_EQ(comport_open(port), 0);
    // No new data is written: the "abc" left unread above is what triggers the callback once
    // events are attached.
    ASSERT_TRUE(run_until([&] { return events.reads > 0; }));

    EXPECT_EQ(comport_min_close(port), 0);
    EXPECT_FALSE(comport_is_open(port));
    EXPECT_TRUE(same_setting(device_setting(), original));
    EXPECT_EQ(comport_min_close(port), -1);
}

// A session leader without a controlling terminal that opens a terminal without
// O_NOCTTY acquires it, and a hang-up then signals it. The port must not.
TEST_F(TtyComport, DeviceDoesNotBecomeTheControllingTerminal)
{
    // The check needs a process that leads a session and has no terminal, so a child becomes one
    // with setsid. It leaves through _exit, which skips the test framework's cleanup inherited
    // from the parent. Its exit code names the failed step: 10 for the session, 11 for creating or
    // scheduling, 12 for a port that did not open, 13 for a terminal acquired.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setsid() < 0)
            _exit(10);
        // A base made before the fork may share kernel state with the parent, so the child makes
        // its own.
        struct event_base *own = event_base_new();
        struct tty_comport_params params;
        tty_comport_default_params(&params);
        params.base = own;
        params.open_delay_ms = 1;
        struct comport *p = nullptr;
        if (tty_comport_create_with(&p, slave_path.c_str(), nullptr, nullptr, nullptr, &params) != 0 ||
            comport_open(p) != 0)
            _exit(11);
        for (int i = 0; i < 2000 && !comport_is_open(p); i++) {
            event_base_loop(own, EVLOOP_ONCE | EVLOOP_NONBLOCK);
            usleep(1000);
        }
        if (!comport_is_open(p))
            _exit(12);
        // /dev/tty opens only for a process with a controlling terminal, so failure is the wanted
        // outcome and gives exit code 0.
        int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        _exit(tty == -1 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code has meaning only after a normal exit, so a child killed by a signal must fail
    // here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
