// Reload against processes in every state, with operations that only record.
#include "init.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives init's ready, waiting and running lists directly and checks where entries end up. For the
// Reload tests the operations are replaced by recorders: the clock stands still, the timer is a
// variable the tests move by hand, and each termination is noted by id. A test loads an inittab
// text, starts or reschedules entries, loads a changed text and looks at lists, timer and recorded
// terminations. The last test instead forks real children and checks that all their exits are
// collected.
inittime clock_now = {100, 0};
inittime timer_left = {0, 0};
std::vector<std::string> terminated;

inittime rec_now(void) { return clock_now; }
void rec_timer(const inittime *newv, inittime *oldv) {
  if (oldv)
    *oldv = timer_left;
  if (newv)
    timer_left = *newv;
}
// A new number for each start, so that child_exited can tell the entries apart.
pid_t next_pid = 1000;
pid_t rec_spawn(initline *) { return next_pid++; }
void rec_terminate(initline *e) { terminated.push_back(e->line); }
// No test here should lead to a reboot; one that did would stop the test program at once.
void rec_reboot(unsigned) { abort(); }
const init_ops recording = {rec_now, rec_timer, rec_spawn, rec_terminate, rec_reboot};

class Reload : public ::testing::Test {
protected:
  void SetUp() override {
    ops = &recording;
    timing = timing_defaults;
    terminated.clear();
    char tmpl[] = "/tmp/init-reload.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Lists, operations, timer and flags are globals of init, so whatever is left here would be
    // seen by the next test.
    free_lists();
    ops = &real_ops;
    timer_left = inittime{0, 0};
    alarm_armed = 0;
    got_child = 0;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  void load(const std::string &text) {
    std::string path = dir + "/inittab";
    // The stream closes at the end of the statement, before the reload opens the file.
    std::ofstream(path) << text;
    reload_inittab(path.c_str());
  }
  // What the main loop does with the ready list, without its signal handling.
  void start_ready() {
    while (ready) {
      initline *e = ready;
      // Move ready on first, because e->next is about to be linked into the running list.
      ready = e->next;
      e->started = clock_now;
      e->pid = ops->spawn(e);
      e->next = running;
      running = e;
    }
  }
  // The entry started last heads the running list, so tests look entries up by id and not by
  // position.
  initline *find(initline *list, const char *id) {
    for (; list; list = list->next)
      if (std::string(list->line) == id)
        return list;
    return nullptr;
  }
  std::string dir;
};

TEST_F(Reload, ExitedRemovedEntryGetsNoSignal) {
  load("live::/bin/live\ngone::/bin/gone\nkeep::/bin/keep\n");
  start_ready();
  initline *gone = find(running, "gone");
  ASSERT_NE(gone, nullptr);
  pid_t gone_pid = gone->pid;
  child_exited(gone_pid, 0, clock_now);
  // The exit clears the pid but leaves the entry on the running list, the state in which the
  // reload below meets it.
  EXPECT_EQ(gone->pid, -1);

  load("keep::/bin/keep\n");
  // Two entries were removed, but only the one with a live process is terminated.
  EXPECT_EQ(terminated, std::vector<std::string>{"live"});
  ASSERT_NE(running, nullptr);
  EXPECT_STREQ(running->line, "keep");
  EXPECT_EQ(running->next, nullptr);
}

TEST_F(Reload, RemovedProcessIsNotFollowedAfterItsSignal) {
  load("stubborn::/bin/stubborn\n");
  start_ready();
  pid_t pid = running->pid;
  load("");
  EXPECT_EQ(terminated, std::vector<std::string>{"stubborn"});
  EXPECT_EQ(running, nullptr);
  // Its exit, whenever it comes, belongs to no entry any more.
  got_child = 0;
  child_exited(pid, 0, clock_now);
  EXPECT_EQ(got_child, 0);
  load("");
  // The second reload must not signal the same process again.
  EXPECT_EQ(terminated.size(), 1u);
}

TEST_F(Reload, WaitingEntryRemovedPassesItsDelayOn) {
  load("a::/bin/a\nb::/bin/b\nc::/bin/c\n");
  start_ready();
  // Exited and rescheduled: a due in 5 s, b in 10 s, c in 12 s.
  initline *a = find(running, "a"), *b = find(running, "b"), *c = find(running, "c");
  running = nullptr;
  // The times given count from now, but the list stores differences: 5, then 5 for b and 2 for c.
  insert_waiting(a, inittime{5, 0});
  insert_waiting(b, inittime{10, 0});
  insert_waiting(c, inittime{12, 0});
  alarm_armed = 1;
  timer_left = inittime{3, 0}; // 2 s have passed since the timer was set

  load("a::/bin/a\nc::/bin/c\n");
  ASSERT_EQ(waiting, a);
  // The head's delay is brought down from 5 to the 3 seconds left on the timer.
  EXPECT_EQ(time_cmp(a->delay, inittime{3, 0}), 0);
  ASSERT_EQ(a->next, c);
  // Removing b adds its 5 to c's 2, making 7. With the 3 before it c is due in 10 seconds, and 2
  // have already passed.
  EXPECT_EQ(time_cmp(c->delay, inittime{7, 0}), 0); // still due 12 s after the start
  EXPECT_EQ(c->next, nullptr);
  EXPECT_EQ(time_cmp(timer_left, inittime{3, 0}), 0);
  EXPECT_TRUE(terminated.empty());
}

TEST_F(Reload, DelaynewStaggersAfterExistingWaiters) {
  load(".delaynew 4\nold::/bin/old\n");
  EXPECT_EQ(ready, nullptr);
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(time_cmp(waiting->delay, inittime{4, 0}), 0);
  EXPECT_EQ(time_cmp(timer_left, inittime{4, 0}), 0);
  // Three of the four seconds have passed when the second file is loaded.
  timer_left = inittime{1, 0};
  load(".delaynew 4\nold::/bin/old\nn1::/bin/n1\nn2::/bin/n2\n");
  std::vector<std::string> order;
  std::vector<int64_t> due;
  int64_t sum = 0;
  for (initline *e = waiting; e; e = e->next) {
    sum += e->delay.sec;
    order.push_back(e->line);
    due.push_back(sum);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"old", "n1", "n2"}));
  // New entries are spaced from the moment of the reload, not from the last waiter: old is due in
  // 1, n1 in 4 and n2 in 8, stored as 1, 3 and 4.
  EXPECT_EQ(due, (std::vector<int64_t>{1, 4, 8}));
}

} // namespace

