// Configuration trees in, the set of loggers out.
#include "harness.h"

using namespace scribed_test;

namespace {

// These are plain globals because the serial_count and log_space hooks take no argument, so a test
// can vary the answers only by changing shared state.
unsigned g_ports = 8;
uint64_t g_space = 1048576;
unsigned ports() { return g_ports; }
uint64_t space() { return g_space; }

// Created at the first call and then shared by all tests of the process, so the files put in it
// need names of their own. mkdtemp writes over the X's in place, which is why the template is a
// writable array and not a pointer to a literal.
std::string tmpdir()
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/scribed-config-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    return dir;
}

// Callers join sibling elements into BODY; the single root added here is what makes the joined
// fragments one well-formed tree.
std::string xml(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>" + body + "</config>\n";
}

// The fixed names give the "<156>" of the expected syslog loggers: local3 is facility 19, 19 * 8 =
// 152, and warning is 4, so 152 | 4 = 156.
std::string server(const std::string &type, const std::string &address = "127.0.0.1")
{
    return "<eventlog><server><type>" + type + "</type><address>" + address +
           "</address><logfacility>local3</logfacility><logpriority>warning</logpriority></server></eventlog>";
}

// The port number is part of the element name, so it also ends up in the subscription prefix: N =
// 2 gives config.ports.port2.enviro. The interval is in minutes while instances hold seconds, so
// the default of 1 shows up as 60s.
std::string enviro_port(int n, const std::string &name, bool enabled, int minutes = 1)
{
    return "<port" + std::to_string(n) + "><device><type>enviro</type></device><enviro><name>" + name +
           "</name><log><enabled>" + (enabled ? "on" : "off") + "</enabled><interval>" + std::to_string(minutes) +
           "</interval></log></enviro></port" + std::to_string(n) + ">";
}

// Has no enclosing element, so the same power strip can be put under a port or under a managed
// host. The fixed interval of 2 minutes is the 120s in the expected lines.
std::string rpc_power(int outlets, bool enabled = true)
{
    return "<device><type>rpc</type></device><power><outlets>" + std::to_string(outlets) + "</outlets><log><enabled>" +
           (enabled ? "on" : "off") + "</enabled><interval>2</interval></log></power>";
}

// One monitor (5 minutes) and one remote (1 minute), switched separately, so a test can drop one
// and keep the other. The first literal is wrapped in std::string because two character pointers
// cannot be added.
std::string ups(bool monitor_on, bool remote_on)
{
    return std::string("<ups><monitors><total>1</total><monitor1><name>m1</name><log><enabled>") +
           (monitor_on ? "on" : "off") +
           "</enabled><interval>5</interval></log></monitor1></monitors><remotes><total>1</total><remote1><name>r1</name><log><enabled>" +
           (remote_on ? "on" : "off") + "</enabled><interval>1</interval></log></remote1></remotes></ups>";
}

const char *const AR_ON = "<autoresponse><logging><enabled>on</enabled></logging></autoresponse>";

// One line per instance, in creation order.
std::vector<std::string> loggers(struct scribed_daemon *d)
{
    std::vector<std::string> out;
    struct scribed_instance *i;
    TAILQ_FOREACH(i, &d->instances, link)
    {
        // Goes by the instance's own destination and not the daemon's: the local backup of a
        // syslog logger is a file instance and must print as "F" although the daemon logs to
        // syslog. Facility and priority use separate bits, so OR joins them without loss.
        std::string s = i->dest == SCRIBED_DEST_SYSLOG
                            ? "S " + std::string(i->syslog.tag) + "@" + i->syslog.server + " <" +
                                  std::to_string(i->syslog.facility | i->syslog.priority) + ">"
                            : "F " + std::string(i->file.path) + " " + std::to_string(i->file.limit) + "/" +
                                  std::to_string(i->file.count);
        s += " " + std::string(i->prefix) + " m" + std::to_string(i->mode) + " " + std::to_string(i->interval) + "s";
        struct scribed_field *f;
        // The extractor's address tells the two kinds of field apart: a constant column prints as
        // " =8", an entry-text field as " status.temp".
        TAILQ_FOREACH(f, &i->fields, link)
        s += std::string(f->extract == scribed_extract_pattern ? " =" : " ") + f->pattern;
        // Printed only when the flag is off. No expected line contains it, so each full comparison
        // also checks that the field setup switched time stamps on.
        if (!i->timestamp)
            s += " (no stamp)";
        out.push_back(s);
    }
    return out;
}

