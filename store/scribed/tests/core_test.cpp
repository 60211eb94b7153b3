// The store link, the two line modes and the file backend, against a fake store.
#include <sys/types.h>

#include "harness.h"

using namespace scribed_test;

namespace {

// In milliseconds, so T + 60000 in the tests below is one minute later. T falls on a whole second.
const uint64_t T = 1700000000000ULL;  // 2023-Nov-14 22:13:20 UTC
const std::string SEP = TALLYD_SEP_STR;

// Holds only for SCRIBED_DEST_NONE and for names that the name cleaning leaves as they are, such
// as those test_name() gives.
std::string log_path(const std::string &name) { return std::string(SCRIBED_LOCAL_DIR) + "/" + name + ".log"; }

// Mode 0 writes each entry at once, mode 1 gathers entries into one line per interval of so many
// seconds. The default limit of 1 MiB keeps rotation out of tests that are not about it. The
// result can be null, so tests that use the instance check it first.
struct scribed_instance *file_logger(Harness &h, const std::string &prefix, int mode, const std::string &name,
                                     Fields &f, unsigned interval = 0, uint64_t limit = 1 << 20, int count = 5)
{
    return scribed_create_file_logger(h.d, prefix.c_str(), mode, SCRIBED_DEST_NONE, name.c_str(), limit, count,
                                      interval, scribed_setup_fields, &f.spec);
}

// The expected stamp comes from the daemon's own formatter, so most tests check where the stamp
// stands and not how it looks. The layout itself is pinned by the literal text in
// LineIsStampAndTextOfTheFirstMatchingField.
std::string stamp(uint64_t ms)
{
    char buf[64];
    size_t n = scribed_format_stamp(buf, sizeof buf, ms);
    return std::string(buf, n);
}

// ---- Store link -----------------------------------------------------------------------------

TEST(Link, SubscribesOnCreateAndUnsubscribesOnFree)
{
    Harness h;
    Fields f{"log"};
    struct scribed_instance *a = file_logger(h, "config.autoresponse.log", 0, test_name() + "a", f);
    struct scribed_instance *b = file_logger(h, "config.ups.", 1, test_name() + "b", f, 60);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // sent() drains the socket, so the second call further down sees only what was written after
    // this one.
    EXPECT_EQ(h.sent(), (std::vector<std::string>{sub_body(TALLYD_MSG_SUBSCRIBE, "config.autoresponse.log"),
                                                  sub_body(TALLYD_MSG_SUBSCRIBE, "config.ups.")}));
    // An instance is found by prefix and mode together: the same prefix with mode 0 gives nothing.
    EXPECT_EQ(scribed_instance_find(h.d, "config.ups.", 1), b);
    EXPECT_EQ(scribed_instance_find(h.d, "config.ups.", 0), nullptr);
    scribed_instance_free(a);
    EXPECT_EQ(h.sent(), (std::vector<std::string>{sub_body(TALLYD_MSG_UNSUBSCRIBE, "config.autoresponse.log")}));
    EXPECT_EQ(h.d->exit_status, 0);
}

TEST(Link, NotificationTextsReachTheLine)
{
    struct Case {
        std::string text;
        std::string line;  // "" = no line
    } cases[] = {
        {"with" + SEP + "separators" + SEP, "with" + SEP + "separators" + SEP},
        {"first line\nsecond line", "first line"},
        {"cut\r\nhere", "cut"},
        {"\nnothing before the line end", ""},
        {"", ""},
        {"%s%n%x", "%s%n%x"},
    };
    // A fresh daemon for each text, so that an exit status left by one case cannot show up in the
    // next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Harness h;
        Fields f{"log"};
        std::string name = test_name();
        // All cases share one test name and so one file. Lines are appended to an existing file,
        // so without this the lines of earlier cases would still be there.
        unlink(log_path(name).c_str());
        ASSERT_NE(file_logger(h, "config.autoresponse.log", 0, name, f), nullptr);
        h.notify("config.autoresponse.log", T, c.text);
        EXPECT_EQ(h.d->exit_status, 0);
        // slurp() also gives "" for a missing file, so an empty expectation means that no line was
        // written, not that the file exists.
        EXPECT_EQ(slurp(log_path(name)), c.line.empty() ? "" : stamp(T) + " " + c.line + "\n");
        // The daemon goes on after every one of them.
        h.notify("config.autoresponse.log", T, "next");
        EXPECT_EQ(h.d->exit_status, 0);
    }
}

