// Simulation mode: the supervision logic against a simulated clock, timer and
// processes, driven by commands on standard input.
#include "init.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

// Replaces the operations init runs on with ones that keep a clock and a timer in variables and
// print what would have been done. sim_setup checks the arguments and installs the table; after
// that, each call of sim_command either moves a pending delay one step on or reads and runs one
// command. Expired timers and signal commands go through raise, so init's own handlers react as
// they would to real ones, while exits are handed straight to child_exited. Output lines about
// processes and reboots are preceded by a time stamp when the clock has moved.
static inittime sim_clock = {1, 0};
// Time left until expiry, not a point in time; zero means that no timer is set.
static inittime sim_timer = {0, 0};
// The part of a delay command not yet played out; while it is not zero, no input is read.
static inittime sim_pending = {0, 0};
static inittime sim_last_stamp = {1, 0};
// Numbers handed out as process ids, starting above init's own 1.
static pid_t sim_next_pid = 2;
static char sim_inittab[128];

// Characters kept of one input line, its newline included; the buffer has one more for the
// terminating null.
#define SIM_LINE_MAX 127

void sim_setup(int *argc, char ***argv) {
  // Process 1 returns with its arguments and operations untouched.
  if (getpid() == 1)
    return;
  int ac = *argc;
  char **av = *argv;
  // The real logic belongs to process 1 only.
  if (ac >= 2 && strcmp(av[1], "SIMULATE") != 0) {
    fprintf(stderr, "%s: not process 1; to simulate: %s SIMULATE <inittab> <rc> ...\n",
            program_invocation_short_name, program_invocation_short_name);
    exit(2);
  }
  if (ac < 4) {
    fprintf(stderr, "usage: %s test <inittab> <rc> ...\n", program_invocation_short_name);
    exit(2);
  }
  inittab_path = av[2];
  rc_path = av[3];
  // Init then sees its own name followed by what stood after the rc path: "init SIMULATE tab rc x"
  // leaves argc 2 with "init" and "x".
  av[3] = av[0];
  *argv = av + 3;
  *argc = ac - 3;
  // Without buffering, output and error lines appear in the order they were written, even when
  // both go to one file.
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  simulate = 1;
  ops = &sim_ops;
}

// Prints the time passed since the last stamp, but only if the clock has moved, so events at the
// same moment share one stamp. Clock 1 and then 6 gives a stamp of 5 seconds.
void sim_stamp(void) {
  if (!simulate || time_cmp(sim_clock, sim_last_stamp) == 0)
    return;
  char b[TIME_STR_SIZE];
  printf("+%s\n", time_str(time_sub(sim_clock, sim_last_stamp), b, sizeof b));
  sim_last_stamp = sim_clock;
}

/* ------------------------------------------------------------ operations */

static inittime sim_now(void) { return sim_clock; }

// Either pointer may be null: a null newv only reads the timer, a null oldv only sets it.
static void sim_set_timer(const inittime *newv, inittime *oldv) {
  if (oldv)
    *oldv = sim_timer;
  if (newv)
    sim_timer = *newv;
}

// The names include the equals sign, so TERM= is hidden but TERMINFO= is not. TERM is left out
// here because sim_spawn prints it separately.
static bool env_hidden(const char *var) {
  static const char *const hidden[] = {"TERM=",           "LD_LIBRARY_PATH=",   "LD_PRELOAD=",
                                       "PWD=",            "GLIBCPP_FORCE_NEW=", "GLIBCXX_FORCE_NEW="};
  for (const char *h : hidden)
    if (strncmp(var, h, strlen(h)) == 0)
      return true;
  return false;
}

// Starts nothing: prints id, terminal type, environment and words on one line and hands out the
// next number.
static pid_t sim_spawn(initline *e) {
  sim_stamp();
  printf("spawn %s", e->line);
  // The entry's own terminal type wins over the one in init's environment.
  const char *term = e->term[0] != '\0' ? e->term : getenv("TERM");
  if (term)
    printf(" TERM=%s", term);
  std::vector<const char *> vars;
  for (char **v = environ; *v; v++)
    if (!env_hidden(*v))
      vars.push_back(*v);
  // Sorted, so that the output does not depend on the order of the environment.
  std::sort(vars.begin(), vars.end(), [](const char *a, const char *b) { return strcmp(a, b) < 0; });
  for (const char *v : vars)
    printf(" %s", v);
  for (int i = 0; i < e->argc; i++)
    printf(" %s", e->argv[i]);
  printf("\n");
  return sim_next_pid++;
}

// Only prints; the process does not end by this, as exits come from the exit command alone.
static void sim_terminate(initline *e) {
  sim_stamp();
  printf("kill %s\n", e->line);
}

// Does not return: every code, known or not, ends the simulation with status 0.
static void sim_reboot(unsigned code) {
  sim_stamp();
  switch (code) {
  case INIT_RB_RESTART:
    printf("reboot\n");
    break;
  case INIT_RB_POWEROFF:
    printf("poweroff\n");
    break;
  case INIT_RB_HALT:
    printf("halt\n");
    break;
  default:
    printf("reboot? %x\n", code);
    break;
  }
  exit(0);
}

