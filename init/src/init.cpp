// Process 1: start-up, signals, the main loop, starting entries and the reboot.
#include "init.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

volatile sig_atomic_t got_alarm;
volatile sig_atomic_t got_hup;
volatile sig_atomic_t stopped;
volatile sig_atomic_t got_reboot;
int initdebug;
int fips;
int simulate;
const char *rc_path = INIT_RC_PATH;
const char *inittab_path = INIT_INITTAB_PATH;
const init_ops *ops = &real_ops;

/* ------------------------------------------------------------ child exits
 *
 * The main loop runs with the handled signals blocked and lets them in only
 * while it waits: the SIGCHLD handler just notes the signal, and the next pass
 * reaps every exited child and hands it to child_exited.
 */

static volatile sig_atomic_t got_sigchld;

void on_sigchld(int) { got_sigchld = 1; }

void collect_exits(void) {
  if (!got_sigchld)
    return;
  got_sigchld = 0;
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == 0)
      return;
    if (pid < 0) {
      if (errno != ECHILD)
        init_warn("waitpid");
      return;
    }
    child_exited(pid, status, now_monotonic());
  }
}

/* ------------------------------------------------------------ signals */

static void on_sighup(int) { got_hup = 1; }
static void on_sigtstp(int) { stopped = 1; }
static void on_sigcont(int) { stopped = 0; }
static void on_sigterm(int) { got_reboot = REBOOT_RESTART; }
static void on_sigusr1(int) { got_reboot = REBOOT_HALT; }
static void on_sigusr2(int) { got_reboot = REBOOT_POWEROFF; }
static void on_sigalrm(int) {
  got_alarm = 1;
  alarm_armed = 0;
}

static const struct {
  int sig;
  void (*handler)(int);
} handlers[] = {
    {SIGTSTP, on_sigtstp}, {SIGCHLD, on_sigchld}, {SIGCONT, on_sigcont},
    {SIGINT, on_sigterm},  {SIGTERM, on_sigterm}, {SIGUSR1, on_sigusr1},
    {SIGUSR2, on_sigusr2}, {SIGALRM, on_sigalrm}, {SIGHUP, on_sighup},
};

static void install_handlers(void) {
  for (const auto &h : handlers) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = h.handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(h.sig, &sa, nullptr) != 0)
      init_warn("sigaction");
  }
}

static void handled_set(sigset_t *set) {
  sigemptyset(set);
  for (const auto &h : handlers)
    sigaddset(set, h.sig);
}

// Blocks the handled signals; `prev` gets the mask before, `outside` the mask to
// wait with (the one before, with the handled signals let in).
static void block_handled(sigset_t *prev, sigset_t *outside) {
  sigset_t set;
  handled_set(&set);
  if (sigprocmask(SIG_BLOCK, &set, prev) != 0)
    init_warn("sigprocmask");
  *outside = *prev;
  for (const auto &h : handlers)
    sigdelset(outside, h.sig);
}

static void block_sigchld(sigset_t *old) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &set, old) != 0)
    init_warn("sigprocmask");
}

static void restore_mask(const sigset_t *old) {
  if (sigprocmask(SIG_SETMASK, old, nullptr) != 0)
    init_warn("sigprocmask");
}

// What every child does first: nothing inherited from init's signal handling.
static void child_setup(void) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  umask(022);
}

static void wait_while_stopped(void) {
  sigset_t prev, outside;
  block_handled(&prev, &outside);
  while (stopped)
    sigsuspend(&outside);
  restore_mask(&prev);
}

/* ------------------------------------------------------------ real operations */

static inittime real_now(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
    init_err(1, "clock_gettime");
  return inittime{ts.tv_sec, ts.tv_nsec / 1000};
}

// A SIGALRM still pending (blocked) belongs to the timer being replaced: take it now
// so that its handler cannot later mark the new timer as fired; the expiry it
// stands for is still handled, through got_alarm.
static void take_stale_alarm(void) {
  sigset_t pending;
  if (sigpending(&pending) != 0 || !sigismember(&pending, SIGALRM))
    return;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGALRM);
  struct timespec zero = {0, 0};
  if (sigtimedwait(&only, nullptr, &zero) == SIGALRM)
    got_alarm = 1;
}