TEST(Link, EveryInstanceWhosePrefixTheKeyHoldsGetsTheEntry)
{
    // The prefix may stand anywhere in the key. "outlet1." and "outlet" both occur in
    // "config.power.outlet1.status", "outlet2." does not, so two of the three files get the line.
    Harness h;
    Fields f{"status"};
    std::string n = test_name();
    file_logger(h, "outlet1.", 0, n + "1", f);
    file_logger(h, "outlet", 0, n + "all", f);
    file_logger(h, "outlet2.", 0, n + "2", f);
    h.notify("config.power.outlet1.status", T, "on");
    EXPECT_EQ(slurp(log_path(n + "1")), stamp(T) + " on\n");
    EXPECT_EQ(slurp(log_path(n + "all")), stamp(T) + " on\n");
    EXPECT_EQ(slurp(log_path(n + "2")), "");
}

TEST(Link, FailuresOfTheLinkEndTheDaemonWithStatusOne)
{
    struct Case {
        const char *what;
        // The type number in decimal, then for a notification the key, the entry type, the stamp
        // and the text, joined by separators.
        std::string body;   // sent as one frame unless raw is set
        // Bytes sent as they are, length header included. The explicit string lengths keep zero
        // bytes that would otherwise end the literal. The last case announces 16 bytes and
        // delivers one; its literal is split so that the 8 is not read as part of the hex escape.
        std::string raw;
        bool close_peer;
        int status;
    } cases[] = {
        {"ack is ignored", "4", "", false, 0},
        {"end is ignored", "7", "", false, 0},
        {"notify without text field", "8" + SEP + "config.autoresponse.log" + SEP + "0" + SEP + "12", "", false, 1},
        {"notify without key", "8" + SEP + SEP + "0" + SEP + "12" + SEP + "x", "", false, 1},
        {"notify with a bad stamp", "8" + SEP + "k" + SEP + "0" + SEP + "soon" + SEP + "x", "", false, 1},
        {"empty body", "", "", false, 1},
        {"frame above the bound", "", std::string("\x7f\xff\xff\xff", 4), false, 1},
        {"end of file", "", "", true, 1},
        {"end of file inside a frame", "", std::string("\0\0\0\x10" "8", 5), true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        Fields f{"log"};
        ASSERT_NE(file_logger(h, "config.autoresponse.log", 0, test_name(), f), nullptr);
        // Raw bytes go first; a body is sent only when the peer stays open. The plain end of file
        // case therefore sends nothing, while the empty body case sends a header with length zero.
        if (!c.raw.empty())
            h.send_raw(c.raw);
        else if (!c.close_peer)
            h.send_body(c.body);
        if (c.close_peer) {
            close(h.peer);
            // Keeps the destructor of the harness from closing the same descriptor number a second
            // time.
            h.peer = -1;
            h.pump();
        }
        EXPECT_EQ(h.d->exit_status, c.status);
    }
}

TEST(Link, WriteFailureEndsTheDaemon)
{
    Harness h;
    // The store stops reading but has not closed: only the write can fail.
    ASSERT_EQ(shutdown(h.peer, SHUT_RD), 0);
    Fields f{"log"};
    file_logger(h, "config.autoresponse.log", 0, test_name(), f);
    h.pump();
    EXPECT_EQ(h.d->exit_status, 1);
}

// ---- Immediate mode ----------------------------------------------------------------------------

TEST(Immediate, LineIsStampAndTextOfTheFirstMatchingField)
{
    Harness h;
    // All three names occur in "power.outlet1.status", yet the text must appear once: an entry is
    // taken by one field and not repeated for the others.
    Fields f{"outlet1.status", "status", "outlet1"};
    std::string n = test_name();
    ASSERT_NE(file_logger(h, "power.", 0, n, f), nullptr);
    // This is midnight UTC on the 5th, which shows that a one-digit day is padded with a blank.
    // The second key holds the prefix but none of the field names, so it adds no line.
    h.notify("power.outlet1.status", 1699142400000ULL, "3");
    h.notify("power.outlet9.load", T, "no field matches");
    EXPECT_EQ(slurp(log_path(n)), "2023-Nov- 5 00:00:00 3\n");
}

TEST(Immediate, WithoutTimeStampFlagTheLineIsTheText)
{
    Harness h;
    std::string n = test_name();
    // Without a setup callback the instance starts with no fields and no time stamp. The field has
    // to be added by hand below, or no entry would match.
    struct scribed_instance *i = scribed_create_file_logger(h.d, "k", 0, SCRIBED_DEST_NONE, n.c_str(), 4096, 5, 0,
                                                            nullptr, nullptr);
    ASSERT_NE(i, nullptr);
    ASSERT_EQ(scribed_field_add(i, "k", scribed_extract_text), 0);
    h.notify("k", T, "bare");
    EXPECT_EQ(slurp(log_path(n)), "bare\n");
}

TEST(Immediate, WriteFailureEndsTheDaemon)
{
    Harness h;
    Fields f{"log"};
    struct scribed_instance *i = file_logger(h, "config.autoresponse.log", 0, test_name(), f);
    ASSERT_NE(i, nullptr);
    // A descriptor that refuses writes stands for a failing disk.
    close(i->file.fd);
    // Writing to a read-only descriptor fails with EBADF whatever the disk does. The old
    // descriptor is closed first so that it does not leak, and the new one is left in its place in
    // the instance.
    i->file.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    h.notify("config.autoresponse.log", T, "lost");
    EXPECT_EQ(h.d->exit_status, 1);
}

// ---- Interval mode -----------------------------------------------------------------------------

struct IntervalFixture : testing::Test {
    Harness h;
    // The order here is the order of the columns, whichever entry arrives first.
    Fields f{"enviro.temp", "enviro.humid"};
    std::string name = test_name();
    struct scribed_instance *inst = nullptr;
    void SetUp() override
    {
        // Runs before the logger opens the file, so that lines() starts out empty.
        unlink(log_path(name).c_str());
        inst = file_logger(h, "config.ports.port1.enviro", 1, name, f, 60);
        ASSERT_NE(inst, nullptr);
    }
    void temp(uint64_t at, const std::string &v) { h.notify("config.ports.port1.enviro.temp", at, v); }
    void humid(uint64_t at, const std::string &v) { h.notify("config.ports.port1.enviro.humid", at, v); }
    std::string lines() { return slurp(log_path(name)); }
    // COLS holds the columns joined by commas. A blank and a comma also stand between the stamp
    // and the first column.
    std::string line(uint64_t at, const std::string &cols) { return stamp(at) + " ," + cols + "\n"; }
};

TEST_F(IntervalFixture, AtMostOneLinePerInterval)
{
    temp(T, "21");
    humid(T + 1000, "40");
    EXPECT_EQ(h.armed.count(inst), 1u);
    // The batch timer is armed for 5 s when the batch opens. It only gathers entries that belong
    // together; the 60 s are checked against the stamps when the batch is flushed.
    EXPECT_EQ(h.armed[inst], 5u);
    EXPECT_EQ(lines(), "");
    h.fire();
    // The line carries the stamp of the entry that opened the batch, T, not that of the humidity a
    // second later.
    EXPECT_EQ(lines(), line(T, "21,40"));

    temp(T + 30000, "22");
    humid(T + 31000, "41");
    h.fire();
    EXPECT_EQ(lines(), line(T, "21,40"));  // less than 60 s after the last line
    // A batch that comes too soon is thrown away, not kept for the next line.
    EXPECT_TRUE(TAILQ_EMPTY(&inst->pending));

    // Exactly 60 s after the last line is enough; the bound is inclusive.
    temp(T + 60000, "23");
    humid(T + 61000, "42");
    h.fire();
    EXPECT_EQ(lines(), line(T, "21,40") + line(T + 60000, "23,42"));
}

TEST_F(IntervalFixture, SecondReadingOfAKeyFlushesAtOnce)
{
    temp(T, "21");
    humid(T + 1000, "40");
    // A batch holds one reading for each column, so a second temperature closes the batch without
    // waiting for the timer.
    temp(T + 2000, "22");
    EXPECT_EQ(lines(), line(T, "21,40"));
    // The second temperature opened the next batch, with its own timer.
    ASSERT_EQ(h.armed.count(inst), 1u);
    EXPECT_EQ(inst->batch_time, T + 2000);
    // This entry is 62 s after the last line, but the distance is measured from batch_time, T +
    // 2000, so the batch is still too early.
    humid(T + 62000, "44");
    // Both are in the next batch, but it began only 2 s after the last line.
    h.fire();
    EXPECT_EQ(lines(), line(T, "21,40"));
}

TEST_F(IntervalFixture, SecondReadingTooSoonDropsAllThree)
{
    temp(T, "21");
    h.fire();
    temp(T + 10000, "22");
    humid(T + 11000, "41");
    // The repeated temperature forces a flush of the batch begun at T + 10000, which is 10 s after
    // the last line and is dropped. The new reading goes with it and opens no batch, unlike after
    // a flush that wrote its line.
    temp(T + 12000, "23");
    EXPECT_EQ(lines(), line(T, "21,"));
    EXPECT_TRUE(TAILQ_EMPTY(&inst->pending));
}

TEST_F(IntervalFixture, EntryMatchingNoFieldNeverOpensABatch)
{
    h.notify("config.ports.port1.enviro.pressure", T, "1013");
    EXPECT_TRUE(h.armed.empty());
    EXPECT_TRUE(TAILQ_EMPTY(&inst->pending));
    // Had the pressure opened a batch, batch_time would be T and the line would carry the wrong
    // stamp.
    humid(T + 1000, "40");
    EXPECT_EQ(inst->batch_time, T + 1000);
    h.fire();
    EXPECT_EQ(lines(), line(T + 1000, ",40"));  // the empty column keeps its place
}

TEST_F(IntervalFixture, ClockThatWentBackStillWrites)
{
    temp(T + 600000, "21");
    h.fire();
    // Ten minutes before the last line. If an earlier stamp counted as too soon, a clock set back
    // would silence the log until it had caught up again.
    temp(T, "19");
    h.fire();
    EXPECT_EQ(lines(), line(T + 600000, "21,") + line(T, "19,"));
}

TEST(Interval, ConstantColumnTakesNoEntry)
{
    Harness h;
    // Every key under this prefix holds "8", the outlet count of the constant column.
    Fields f({"status.temp", "status.load"}, "8");
    std::string n = test_name();
    unlink(log_path(n).c_str());
    struct scribed_instance *i = file_logger(h, "config.ports.port8.power.", 1, n, f, 60);
    ASSERT_NE(i, nullptr);
    h.notify("config.ports.port8.power.status.temp", T, "30");
    h.notify("config.ports.port8.power.status.load", T + 500, "2.5");
    // The key contains "8", so treating the constant as a name to match would let that column
    // swallow this entry or replace its value.
    h.notify("config.ports.port8.power.outlet8.status", T + 600, "3");  // no column takes it
    h.fire();
    // The constant comes before the columns filled from entries.
    EXPECT_EQ(slurp(log_path(n)), stamp(T) + " ,8,30,2.5\n");
    // Nothing was left over to open a batch of its own.
    EXPECT_TRUE(h.armed.empty());
    EXPECT_TRUE(TAILQ_EMPTY(&i->pending));
}

TEST(Interval, ThreeColumnsWithTheMiddleOneMissing)
{
    Harness h;
    Fields f{"a", "b", "c"};
    std::string n = test_name();
    unlink(log_path(n).c_str());
    ASSERT_NE(file_logger(h, "x.", 1, n, f, 60), nullptr);
    // The last column arrives first: it sets the stamp of the line, but A still goes in front of
    // it and the missing B leaves an empty place.
    h.notify("x.c", T, "C");
    h.notify("x.a", T + 1, "A");
    h.fire();
    EXPECT_EQ(slurp(log_path(n)), stamp(T) + " ,A,,C\n");
}

// ---- File backend -------------------------------------------------------------------------------

struct RotationFixture : testing::Test {
    Harness h;
    Fields f{"k"};
    std::string name = test_name();
    // Built from name, so it must be declared after it: members are initialised in the order of
    // their declaration.
    std::string path = log_path(name);
    void SetUp() override
    {
        unlink(path.c_str());
        // Goes beyond the highest number a test looks at, so that a file found there was made by
        // that test.
        for (int i = 0; i < 8; i++)
            unlink((path + "." + std::to_string(i)).c_str());
    }
    struct scribed_instance *open(uint64_t limit, int count)
    {
        return file_logger(h, "k", 0, name, f, 0, limit, count);
    }
    // One line of LEN bytes, the line feed included.
    static int put(struct scribed_instance *i, char c, size_t len)
    {
        // scribed_end_line() adds the last byte. LEN must be at least 1, since 0 would wrap around
        // to a huge length. Lines written this way bypass the entries and carry no stamp.
        std::string text(len - 1, c);
        if (scribed_begin_line(i) != 0 || scribed_write_text(i, text.c_str()) != 0)
            return -1;
        return scribed_end_line(i);
    }
    // A negative N reads the current file, otherwise the rotated file F.N, where F.0 is the
    // newest.
    std::string at(int n) { return slurp(n < 0 ? path : path + "." + std::to_string(n)); }
};

TEST_F(RotationFixture, ExistingSizeCountsAfterARestart)
{
    spit(path, std::string(2000, 'o'));
    struct scribed_instance *i = open(2048, 5);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->file.size, 2000u);
    ASSERT_EQ(put(i, 'n', 40), 0);  // 2040 still fits
    EXPECT_EQ(at(-1).size(), 2040u);
    // 2040 + 60 = 2100 is above 2048, so the file is rotated before the line is written. A line is
    // not split across two files.
    ASSERT_EQ(put(i, 'x', 60), 0);
    EXPECT_EQ(at(0), std::string(2000, 'o') + std::string(39, 'n') + "\n");
    EXPECT_EQ(at(-1), std::string(59, 'x') + "\n");
    EXPECT_EQ(i->file.size, 60u);
}