// Filled by position, so the order must stay that of the fields in init_ops.
const init_ops sim_ops = {sim_now, sim_set_timer, sim_spawn, sim_terminate, sim_reboot};

/* ------------------------------------------------------------ state dump */

static bool needs_quotes(const char *w) { return strpbrk(w, " \t\r\n\"'`${}()*[]?|&#!~;\\") != nullptr; }

static void print_word(const char *w) {
  if (!needs_quotes(w)) {
    fputs(w, stdout);
    return;
  }
  putchar('\'');
  // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and opens
  // them again: it's becomes 'it'\''s'.
  for (; *w; w++) {
    if (*w == '\'')
      fputs("'\\''", stdout);
    else
      putchar(*w);
  }
  putchar('\'');
}

// `due` is the time from now until a waiting entry is due; other kinds ignore it.
static void print_initline(char kind, const initline *e, inittime due) {
  // Two buffers, because one printf below uses two formatted times at once.
  char b1[TIME_STR_SIZE], b2[TIME_STR_SIZE];
  printf("%c '%s'", kind, e->line);
  if (kind == 'R')
    printf(" pid %d", static_cast<int>(e->pid));
  if (e->term[0] != '\0')
    printf(" term '%s'", e->term);
  if (e->flags & INITLINE_MARKED)
    printf(" MARKED");
  printf(" xcnt %u", e->xcnt);
  if (kind == 'R') {
    printf(" started %s", time_str(e->started, b1, sizeof b1));
    // The age is shown only when the start is not in the future, so the difference cannot be
    // negative.
    if (time_cmp(e->started, sim_clock) <= 0)
      printf("(-%s)", time_str(time_sub(sim_clock, e->started), b2, sizeof b2));
  }
  if (kind == 'W')
    printf(" delay +%s(%s)", time_str(e->delay, b1, sizeof b1), time_str(due, b2, sizeof b2));
  printf("\n\t");
  for (int i = 0; i < e->argc; i++) {
    if (i)
      putchar(' ');
    print_word(e->argv[i]);
  }
  printf("\n");
}

static void sim_dump(void) {
  char c[TIME_STR_SIZE], t[TIME_STR_SIZE], tt[TIME_STR_SIZE], md[TIME_STR_SIZE], dt[TIME_STR_SIZE];
  printf("clock %s timer %s testtime %s maxspawn %d maxdelay %s delaytime %s\n",
         time_str(sim_clock, c, sizeof c), time_str(sim_timer, t, sizeof t),
         time_str(timing.testtime, tt, sizeof tt), static_cast<int>(timing.maxspawn),
         time_str(timing.maxdelay, md, sizeof md), time_str(timing.delaytime, dt, sizeof dt));
  refresh_head();
  inittime due = {0, 0};
  for (const initline *e = waiting; e; e = e->next) {
    // Each waiting entry stores its delay after the one before it, so the sum gives the due time:
    // delays 5, 5 and 2 are due in 5, 10 and 12.
    due = time_add(due, e->delay);
    print_initline('W', e, due);
  }
  for (const initline *e = ready; e; e = e->next)
    print_initline('S', e, inittime{0, 0});
  for (const initline *e = running; e; e = e->next)
    print_initline('R', e, inittime{0, 0});
}

/* ------------------------------------------------------------ commands */

static void sim_help(void) {
  printf("[delay] <n>\t\t\t- advance clock\n");
  printf("exit <id> [<ec> | sig <signo>]\t- process exited\n");
  printf("sig <n>\t\t\t\t- signal arrived\n");
  printf("tstp|cont|int|hup\t\t- signal arrived\n");
  printf(".\t\t\t\t- (debug)\n");
}

// Only notes the delay; later sim_command calls carry it out.
static void sim_delay(const char *arg) {
  if (!arg)
    init_errx(1, "delay: missing arg");
  double v = strtod(arg, nullptr);
  // Written as a negation so that NaN is refused too, along with zero, negative values and text
  // that is no number.
  if (!(v > 0))
    init_errx(1, "strtod '%s'", arg);
  double us = v * 1000000.0;
  // Capped before the cast, since converting a double that does not fit is undefined: 1.5 gives
  // 1500000 microseconds, 3000 gives 2147483647.
  int64_t whole = us >= 2147483647.0 ? 2147483647 : static_cast<int64_t>(us);
  sim_pending = time_make(0, whole);
}

// One step of the pending delay: up to the timer's expiry at the most.
static void sim_advance(void) {
  bool armed = !time_iszero(sim_timer);
  inittime step;
  // With 10 seconds pending and 3 on the timer, the step is 3 and 7 stay pending, so init can
  // handle the alarm and set a new timer before the rest passes.
  if (armed && time_cmp(sim_timer, sim_pending) < 0) {
    step = sim_timer;
    sim_pending = time_sub(sim_pending, step);
  } else {
    step = sim_pending;
    sim_pending = inittime{0, 0};
  }
  sim_clock = time_add(sim_clock, step);
  if (armed) {
    if (time_cmp(sim_timer, step) <= 0) {
      // Cleared before the signal, so that a timer set in response is not wiped out.
      sim_timer = inittime{0, 0};
      raise(SIGALRM);
    } else {
      sim_timer = time_sub(sim_timer, step);
    }
  }
}