static void real_timer(const inittime *newv, inittime *oldv) {
  struct itimerval it, old;
  memset(&it, 0, sizeof it);
  memset(&old, 0, sizeof old);
  if (newv) {
    take_stale_alarm();
    it.it_value.tv_sec = static_cast<time_t>(newv->sec);
    it.it_value.tv_usec = static_cast<suseconds_t>(newv->usec);
    if (setitimer(ITIMER_REAL, &it, &old) != 0)
      init_err(1, "setitimer");
  } else if (getitimer(ITIMER_REAL, &old) != 0) {
    init_err(1, "getitimer");
  }
  if (oldv)
    *oldv = inittime{old.it_value.tv_sec, old.it_value.tv_usec};
}

static pid_t real_spawn(initline *e) {
  if (getpid() != 1) {
    init_warnx("not process 1: '%s' not started", e->line);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    init_warn("fork");
    return -1;
  }
  if (pid == 0) {
    child_setup();
    setsid();
    if (e->term[0] != '\0')
      setenv("TERM", e->term, 1);
    if (fips)
      setenv("TARNVALE_FIPS", "1", 1);
    const char *path = e->argv[0];
    if (path[0] == '-' && path[1] != '\0')
      path++;
    execv(path, e->argv);
    init_warn("%s", path);
    _exit(1);
  }
  return pid;
}

static void real_terminate(initline *e) {
  if (getpid() == 1 && e->pid > 1)
    kill(e->pid, SIGTERM);
}

static void real_reboot(unsigned code) {
  if (getpid() != 1)
    init_errx(1, "not process 1: reboot %x refused", code);
  sync();
  if (reboot(static_cast<int>(code)) == 0)
    abort();
  init_err(1, "reboot %x", code);
}

const init_ops real_ops = {real_now, real_timer, real_spawn, real_terminate, real_reboot};

/* ------------------------------------------------------------ start-up */

// Runs a program and waits for it; the result is its exit status, or -1.
static int run_wait(char **argv) {
  init_debug("exec %s", argv[0]);
  sigset_t old;
  block_sigchld(&old);
  pid_t pid = fork();
  if (pid < 0) {
    init_warn("fork");
    restore_mask(&old);
    return -1;
  }
  if (pid == 0) {
    child_setup();
    setsid();
    execv(argv[0], argv);
    perror(argv[0]);
    _exit(1);
  }
  int status = 0;
  pid_t w;
  for (;;) {
    w = wait(&status);
    if (w == pid)
      break;
    if (w < 0 && errno != EINTR)
      break; // ECHILD: nothing left to wait for
  }
  restore_mask(&old);
  if (w != pid)
    return -1;
  init_debug("%s pid %ld exit %x", argv[0], static_cast<long>(pid), static_cast<unsigned>(status));
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    init_warnx("%s got signal %d", argv[0], WTERMSIG(status));
  return -1;
}

static void set_console_modes(void) {
  struct termios t;
  if (tcgetattr(0, &t) != 0)
    return;
  t.c_iflag = BRKINT | ISTRIP | ICRNL | IXON | IXANY | IMAXBEL;
  t.c_oflag = OPOST | ONLCR | TAB3;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOCTL | ECHOKE | IEXTEN;
  t.c_cc[VINTR] = 0x03;
  t.c_cc[VQUIT] = 0x1C;
  t.c_cc[VERASE] = 0x7F;
  t.c_cc[VKILL] = 0x15;
  t.c_cc[VEOF] = 0x04;
  t.c_cc[VTIME] = 0;
  t.c_cc[VMIN] = 1;
  t.c_cc[VSTART] = 0x11;
  t.c_cc[VSTOP] = 0x13;
  t.c_cc[VSUSP] = 0x1A;
  t.c_cc[VWERASE] = 0x17;
  const char *erase = getenv("TTYERASE");
  if (erase && erase[0] != '\0') {
    if (erase[0] == '^' && erase[1] != '\0')
      t.c_cc[VERASE] = erase[1] == '?' ? 0x7F : static_cast<cc_t>(erase[1] & 0x1F);
    else
      t.c_cc[VERASE] = static_cast<cc_t>(erase[0]);
  }
  if (tcsetattr(0, TCSADRAIN, &t) != 0)
    init_warnx("tcsetattr");
}