TEST_F(RotationFixture, CountFiveKeepsFiveRotatedFiles)
{
    // Two lines of 80 bytes do not fit into 100, so each file holds one letter.
    struct scribed_instance *i = open(100, 5);
    ASSERT_NE(i, nullptr);
    for (char c = 'a'; c <= 'g'; c++)  // every line after the first rotates: six rotations
        ASSERT_EQ(put(i, c, 80), 0);
    EXPECT_EQ(at(-1), std::string(79, 'g') + "\n");
    // After the last line g, F.0 to F.4 hold f, e, d, c and b. The a has dropped off the end.
    const char newest_first[] = "fedcb";
    for (int n = 0; n < 5; n++)
        EXPECT_EQ(at(n), std::string(79, newest_first[n]) + "\n") << n;
    EXPECT_FALSE(exists(path + ".5"));
}

TEST_F(RotationFixture, SmallCounts)
{
    struct Case {
        int count;
        // With count 0 the old content is discarded and an F.0 that was there before is left
        // alone. -1 and 1 both keep one rotated file.
        bool rotated_zero;  // the old content moved to F.0
    } cases[] = {{0, false}, {-1, true}, {1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        // The framework calls this once per test, but each case needs the files of the one before
        // removed.
        SetUp();
        spit(path + ".0", "older\n");
        struct scribed_instance *i = open(100, c.count);
        ASSERT_NE(i, nullptr);
        ASSERT_EQ(put(i, 'a', 80), 0);
        ASSERT_EQ(put(i, 'b', 80), 0);
        // The third line causes a second rotation: F.0 then holds b, and the a has to be
        // overwritten instead of moving on to F.1.
        ASSERT_EQ(put(i, 'c', 80), 0);
        EXPECT_EQ(at(-1), std::string(79, 'c') + "\n");  // never grows past the limit
        EXPECT_EQ(at(0), c.rotated_zero ? std::string(79, 'b') + "\n" : "older\n");
        EXPECT_FALSE(exists(path + ".1"));
        // The next case opens the same path, so this instance must let go of the file first.
        scribed_instance_free(i);
    }
}

TEST_F(RotationFixture, OverlongLineGoesAloneIntoAFile)
{
    struct scribed_instance *i = open(100, 5);
    ASSERT_NE(i, nullptr);
    ASSERT_EQ(put(i, 'L', 150), 0);  // the file was empty: no rotation
    EXPECT_FALSE(exists(path + ".0"));
    // The 150 bytes already there are above the limit, so even a short line starts a new file.
    ASSERT_EQ(put(i, 's', 10), 0);
    EXPECT_EQ(at(0), std::string(149, 'L') + "\n");
    ASSERT_EQ(put(i, 'M', 150), 0);
    EXPECT_EQ(at(0), std::string(9, 's') + "\n");
    EXPECT_EQ(at(1), std::string(149, 'L') + "\n");
    EXPECT_EQ(at(-1), std::string(149, 'M') + "\n");
}

TEST(FileBackend, NamesFromTheConfigurationStayInTheirFolder)
{
    struct Case {
        const char *in;
        // Single dots stay, since keys contain them. A slash, a control character and each dot of
        // a pair become underscores: the two "../" of the path give six. An empty name becomes
        // "_".
        const char *out;
    } cases[] = {
        {"enviro-rack 1", "enviro-rack 1"}, {"rpc-config.ports.port3", "rpc-config.ports.port3"},
        {"a/b", "a_b"},                     {"../../etc/passwd", "______etc_passwd"},
        {"x..y", "x__y"},                   {"tab\there\n", "tab_here_"},
        {"", "_"},                          {"..", "__"},
    };
    for (const Case &c : cases) {
        char *got = scribed_clean_name(c.in);
        EXPECT_STREQ(got, c.out) << c.in;
        // The cleaned name is allocated for the caller, who frees it.
        free(got);
    }
    Harness h;
    Fields f{"k"};
    ASSERT_NE(file_logger(h, "k", 0, "../evil", f), nullptr);
    EXPECT_TRUE(exists("/var/log/___evil.log"));
    EXPECT_FALSE(exists("/var/evil.log"));
}

TEST(FileBackend, MountedStorageTakesOnlyRegularFiles)
{
    Harness h;
    Fields f{"k"};
    mkdir("/var/log/usb", 0755);
    std::string n = test_name();
    std::string base = "/var/log/usb/" + n;
    // Leftovers of an earlier run would make symlink() and mkfifo() fail with EEXIST.
    unlink((base + "-link.log").c_str());
    unlink((base + "-fifo.log").c_str());
    spit("/var/log/usb/target", "keep\n");
    ASSERT_EQ(symlink("/var/log/usb/target", (base + "-link.log").c_str()), 0);
    // Opening a FIFO for writing without a reader normally blocks, which would hang the whole
    // daemon.
    ASSERT_EQ(mkfifo((base + "-fifo.log").c_str(), 0644), 0);
    for (const char *suffix : {"-link", "-fifo"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(scribed_create_file_logger(h.d, "k", 0, SCRIBED_DEST_USB, (n + suffix).c_str(), 4096, 4, 0,
                                             scribed_setup_fields, &f.spec),
                  nullptr);
    }
    // The link was not followed: nothing was appended to its target, and no instance stayed
    // behind.
    EXPECT_EQ(slurp("/var/log/usb/target"), "keep\n");
    EXPECT_EQ(h.count(), 0u);
    struct scribed_instance *ok = scribed_create_file_logger(h.d, "k", 0, SCRIBED_DEST_USB, (n + "-ok").c_str(), 4096,
                                                             4, 0, scribed_setup_fields, &f.spec);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(std::string(ok->file.path), base + "-ok.log");
    // Each failed creation queued its SUBSCRIBE and took it back.
    auto sent = h.sent();
    // Two pairs of SUBSCRIBE and UNSUBSCRIBE from the refused files, then the SUBSCRIBE of the
    // good one.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[1], sub_body(TALLYD_MSG_UNSUBSCRIBE, "k"));
}

TEST(FileBackend, DestinationFolders)
{
    struct Case {
        // Numbers without a folder of their own, here 5 and 42, give the same folder as 0.
        int dest;
        const char *dir;
    } cases[] = {{0, "/var/log"},     {1, "/var/log/usb"}, {2, "/var/log/sd"}, {3, "/var/log/cifs"},
                 {4, "/var/log/nfs"}, {5, "/var/log"},     {6, "/var/nvlog"},  {42, "/var/log"}};
    for (const Case &c : cases)
        EXPECT_STREQ(scribed_dest_dir(c.dest), c.dir) << c.dest;
}

}  // namespace