// The platform record points into the path string, so a Config must not be copied or have its path
// changed, and it has to outlive the harness that uses it. Tests declare it first, which destroys
// it last.
struct Config {
    std::string path = tmpdir() + "/" + test_name() + ".xml";
    std::string prep_fail = tmpdir() + "/prep-fail";
    struct scribed_platform platform = {};
    Config()
    {
        // A preparer that runs but ends with a non-zero status. The mode makes it executable;
        // without that it would test the "cannot be run" case instead.
        spit(prep_fail, "#!/bin/sh\nexit 3\n", 0755);
        platform.config_path = path.c_str();
        platform.mediaprep = nullptr;  // the box's /bin/mediaprep
        platform.serial_count = ports;
        platform.log_space = space;
    }
};

// Both lists start with a blank because loggers() puts one in front of each field; they can then
// be appended directly to the "120s" of an expected line.
const std::string ENV_FIELDS = " enviro.temp enviro.humid";
const std::string UPS_FIELDS =
    " status.input.voltage status.battery.charge status.output.load status.output.frequency status.status status.battery.temp";

TEST(Configure, TreesGiveTheirLoggers)
{
    // Each row is a tree and the exact loggers it must give. In the first, port 2 with 2 minutes
    // becomes enviro-rack.log, prefix config.ports.port2.enviro and 120s, while the disabled port
    // 3 gives nothing. In the internal sensor row, internal2 has another type and is passed over,
    // internal3 has no interval and gets 0s, and internal5 is not reached because internal4 is
    // absent.
    struct Case {
        const char *what;
        unsigned ports;
        std::string tree;
        std::vector<std::string> want;
    } cases[] = {
        {"enviro on 8 ports keeps 5 rotated files",
         8,
         xml(server("none") + "<ports>" + enviro_port(2, "rack", true, 2) + enviro_port(3, "off", false) +
             "</ports>"),
         {"F /var/log/enviro-rack.log 2048/5 config.ports.port2.enviro m1 120s" + ENV_FIELDS}},
        {"enviro on 48 ports keeps 4",
         48,
         xml("<ports>" + enviro_port(40, "far", true) + "</ports>"),
         {"F /var/log/enviro-far.log 2048/4 config.ports.port40.enviro m1 60s" + ENV_FIELDS}},
        {"a port beyond the port count is not looked at",
         2,
         xml("<ports>" + enviro_port(3, "x", true) + "</ports>"),
         {}},
        {"SysLog in another case counts as none",
         8,
         xml(server("SysLog") + "<ports>" + enviro_port(1, "a", true) + "</ports>"),
         {"F /var/log/enviro-a.log 2048/5 config.ports.port1.enviro m1 60s" + ENV_FIELDS}},
        {"internal sensors end with a dot, up to the first without type",
         8,
         xml("<internals><internal1><device><type>enviro</type></device><enviro><name>in1</name><log><enabled>on</enabled><interval>1</interval></log></enviro></internal1>"
             "<internal2><device><type>other</type></device></internal2>"
             "<internal3><device><type>enviro</type></device><enviro><name>in3</name><log><enabled>on</enabled></log></enviro></internal3>"
             "<internal5><device><type>enviro</type></device><enviro><name>in5</name><log><enabled>on</enabled></log></enviro></internal5></internals>"),
         {"F /var/log/intenviro-in1.log 2048/5 config.internals.internal1. m1 60s" + ENV_FIELDS,
          "F /var/log/intenviro-in3.log 2048/5 config.internals.internal3. m1 0s" + ENV_FIELDS}},
        {"power supplies always, every 60 s",
         8,
         xml("<powersupplies><sensors><total>2</total><sensor1><name>psa</name></sensor1><sensor2><name>psb</name></sensor2></sensors></powersupplies>"),
         {"F /var/log/ps-psa.log 2048/5 config.powersupplies.sensors.sensor1. m1 60s status.input.voltage status.output.current status.temp",
          "F /var/log/ps-psb.log 2048/5 config.powersupplies.sensors.sensor2. m1 60s status.input.voltage status.output.current status.temp"}},
        {"a disabled UPS monitor has no logger",
         8,
         xml(ups(false, true)),
         {"F /var/log/remoteups-r1.log 2048/5 config.ups.remotes.remote1. m1 60s" + UPS_FIELDS}},
        {"RPC with outlets on a port and on a managed host, to usb",
         8,
         xml(server("usb") + "<ports><port4>" + rpc_power(2) + "</port4><port5>" + rpc_power(3, false) +
             "</port5></ports><kov><hosts><total>1</total><host1>" + rpc_power(1) + "</host1></hosts></kov>"),
         {"F /var/log/usb/rpc-config.ports.port4.log 1048576/4 config.ports.port4.power. m1 120s =2 status.temp status.load",
          "F /var/log/usb/rpc-config.ports.port4-outlet-1.log 1048576/4 config.ports.port4.power. m1 120s outlet1.status outlet1.load",
          "F /var/log/usb/rpc-config.ports.port4-outlet-2.log 1048576/4 config.ports.port4.power. m1 120s outlet2.status outlet2.load",
          "F /var/log/usb/rpc-config.kov.hosts.host1.log 1048576/4 config.kov.hosts.host1.power. m1 120s =1 status.temp status.load",
          "F /var/log/usb/rpc-config.kov.hosts.host1-outlet-1.log 1048576/4 config.kov.hosts.host1.power. m1 120s outlet1.status outlet1.load"}},
        {"auto-response log, immediate, to nvlog",
         8,
         xml(server("nvlog") + AR_ON),
         {"F /var/nvlog/autoresponse.log 1048576/4 config.autoresponse.log m0 0s log"}},
        {"auto-response log to syslog has no backup",
         8,
         xml(server("syslog") + AR_ON),
         {"S autoresponse@127.0.0.1 <156> config.autoresponse.log m0 0s log"}},
    };
    // Every row gets its own daemon, so no logger of an earlier row can show up in a later one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Config cfg;
        spit(cfg.path, c.tree);
        // Set before the daemon exists, so whenever it asks for the port count it gets this row's
        // number.
        g_ports = c.ports;
        Harness h(&cfg.platform);
        ASSERT_EQ(scribed_configure(h.d), 0);
        EXPECT_EQ(loggers(h.d), c.want);
    }
    // Later tests share this global and expect "2048/5", the result for 8 ports; with 48 ports the
    // enviro file count would be 4.
    g_ports = 8;
}

