/*
 * init: process 1.
 *
 * Runs /etc/rc once (a failure drops to a single-user shell), then keeps every
 * entry of /etc/inittab running with a back-off between restarts, reloads the
 * table on SIGHUP, pauses starting on SIGTSTP until SIGCONT, and restarts,
 * halts or powers off the machine on SIGINT/SIGTERM, SIGUSR1 and SIGUSR2.
 *
 * Started as "init SIMULATE <inittab> <rc> ..." by any process other than
 * process 1, the same logic runs against a simulated clock, timer and
 * processes, driven by commands on standard input.
 *
 * Everything here is process-wide state of one single-threaded process.
 */
#ifndef INIT_INIT_H
#define INIT_INIT_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

/* Absolute paths of the appliance. */
#define INIT_RC_PATH "/etc/rc"
#define INIT_INITTAB_PATH "/etc/inittab"
#define INIT_FIPS_PATH "/etc/config/FIPS"
#define INIT_DEVNULL_PATH "/dev/null"
#define INIT_SHELL_PATH "/bin/sh"

/* The kernel's reboot command words. */
#define INIT_RB_RESTART 0x01234567u
#define INIT_RB_HALT 0xCDEF0123u
#define INIT_RB_POWEROFF 0x4321FEDCu

/* got_reboot holds one of these; init_reboot_code() maps it to the command word. */
enum { REBOOT_NONE = 0, REBOOT_RESTART = 1, REBOOT_HALT = 2, REBOOT_POWEROFF = 3 };
unsigned init_reboot_code(int which);

/* How deep .include may nest below the top file. */
#define INITTAB_MAX_DEPTH 8

/* ---------------------------------------------------------------- time */

/* Seconds and microseconds, always normalised to 0..999999 microseconds. */
struct inittime {
  int64_t sec;
  int64_t usec;
};

inittime time_make(int64_t sec, int64_t usec);
inittime time_add(inittime a, inittime b);
inittime time_sub(inittime a, inittime b);
int time_cmp(inittime a, inittime b);
bool time_iszero(inittime t);
/* "%ld" when the microseconds are 0, else "%ld.%06ld"; returns buf. */
const char *time_str(inittime t, char *buf, size_t size);
#define TIME_STR_SIZE 48

/* ---------------------------------------------------------------- entries */

#define INITLINE_MARKED 0x1u

/* One inittab entry: id, term and command words live in the text area `line`. */
struct initline {
  initline *next;
  int32_t pid;       /* running: process id; -1 once exited; 0 before the first start */
  inittime started;  /* monotonic time of the latest start */
  inittime delay;    /* waiting: time after the previous entry's due time; after an exit: the run's length */
  char *term;        /* second field, may be empty */
  uint32_t xcnt;     /* short runs in a row, at most 255 */
  uint32_t flags;    /* INITLINE_MARKED */
  uint32_t linesz;   /* bytes of `line` in use */
  int32_t argc;
  char **argv;       /* argc pointers into `line`, then a null */
  char line[];       /* "id\0term\0word\0word\0..." */
};

struct init_timing {
  inittime delaytime; /* delay before a restart */
  inittime maxdelay;  /* upper bound of the doubled delay */
  inittime testtime;  /* a run at least this long resets the short-run count */
  inittime delaynew;  /* stagger step for entries a load adds; 0 = off */
  uint32_t maxspawn;  /* short runs in a row from which the delay doubles */
};
extern init_timing timing;
extern const init_timing timing_defaults;

void free_initline(initline *e);
initline *scan_initline(const char *text, const char *file, unsigned lineno);
char *initline_scanfield(initline *e, uint32_t maxsz, const char **cursor);
char *initline_scanarg(initline *e, uint32_t maxsz, const char **cursor);
int initline_equal(const initline *a, const initline *b);
/* Reads one file; returns `list` with the file's entries added in front. */
initline *read_inittab(const char *path, char **buf, size_t *bufsz, initline *list);
initline *initline_reverse(initline *list);
void free_initlist(initline *list);

/* ---------------------------------------------------------------- process state */

extern volatile sig_atomic_t got_alarm;
extern volatile sig_atomic_t alarm_armed;
extern volatile sig_atomic_t got_hup;
extern volatile sig_atomic_t stopped;
extern volatile sig_atomic_t got_reboot; /* REBOOT_* */
extern volatile sig_atomic_t got_child;
extern int initdebug;
extern int fips;
extern int simulate;
extern const char *rc_path;
extern const char *inittab_path;

extern initline *waiting;
extern initline *ready;
extern initline *running;

/* What differs between real and simulated operation. */
struct init_ops {
  inittime (*now)(void);
  /* With newv: sets the one-shot timer (zero disarms); with oldv: the time that was left. */
  void (*timer)(const inittime *newv, inittime *oldv);
  /* Starts an entry's process; returns its pid or -1 (message printed). */
  pid_t (*spawn)(initline *e);
  /* Stops the process of a removed entry. */
  void (*terminate)(initline *e);
  /* Carries out a reboot command word; does not return. */
  void (*reboot)(unsigned code);
};
extern const init_ops *ops;
extern const init_ops real_ops;

/* ---------------------------------------------------------------- messages */

/* Program name, ": ", the message (and ": " with the error text for init_warn), on
 * standard error; in simulation after a time stamp when the clock has moved. */
void init_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void init_warnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void init_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void init_err(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void init_errx(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* When set, messages go here (text without the program name) instead of standard error. */
extern void (*init_msg_hook)(const char *text);

/* Consistency check that holds whatever the build's NDEBUG. */
[[noreturn]] void init_check_failed(const char *expr, const char *file, unsigned line, const char *func);
#define INIT_CHECK(expr) \
  ((expr) ? (void)0 : init_check_failed(#expr, __FILE__, __LINE__, __func__))

/* ---------------------------------------------------------------- scheduling */

inittime now_monotonic(void);
void set_alarm(const inittime *newv, inittime *oldv);
void rearm_alarm(void);
void refresh_head(void);
int insert_waiting(initline *e, inittime due_in);
initline *cancel_waiting(initline **link);
void append_ready(initline *e);
void child_exited(pid_t pid, int status, inittime when);
void schedule_respawn(initline *e);
void reload_inittab(const char *path);
void free_lists(void);

/* ---------------------------------------------------------------- process 1 */

int init_main(int argc, char **argv);
/* The SIGCHLD handler notes the signal; collect_exits, in the main loop with
 * SIGCHLD blocked, reaps every exited child and hands it to child_exited. */
void on_sigchld(int sig);
void collect_exits(void);

/* Simulation (sim.cpp). */
void sim_setup(int *argc, char ***argv);
void sim_stamp(void);
void sim_command(void);
extern const init_ops sim_ops;

#endif
