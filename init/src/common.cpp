// Times and messages shared by every part of init.
#include "init.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>

// Keeps times as seconds plus microseconds and routes messages to this hook or, when it is null,
// to stderr. Sums and differences go through time_make, so time_cmp can compare field by field.
// The message functions share vmessage, and init_err and init_errx then exit.
void (*init_msg_hook)(const char *text);

inittime time_make(int64_t sec, int64_t usec) {
  sec += usec / 1000000;
  usec %= 1000000;
  // Division truncates toward zero, so a negative remainder borrows one second: (5, -300000)
  // becomes 4 s and 700000 us.
  if (usec < 0) {
    usec += 1000000;
    sec -= 1;
  }
  return inittime{sec, usec};
}

inittime time_add(inittime a, inittime b) { return time_make(a.sec + b.sec, a.usec + b.usec); }

inittime time_sub(inittime a, inittime b) { return time_make(a.sec - b.sec, a.usec - b.usec); }

int time_cmp(inittime a, inittime b) {
  if (a.sec != b.sec)
    return a.sec < b.sec ? -1 : 1;
  if (a.usec != b.usec)
    return a.usec < b.usec ? -1 : 1;
  return 0;
}

bool time_iszero(inittime t) { return t.sec == 0 && t.usec == 0; }

const char *time_str(inittime t, char *buf, size_t size) {
  if (t.usec == 0)
    snprintf(buf, size, "%" PRId64, t.sec);
  else
    snprintf(buf, size, "%" PRId64 ".%06" PRId64, t.sec, t.usec);
  return buf;
}

unsigned init_reboot_code(int which) {
  switch (which) {
  case REBOOT_RESTART:
    return INIT_RB_RESTART;
  case REBOOT_HALT:
    return INIT_RB_HALT;
  case REBOOT_POWEROFF:
    return INIT_RB_POWEROFF;
  default:
    return 0;
  }
}

static void vmessage(bool with_errno, const char *fmt, va_list ap) {
  // Later calls may change errno, so the caller's value is kept for the error text and put back on
  // return.
  int saved = errno;
  sim_stamp();
  if (init_msg_hook) {
    char text[1024];
    int n = vsnprintf(text, sizeof text, fmt, ap);
    // The error text overwrites the terminating NUL at text + n, so it is added only when the
    // message fitted; a message of 1024 or more characters is cut and goes out without it.
    if (with_errno && n >= 0 && static_cast<size_t>(n) < sizeof text)
      snprintf(text + n, sizeof text - n, ": %s", strerror(saved));
    init_msg_hook(text);
  } else {
    errno = saved;
    if (with_errno)
      vwarn(fmt, ap);
    else
      vwarnx(fmt, ap);
  }
  errno = saved;
}

void init_warn(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(true, fmt, ap);
  va_end(ap);
}

void init_warnx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(false, fmt, ap);
  va_end(ap);
}

void init_debug(const char *fmt, ...) {
  if (!initdebug)
    return;
  va_list ap;
  va_start(ap, fmt);
  vmessage(false, fmt, ap);
  va_end(ap);
}

void init_err(int status, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(true, fmt, ap);
  va_end(ap);
  exit(status);
}

void init_errx(int status, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmessage(false, fmt, ap);
  va_end(ap);
  exit(status);
}

void init_check_failed(const char *expr, const char *file, unsigned line, const char *func) {
  fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file,
          line, func, expr);
  abort();
}