TEST(Configure, RpcWithEightOutletsToSyslogGetsLocalBackups)
{
    Config cfg;
    spit(cfg.path, xml(server("syslog") + "<ports><port3>" + rpc_power(8) + "</port3></ports>"));
    Harness h(&cfg.platform);
    ASSERT_EQ(scribed_configure(h.d), 0);
    auto got = loggers(h.d);
    // Nine loggers, one for the unit and one for each of 8 outlets, each made twice (syslog and
    // local file): 9 * 2 = 18.
    ASSERT_EQ(got.size(), 18u);
    std::vector<std::string> want;
    // Round 0 is the unit itself, whose constant column holds the outlet count; rounds 1 to 8 are
    // the outlets, with their number in both the name and the field patterns.
    for (int i = 0; i <= 8; i++) {
        std::string name = "rpc-config.ports.port3" + (i == 0 ? "" : "-outlet-" + std::to_string(i));
        std::string fields = i == 0 ? " =8 status.temp status.load"
                                    : " outlet" + std::to_string(i) + ".status outlet" + std::to_string(i) + ".load";
        std::string tail = " config.ports.port3.power. m1 120s" + fields;
        // The syslog logger comes directly before its backup, and the two differ only in backend:
        // prefix, interval and fields are the same.
        want.push_back("S " + name + "@127.0.0.1 <156>" + tail);
        want.push_back("F /var/log/" + name + ".log 2048/5" + tail);
    }
    EXPECT_EQ(got, want);
    // One subscription per instance, all on the one prefix.
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 18u);
    for (const std::string &s : sent)
        EXPECT_EQ(s, sub_body(TALLYD_MSG_SUBSCRIBE, "config.ports.port3.power."));
}