// Accepts a whole decimal number within the range of int, so callers can cast it without loss;
// "12x" and an empty string fail.
static bool parse_int(const char *s, long *out) {
  if (!s || *s == '\0')
    return false;
  char *end;
  // strtol sets errno on overflow but does not clear it on success.
  errno = 0;
  long v = strtol(s, &end, 10);
  if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
    return false;
  *out = v;
  return true;
}

// Builds a status in the layout wait uses: a signal number in the low seven bits, or an exit code
// in the next byte up. "exit a 3" gives 0x0300, "exit a sig 9" gives 9.
static void sim_exit(char **save) {
  const char *id = strtok_r(nullptr, " \t\r\n", save);
  if (!id)
    init_errx(1, "exit: missing id");
  int status = 0;
  const char *arg = strtok_r(nullptr, " \t\r\n", save);
  long v;
  if (arg && strcmp(arg, "sig") == 0) {
    const char *signo = strtok_r(nullptr, " \t\r\n", save);
    if (!signo)
      init_errx(1, "exit: sig needs a number");
    if (!parse_int(signo, &v) || v < 1 || v > 127)
      init_errx(1, "bad sig '%s'", signo);
    status = static_cast<int>(v);
  } else if (arg) {
    if (!parse_int(arg, &v))
      init_errx(1, "bad exit code '%s'", arg);
    status = static_cast<int>((v & 0xFF) << 8);
  }
  for (initline *e = running; e; e = e->next) {
    // An entry whose process has already exited can still be on the running list with pid -1, and
    // is passed over.
    if (e->pid != -1 && strcmp(e->line, id) == 0) {
      child_exited(e->pid, status, sim_clock);
      return;
    }
  }
  init_errx(1, "'%s' not running", id);
}

static void sim_signal(const char *arg) {
  long v;
  if (!arg)
    init_errx(1, "sig: missing arg");
  if (!parse_int(arg, &v) || raise(static_cast<int>(v)) != 0)
    init_errx(1, "bad sig '%s'", arg);
}

static void sim_hup(const char *path) {
  if (path) {
    // The argument lies in sim_command's local line, which is gone after the return, while
    // inittab_path is used later. A line holds 127 characters including "hup ", so the path fits.
    snprintf(sim_inittab, sizeof sim_inittab, "%s", path);
    inittab_path = sim_inittab;
  }
  raise(SIGHUP);
}

void sim_command(void) {
  // One step per call gives init's main loop its turn between steps.
  if (!time_iszero(sim_pending)) {
    sim_advance();
    return;
  }
  char line[SIM_LINE_MAX + 1];
  if (!fgets(line, sizeof line, stdin)) {
    // The end of input shows any time not yet stamped and ends the run successfully.
    sim_stamp();
    exit(0);
  }
  // A longer line is cut: its rest is not taken as a command of its own.
  if (!strchr(line, '\n')) {
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
  }
  char *save = nullptr;
  char *cmd = strtok_r(line, " \t\r\n", &save);
  if (!cmd || cmd[0] == '#')
    return;
  static const struct {
    const char *name;
    int sig;
  } signals[] = {{"tstp", SIGTSTP}, {"cont", SIGCONT}, {"int", SIGINT},
                 {"term", SIGTERM}, {"usr1", SIGUSR1}, {"usr2", SIGUSR2}};
  for (const auto &s : signals) {
    if (strcmp(cmd, s.name) == 0) {
      raise(s.sig);
      return;
    }
  }
  if (strcmp(cmd, "delay") == 0) {
    sim_delay(strtok_r(nullptr, " \t\r\n", &save));
  } else if (cmd[0] >= '0' && cmd[0] <= '9') {
    // A bare number is a delay: "5" does the same as "delay 5".
    sim_delay(cmd);
  } else if (strcmp(cmd, "exit") == 0) {
    sim_exit(&save);
  } else if (strcmp(cmd, "sig") == 0) {
    sim_signal(strtok_r(nullptr, " \t\r\n", &save));
  } else if (strcmp(cmd, "hup") == 0) {
    sim_hup(strtok_r(nullptr, " \t\r\n", &save));
  } else if (strcmp(cmd, "echo") == 0) {
    // What strtok_r has not yet consumed is the rest of the line, so blanks between the words are
    // kept.
    char *rest = save ? save : const_cast<char *>("");
    rest += strspn(rest, " \t");
    rest[strcspn(rest, "\r\n")] = '\0';
    printf("%s\n", rest);
  } else if (strcmp(cmd, ".") == 0) {
    sim_dump();
  } else if (strcmp(cmd, "?") == 0) {
    sim_help();
  } else {
    init_errx(1, "unknown simulation command: '%s'", cmd);
  }
}
