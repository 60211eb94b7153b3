/*
 * Checks the logging library from two sides: turning names into numeric levels, and deciding which
 * messages reach standard output. The name tests call the lookups directly and need no setup. The
 * output tests swap descriptor 1 for a pipe, set up a category, log, then restore the descriptor
 * and read back what was written. Because the category and descriptor 1 are shared by the whole
 * process, each output test undoes both when it ends.
 */
#include "portlib/log.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// One name with the result expected from both lookups; -1 means that table does not know it. Zero
// cannot mark a miss, since kern and emergency both map to it.
struct NameCase {
    const char *name;
    int facility;
    int priority;
};

TEST(SyslogNames, Lookup)
{
    // Facility values are the syslog facility number times eight: local3 is 19, giving 152. Case
    // is ignored, but short forms such as warn and crit are refused.
    const NameCase cases[] = {
        {"local3", 152, -1}, {"LOCAL3", 152, -1}, {"Local7", 184, -1}, {"kern", 0, -1},
        {"authpriv", 80, -1}, {"daemon", 24, -1}, {"", -1, -1},        {"local8", -1, -1},
        {"warning", -1, 4},  {"WARNING", -1, 4},  {"emergency", -1, 0}, {"critical", -1, 2},
        {"crit", -1, -1},    {"warn", -1, -1},    {"emerg", -1, -1},    {"info", -1, 6},
        {"debug", -1, 7},    {"alert", -1, 1},    {"notice", -1, 5},    {"error", -1, 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(syslog_facility_from_name(c.name), c.facility) << c.name;
        EXPECT_EQ(syslog_priority_from_name(c.name), c.priority) << c.name;
    }
}

TEST(SyslogNames, TablesAreClosedAndOrdered)
{
    size_t n = 0;
    // The tables carry no length; a null name ends them, and the counts below leave that entry
    // out.
    while (syslog_facility_names[n].name != nullptr)
        n++;
    EXPECT_EQ(n, 20u);
    EXPECT_STREQ(syslog_facility_names[0].name, "auth");
    EXPECT_STREQ(syslog_facility_names[19].name, "local7");
    n = 0;
    while (syslog_priority_names[n].name != nullptr)
        n++;
    EXPECT_EQ(n, 8u);
    EXPECT_STREQ(syslog_priority_names[0].name, "alert");
    EXPECT_STREQ(syslog_priority_names[7].name, "warning");
}

TEST(LogPriorityNames, Lookup)
{
    // These levels use their own scale, separate from syslog's, where a larger number means more
    // detail. Here warning is unknown, although the syslog lookup accepts it.
    EXPECT_EQ(log_priority_from_name("info"), 600);
    EXPECT_EQ(log_priority_from_name("TRACE"), 800);
    EXPECT_EQ(log_priority_from_name("fatal"), 0);
    EXPECT_EQ(log_priority_from_name("warning"), -1);
    EXPECT_EQ(log_priority_from_name(""), -1);
}

// Captures what the category writes to standard output.
class LogToStdout : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pushes out text buffered earlier, which would otherwise end up in the pipe and be taken
        // for log output.
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        ASSERT_EQ(pipe(pipe_), 0);
        dup2(pipe_[1], STDOUT_FILENO);
        // Leaves descriptor 1 as the only write end, so that replacing it later gives the reader
        // an end of file.
        close(pipe_[1]);
    }
    void TearDown() override
    {
        log_teardown();
        // Repeats what captured() does, for a test that stopped before calling it.
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(pipe_[0]);
    }
    std::string captured()
    {
        fflush(stdout);
        // Closes the last write end; without this the read loop below would block forever. Later
        // output goes to the real stdout, so call this once, after all logging.
        dup2(saved_, STDOUT_FILENO);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe_[0], buf, sizeof buf)) > 0)
            out.append(buf, size_t(n));
        return out;
    }
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
};


TEST_F(LogToStdout, PriorityFilterAndErrno)
{
    ASSERT_EQ(log_setup("logtest", LOG_P_INFO, LOG_SETUP_STDOUT), 0);
    errno = EPIPE;
    log_message(LOG_P_INFO, "kept %d", 1);
    // Callers may log between a failed call and their look at errno, so it must survive both a
    // written and a filtered message.
    EXPECT_EQ(errno, EPIPE);
    errno = ENOENT;
    log_message(LOG_P_DEBUG, "dropped %s", "debug");
    EXPECT_EQ(errno, ENOENT);
    log_message(LOG_P_ERROR, "error %s", "line");
    std::string out = captured();
    EXPECT_NE(out.find("kept 1"), std::string::npos) << out;
    EXPECT_NE(out.find("error line"), std::string::npos) << out;
    EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
}

TEST_F(LogToStdout, PriorityChangeTakesEffect)
{
    ASSERT_EQ(log_setup("logtest2", LOG_P_WARN, LOG_SETUP_STDOUT), 0);
    log_message(LOG_P_INFO, "before");
    // The new threshold applies to the category already set up, and the message dropped earlier is
    // not brought back.
    log_set_priority(LOG_P_TRACE);
    log_message(LOG_P_TRACE, "%s:%d after", "fn", 42);
    std::string out = captured();
    EXPECT_EQ(out.find("before"), std::string::npos) << out;
    EXPECT_NE(out.find("fn:42 after"), std::string::npos) << out;
}

TEST(LogWithoutCategory, IsSafeNoOp)
{
    // Removes any category an earlier test left, so the result does not depend on test order.
    log_teardown();
    errno = EAGAIN;
    log_message(LOG_P_FATAL, "nobody hears %s", "this");
    EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
