/*
 * Checks how configurators are registered, expanded with their dependencies, queued and run, and
 * how a configurator that executes a program reports its outcome. Recording and Listener append to
 * one shared log, so a single comparison proves the order of listener calls, prepare and run. The
 * run tests build a small configuration in a temporary directory and read it before scheduling.
 * The last test executes real shell scripts and looks at what state the child process inherits.
 */
#include <fcntl.h>
#include <errno.h>
#include <signal.h>

#include "confstore.h"
#include "fixture.h"

using namespace tarnvale;

namespace {

// Records its runs into a shared log and returns a fixed result.
class Recording : public Configurator {
public:
    Recording(const std::string &name, std::vector<std::string> deps, int result, std::vector<std::string> *log)
        : Configurator(name, deps), result_(result), log_(log)
    {
    }
    // The suffix shows whether manager_ was already set when prepare was called.
    void prepare() override { log_->push_back("prepare " + getName() + (manager_ ? " with manager" : "")); }
    int run() override
    {
        log_->push_back("run " + getName());
        return result_;
    }

private:
    // Returned by run; zero is reported as success and a nonzero value such as EIO as the error.
    int result_;
    std::vector<std::string> *log_;
};

class Listener : public ConfigManagerListener {
public:
    explicit Listener(std::vector<std::string> *log) : log_(log) {}
    void configuratorStarted(const std::string &name) override { log_->push_back("started " + name); }
    void configuratorFinished(const std::string &name, const ConfiguratorResult &result) override
    {
        log_->push_back("finished " + name + " " + (result.success ? "ok" : "error " + std::to_string(result.error)));
        // Equal times are accepted, since a run can end within one clock tick.
        EXPECT_LE(result.start, result.end);
    }

private:
    std::vector<std::string> *log_;
};

TEST(Registry, PlatformConfiguratorsAndExpansion)
{
    // The expected list holds no test entries, so this has to run before the tests below add
    // theirs to the shared registry.
    std::vector<std::string> names = ConfiguratorRegistry::instance().names();
    EXPECT_EQ(names, (std::vector<std::string>{"network-connection-any-up", "network-connection-any6-up",
                                               "network-default-gateway", "qnvpn_tunnel", "restart-on-change",
                                               "restart-services", "serialconfig"}));
    // The named configurator comes first and its dependency after it. A name the registry doesn't
    // know expands to itself.
    EXPECT_EQ(ConfigQueue::expand("network-connection-any-up"),
              (std::vector<std::string>{"network-connection-any-up", "network-default-gateway"}));
    EXPECT_EQ(ConfigQueue::expand("serialconfig"), std::vector<std::string>{"serialconfig"});
    EXPECT_EQ(ConfigQueue::expand("unknown"), std::vector<std::string>{"unknown"});

    std::vector<std::string> merged{"a", "b"};
    // b and a are already present and keep their places; c is appended once although it is given
    // twice, then d.
    ConfigQueue::merge(merged, {"b", "c", "a", "d", "c"});
    EXPECT_EQ(merged, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(Registry, DependencyCyclesExpandOnce)
{
    // x needs y, and y needs x and z. When y is expanded x is already listed, so just z is added
    // and the expansion ends.
    std::vector<std::string> log;
    auto &registry = ConfiguratorRegistry::instance();
    registry.add(std::make_unique<Recording>("x", std::vector<std::string>{"y"}, 0, &log));
    registry.add(std::make_unique<Recording>("y", std::vector<std::string>{"x", "z"}, 0, &log));
    EXPECT_EQ(ConfigQueue::expand("x"), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(Run, ListenersResultsAndFailures)
{
    TempDir dir;
    ConfigManager m(dir.write("config.xml", "<config><system/></config>"), ".");
    ASSERT_TRUE(m.read(false));
    std::vector<std::string> log;
    auto &registry = ConfiguratorRegistry::instance();
    registry.add(std::make_unique<Recording>("first", std::vector<std::string>{"dep"}, 0, &log));
    // Both first and other depend on dep, which fails, so the test shows what a failure does to
    // the rest of the queue.
    registry.add(std::make_unique<Recording>("dep", std::vector<std::string>{}, EIO, &log));
    registry.add(std::make_unique<Recording>("other", std::vector<std::string>{"dep"}, 0, &log));
    Listener listener(&log);
    m.addListener(&listener);

    EXPECT_FALSE(m.hasConfiguratorsScheduled());
    // Running an empty queue counts as success.
    EXPECT_TRUE(m.run()); // nothing queued
    EXPECT_FALSE(m.schedule("not-registered"));
    EXPECT_TRUE(m.schedule("first"));
    EXPECT_TRUE(m.schedule("other"));
    // dep is queued once, right after first, and scheduling other does not add it again.
    EXPECT_EQ(m.getScheduled(), (std::vector<std::string>{"first", "dep", "other"}));
    // One failure makes the whole run false, yet other still runs after dep, and the queue is
    // emptied all the same.
    EXPECT_FALSE(m.run());
    EXPECT_FALSE(m.hasConfiguratorsScheduled());
    EXPECT_EQ(log, (std::vector<std::string>{
                       "started first", "prepare first with manager", "run first", "finished first ok",
                       "started dep", "prepare dep with manager", "run dep", "finished dep error 5",
                       "started other", "prepare other with manager", "run other", "finished other ok"}));
    const auto &results = m.getResults();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results.at("first").success);
    EXPECT_FALSE(results.at("dep").success);
    EXPECT_EQ(results.at("dep").error, EIO);
}

TEST(Run, DelayedModeQueuesRestartOnChange)
{
    TempDir dir;
    ConfigManager m(dir.write("config.xml", "<config><system><delayedconfig>on</delayedconfig></system></config>"), ".");
    ASSERT_TRUE(m.read(false));
    EXPECT_TRUE(m.getDelayedConfigMode());
    m.scheduleDelayedConfigurators();
    EXPECT_EQ(m.getScheduled(), std::vector<std::string>{"restart-on-change"});
}

// The platform configurator runs NAME from its directory in a clean child.
TEST(Exec, StatusesAndChildEnvironment)
{
    TempDir dir;
    std::string out = dir.file("env.txt");
    struct {
        const char *name;
        const char *script; // nullptr: no file
        mode_t mode;
        int error;
    } cases[] = {
        {"absent", nullptr, 0, 0},
        {"ok", "#!/bin/sh\nexit 0\n", 0755, 0},
        {"fails", "#!/bin/sh\nexit 3\n", 0755, 3},
        {"killed", "#!/bin/sh\nkill -TERM $$\n", 0755, EINTR},
        {"notexec", "#!/bin/sh\nexit 0\n", 0644, EACCES},
        {"badinterp", "#!/no/such/interpreter\n", 0755, ENOENT},
    };
    for (const auto &c : cases) {
        if (c.script) {
            dir.write(c.name, c.script);
            // The stream that writes the script sets no execute bits, so the mode is applied
            // afterwards.
            chmod(dir.file(c.name).c_str(), c.mode);
        }
        ExecConfigurator configurator(c.name, {}, dir.path());
        EXPECT_EQ(configurator.run(), c.error) << c.name;
    }

    // The last grep counts the lines on standard input and exits with 1 when there are none, hence
    // the explicit exit 0.
    dir.write("probe", "#!/bin/bash\n{ umask; grep SigBlk /proc/self/status; ls /proc/self/fd | wc -l; "
                       "grep -c . </dev/stdin; } >" + out + " 2>&1\nexit 0\n");
    chmod(dir.file("probe").c_str(), 0755);
    // The caller's blocked signals, umask and open descriptors must not reach the child.
    sigset_t block, old;
    // Signal mask and umask pass through fork and exec unless they are reset, so both are changed
    // before the run.
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &old);
    mode_t oldmask = umask(077);
    int extra = open("/dev/null", O_RDONLY); // not close-on-exec
    ExecConfigurator probe("probe", {}, dir.path());
    EXPECT_EQ(probe.run(), 0);
    // The caller's state is restored before the output is compared. The check above is an EXPECT,
    // so a failed run still gets here.
    close(extra);
    umask(oldmask);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    // umask, empty mask, 4 descriptors listed (0-2 and the one ls opens), empty stdin.
    EXPECT_EQ(TempDir::read(out), "0022\nSigBlk:\t0000000000000000\n4\n0\n");
}

} // namespace