TEST(Configure, UnresolvableServerKeepsTheLocalBackups)
{
    Config cfg;
    // The .invalid domain is reserved and does not resolve. The two enviro loggers lose their
    // syslog half and keep the file, while the auto-response logger has no backup and so vanishes
    // entirely.
    spit(cfg.path, xml(server("syslog", "no-such-host.invalid") + "<ports>" + enviro_port(1, "a", true) +
                       enviro_port(2, "b", true) + "</ports>" + AR_ON));
    Harness h(&cfg.platform);
    // Has to come before the configuration, or the message about the failed lookup would not be
    // logged under this set-up.
    ASSERT_EQ(log_setup("scribed_config_test", LOG_P_INFO, 0), 0);
    ASSERT_EQ(scribed_configure(h.d), 0);
    EXPECT_EQ(loggers(h.d), (std::vector<std::string>{
                                "F /var/log/enviro-a.log 2048/5 config.ports.port1.enviro m1 60s" + ENV_FIELDS,
                                "F /var/log/enviro-b.log 2048/5 config.ports.port2.enviro m1 60s" + ENV_FIELDS}));
    // The name was looked up once for the three loggers that wanted it.
    const char *capture = getenv("BOX_SYSLOG");
    ASSERT_NE(capture, nullptr);
    const std::string failed = "could not get IP address of no-such-host.invalid";
    // Reads the capture file afresh at each call, so it can be polled while lines are still
    // arriving.
    auto count = [&] {
        std::string log = slurp(capture);
        size_t n = 0;
        for (size_t at = log.find(failed); at != std::string::npos; at = log.find(failed, at + 1))
            n++;
        return n;
    };
    // Waits up to 100 * 50 ms = 5 s for the first message, since a logged line may reach the
    // capture file with some delay.
    for (int tries = 0; tries < 100 && count() == 0; tries++)
        usleep(50 * 1000);
    // The loop above stops at the first hit. This pause gives a second message time to arrive, so
    // that a repeated lookup would make the count 2 and fail the test.
    usleep(200 * 1000);
    EXPECT_EQ(count(), 1u);
    log_teardown();
}

TEST(Configure, ReloadsFreeAndRecreate)
{
    Config cfg;
    spit(cfg.path, xml(server("none") + ups(true, false) + AR_ON));
    Harness h(&cfg.platform);
    ASSERT_EQ(scribed_configure(h.d), 0);
    ASSERT_EQ(loggers(h.d).size(), 2u);
    // Discards the two SUBSCRIBE messages of the first configuration; sent() gives only what came
    // since the last call, so the next check sees the reload alone.
    h.sent();

    // The monitor switched off and no auto-response logging: both go.
    spit(cfg.path, xml(server("none") + ups(false, false)));
    ASSERT_EQ(scribed_configure(h.d), 0);
    EXPECT_TRUE(loggers(h.d).empty());
    EXPECT_EQ(h.sent(), (std::vector<std::string>{sub_body(TALLYD_MSG_UNSUBSCRIBE, "config.ups.monitors.monitor1."),
                                                  sub_body(TALLYD_MSG_UNSUBSCRIBE, "config.autoresponse.log")}));

    // A successful reload frees every instance and subscribes afresh.
    spit(cfg.path, xml(server("none") + AR_ON));
    ASSERT_EQ(scribed_configure(h.d), 0);
    ASSERT_EQ(scribed_configure(h.d), 0);
    // The first of the two runs starts with no instances and only subscribes. The second finds an
    // unchanged tree, yet still unsubscribes the old instance before it subscribes the new one,
    // which makes three messages.
    EXPECT_EQ(h.sent(), (std::vector<std::string>{sub_body(TALLYD_MSG_SUBSCRIBE, "config.autoresponse.log"),
                                                  sub_body(TALLYD_MSG_UNSUBSCRIBE, "config.autoresponse.log"),
                                                  sub_body(TALLYD_MSG_SUBSCRIBE, "config.autoresponse.log")}));
}