static void single_user(void) {
  set_console_modes();
  init_warnx("Booting to single user mode");
  if (ioctl(0, TIOCSCTTY, 0) != 0)
    init_warn("TIOCSCTTY");
  char sh[] = INIT_SHELL_PATH;
  char dash_i[] = "-i";
  char *argv[] = {sh, dash_i, nullptr};
  run_wait(argv);
}

// Descriptors 0 to 2 that are not open get /dev/null.
static void fix_std_fds(void) {
  int null_fd = -1;
  for (int fd = 0; fd <= 2; fd++) {
    struct stat st;
    if (fstat(fd, &st) == 0 || errno != EBADF)
      continue;
    if (null_fd < 0) {
      null_fd = open(INIT_DEVNULL_PATH, O_RDWR | O_NONBLOCK);
      if (null_fd < 0) {
        init_warn("%s", INIT_DEVNULL_PATH);
        return;
      }
    }
    if (null_fd != fd && dup2(null_fd, fd) < 0)
      init_warn("dup2");
  }
}

/* ------------------------------------------------------------ main loop */

static void start_entry(void) {
  initline *e = ready;
  ready = e->next;
  e->next = nullptr;
  e->started = now_monotonic();
  init_debug("spawn %s", e->argv[0]);
  pid_t pid = ops->spawn(e);
  e->pid = pid;
  if (pid < 0) {
    e->delay = inittime{0, 0};
    schedule_respawn(e);
  } else {
    e->next = running;
    running = e;
  }
}

static void due_entries(void) {
  refresh_head();
  while (waiting && time_iszero(waiting->delay))
    append_ready(cancel_waiting(&waiting));
  rearm_alarm();
}

static void respawn_exited(void) {
  for (initline **link = &running; *link;) {
    initline *e = *link;
    if (e->pid == -1) {
      *link = e->next;
      e->next = nullptr;
      schedule_respawn(e);
    } else {
      link = &e->next;
    }
  }
}

// Every pass examines the flags with the handled signals blocked; they are let in
// only by the wait, atomically.  List changes therefore never race the handlers.
static void main_loop(void) {
  sigset_t prev, outside;
  block_handled(&prev, &outside);
  for (;;) {
    collect_exits();
    if (got_reboot)
      break;
    if (got_alarm) {
      got_alarm = 0;
      init_debug("sigalrm");
      due_entries();
    } else if (got_hup && !stopped) {
      got_hup = 0;
      init_debug("sighup");
      reload_inittab(inittab_path);
    } else if (ready && !stopped) {
      while (ready)
        start_entry();
    } else if (got_child) {
      got_child = 0;
      respawn_exited();
    } else if (simulate) {
      sigset_t inside;
      sigprocmask(SIG_SETMASK, &outside, &inside);
      sim_command();
      sigprocmask(SIG_SETMASK, &inside, nullptr);
    } else {
      sigsuspend(&outside);
    }
  }
  unsigned code = init_reboot_code(got_reboot);
  init_debug("got_reboot %x", code);
  ops->reboot(code);
  exit(1);
}

int init_main(int argc, char **argv) {
  install_handlers();
  sim_setup(&argc, &argv);
  atexit(free_lists);

  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "initdebug") == 0)
      initdebug = 1;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "single") == 0) {
      single_user();
      break;
    }
  }

  wait_while_stopped();
  fix_std_fds();

  // The start script sees init's arguments, after its own path.
  std::vector<char *> rc_argv;
  rc_argv.push_back(const_cast<char *>(rc_path));
  for (int i = 1; i < argc; i++)
    rc_argv.push_back(argv[i]);
  rc_argv.push_back(nullptr);
  int rc = run_wait(rc_argv.data());
  if (rc != 0)
    single_user();

  wait_while_stopped();
  struct stat st;
  fips = stat(INIT_FIPS_PATH, &st) == 0;

  // From the first load on, SIGCHLD and the other handled signals stay blocked
  // except while the main loop waits.
  sigset_t prev, outside;
  block_handled(&prev, &outside);
  reload_inittab(inittab_path);
  main_loop();
  return 1;
}