namespace {

// Many children exit before init looks (one SIGCHLD for them all): every exit
// reaches its entry.
TEST(ChildExits, NoneLostWhenManyExitAtOnce) {
  const int n = 150;
  std::vector<initline *> entries;
  for (int i = 0; i < n; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves by _exit, so it does not run the exit handlers or flush the buffers copied
    // from the test program.
    if (pid == 0)
      _exit(i & 0x7F);
    // All entries share one id, so only the pid links an exit to its entry.
    initline *e = scan_initline("c::/bin/c", "t", 1);
    ASSERT_NE(e, nullptr);
    e->pid = pid;
    e->started = now_monotonic();
    e->next = running;
    running = e;
    entries.push_back(e);
  }
  // Wait until every child is a zombie, without reaping it.
  for (initline *e : entries) {
    siginfo_t si;
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(e->pid), &si, WEXITED | WNOWAIT), 0);
  }
  got_child = 0;
  // Called once by hand for all 150 children, so one pass of collect_exits has to find every one
  // of them.
  on_sigchld(SIGCHLD);
  collect_exits();
  EXPECT_EQ(got_child, 1);
  int left = 0;
  // Counts the entries whose exit was not recorded; those that were have pid -1.
  for (initline *e : entries)
    left += e->pid != -1;
  EXPECT_EQ(left, 0);
  for (initline *e : entries)
    EXPECT_GE(e->delay.sec, 0);
  // Frees the entries that the vector still points to, so it must come after the checks.
  free_lists();
  got_child = 0;
}

} // namespace