TEST(Configure, FailingStoragePreparerKeepsTheOldInstances)
{
    Config cfg;
    spit(cfg.path, xml(server("syslog") + ups(true, true)));
    Harness h(&cfg.platform);
    ASSERT_EQ(scribed_configure(h.d), 0);
    auto before = loggers(h.d);
    // Two pairs of syslog logger and local backup: entries 0 and 1 belong to the monitor, 2 and 3
    // to the remote.
    ASSERT_EQ(before.size(), 4u);
    // Kept for its address only. The reload below frees this instance, so the pointer must not be
    // followed afterwards.
    struct scribed_instance *first = TAILQ_FIRST(&h.d->instances);

    // The new tree asks for local files, drops the monitor and adds the
    // auto-response log; the preparer fails, so the destination stays.
    spit(cfg.path, xml(server("none") + ups(false, true) + AR_ON));
    // Changed in the daemon's own platform record, as the harness is already built by now.
    h.d->platform.mediaprep = cfg.prep_fail.c_str();
    // A failing preparer is not a failed configuration: -1 is kept for a tree that cannot be
    // opened.
    ASSERT_EQ(scribed_configure(h.d), 0);
    EXPECT_EQ(h.d->dest, SCRIBED_DEST_SYSLOG);
    // The rest of the new tree still takes effect, under the old destination: the monitor's pair
    // is gone, the remote's pair reads as before, and the auto-response logger is added towards
    // syslog, not to a file.
    EXPECT_EQ(loggers(h.d), (std::vector<std::string>{
                                before[2], before[3],
                                "S autoresponse@127.0.0.1 <156> config.autoresponse.log m0 0s log"}));
    EXPECT_EQ(TAILQ_FIRST(&h.d->instances)->prefix, std::string("config.ups.remotes.remote1."));
    EXPECT_NE(TAILQ_FIRST(&h.d->instances), first);

    // A preparer that cannot be run at all counts as failing too.
    h.d->platform.mediaprep = "/nonexistent/mediaprep";
    ASSERT_EQ(scribed_configure(h.d), 0);
    // The remote's pair and the auto-response logger again: a second reload of the same tree must
    // not double any of them.
    EXPECT_EQ(loggers(h.d).size(), 3u);
}

TEST(Configure, TreeThatCannotBeOpenedChangesNothing)
{
    Config cfg;
    spit(cfg.path, xml(AR_ON));
    Harness h(&cfg.platform);
    ASSERT_EQ(scribed_configure(h.d), 0);
    // Covers both ways an open can fail: a file that is not well-formed here, and no file at all
    // after the unlink.
    spit(cfg.path, "<config><unclosed>");
    EXPECT_EQ(scribed_configure(h.d), -1);
    unlink(cfg.path.c_str());
    EXPECT_EQ(scribed_configure(h.d), -1);
    // The logger of the first configuration survives both failures, so nothing may be freed before
    // the tree is known to open.
    EXPECT_EQ(loggers(h.d).size(), 1u);
}

TEST(Configure, FamilySizes)
{
    // Local files get 2048 bytes and a count that varies with family, space and ports: with
    // 1048576 of space and 48 ports, "enviro" keeps 4 but "ar" 5. Counts 0 and -1 are valid
    // results with the meanings given at the file backend. The usb, nfs and nvlog rows give
    // 1048576/4 even with a space of 1.
    struct Case {
        int dest;
        const char *family;
        uint64_t space;
        unsigned ports;
        uint64_t limit;
        int count;
    } cases[] = {
        {0, "enviro", 1048576, 48, 2048, 4}, {0, "enviro", 1048576, 8, 2048, 5}, {0, "serial", 1048576, 1, 2048, 5},
        {0, "serial", 262144, 48, 2048, 0},  {0, "enviro", 262144, 128, 2048, -1},
        {0, "enviro", 262144, 0, 2048, 5},   // no ports counts as one
        {0, "ups", 1024, 500, 2048, 5},      {0, "ar", 1048576, 48, 2048, 5},
        {1, "enviro", 1048576, 48, 1048576, 4}, {4, "rpc", 1, 1, 1048576, 4}, {6, "ar", 1, 1, 1048576, 4},
        {5, "enviro", 1048576, 48, 2048, 4},  // the local backups of a syslog destination
    };
    for (const Case &c : cases) {
        // Start values that no row expects, so an output the function fails to set is caught.
        uint64_t limit = 0;
        int count = 99;
        scribed_family_sizes(c.dest, c.family, c.space, c.ports, &limit, &count);
        EXPECT_EQ(limit, c.limit) << c.dest << " " << c.family << " " << c.ports;
        EXPECT_EQ(count, c.count) << c.dest << " " << c.family << " " << c.ports;
    }
}

TEST(Configure, DestinationWords)
{
    // Words must match exactly: other case, a trailing blank or an empty word all count as "none".
    // The numbers are written out, so renumbering the destination kinds fails here.
    struct Case {
        const char *word;
        int dest;
    } cases[] = {{"none", 0}, {"usb", 1}, {"sd", 2}, {"cifs", 3}, {"nfs", 4}, {"syslog", 5}, {"nvlog", 6},
                 {"SysLog", 0}, {"USB", 0}, {"", 0}, {"syslog ", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(scribed_dest_from_word(c.word), c.dest) << c.word;
}

}  // namespace
