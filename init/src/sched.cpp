// The waiting, ready and running lists, the back-off rule and the reload.
#include "init.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>

// Keeps entries on three singly linked lists and works out when each is due to start again. The
// waiting list is a chain of differences: only its head counts down, on the one-shot timer, and
// the others hold the time after their predecessor. Code that changes it while the timer may run
// therefore calls refresh_head first and rearm_alarm last. An exit is merely noted on the running
// list; schedule_respawn later puts the entry on the waiting list.
initline *waiting;
initline *ready;
initline *running;

volatile sig_atomic_t alarm_armed;
volatile sig_atomic_t got_child;

inittime now_monotonic(void) { return ops->now(); }

void set_alarm(const inittime *newv, inittime *oldv) {
  if (newv) {
    init_debug("tvalarm %" PRId64 ".%06" PRId64, newv->sec, newv->usec);
    ops->timer(newv, oldv);
    // A head that is already due has delay 0, which disarms the timer; refresh_head then reads the
    // cleared flag as due now.
    alarm_armed = !time_iszero(*newv);
  } else {
    ops->timer(nullptr, oldv);
  }
}

void rearm_alarm(void) {
  if (waiting) {
    set_alarm(&waiting->delay, nullptr);
  } else if (alarm_armed) {
    inittime zero = {0, 0};
    set_alarm(&zero, nullptr);
  }
}

// Makes the head's delay the time left from now; a fired timer leaves it due.
void refresh_head(void) {
  if (!waiting)
    return;
  if (alarm_armed) {
    inittime left = {0, 0};
    set_alarm(nullptr, &left);
    waiting->delay = left;
  } else {
    waiting->delay = inittime{0, 0};
  }
}

// Subtracts each delay it passes, then splits the gap it lands in. With delays 5 and 3, an entry
// due in 6 is stored as 1 and the 3 behind it shrinks to 2. Equal due times keep insertion order.
// Returns 1 when the entry became the head.
int insert_waiting(initline *e, inittime due_in) {
  init_debug("insert_waiting +%" PRId64 ".%06" PRId64 " '%s'", due_in.sec, due_in.usec, e->line);
  initline **link = &waiting;
  while (*link && time_cmp(due_in, (*link)->delay) >= 0) {
    due_in = time_sub(due_in, (*link)->delay);
    link = &(*link)->next;
  }
  if (*link)
    (*link)->delay = time_sub((*link)->delay, due_in);
  e->delay = due_in;
  e->next = *link;
  *link = e;
  return link == &waiting;
}

// Hands the removed delay to the successor so that later entries keep their due times; the link
// then refers to that successor.
initline *cancel_waiting(initline **link) {
  initline *e = *link;
  *link = e->next;
  if (e->next)
    e->next->delay = time_add(e->next->delay, e->delay);
  e->next = nullptr;
  return e;
}

void append_ready(initline *e) {
  initline **link = &ready;
  while (*link)
    link = &(*link)->next;
  e->next = nullptr;
  *link = e;
}

void child_exited(pid_t pid, int status, inittime when) {
  init_debug("child %ld exit status %x", static_cast<long>(pid), static_cast<unsigned>(status));
  for (initline *e = running; e; e = e->next) {
    if (e->pid == pid) {
      e->delay = time_sub(when, e->started);
      e->pid = -1;
      got_child = 1;
      return;
    }
  }
}

// Expects an entry that is on no list, its delay holding the length of the run. With the default
// timing the first four short runs in a row are each followed by 5 s, the fifth by 10 s, the sixth
// by 20 s; the eleventh would reach 640 s and is held at 595 s.
void schedule_respawn(initline *e) {
  init_debug("%s ran for %" PRId64 ".%06" PRId64, e->line, e->delay.sec, e->delay.usec);
  if (time_cmp(e->delay, timing.testtime) >= 0)
    e->xcnt = 0;
  else if (e->xcnt < 255)
    e->xcnt++;
  if (e->xcnt >= timing.maxspawn)
    init_warnx("%s respawning too fast", e->argv[0]);
  inittime delay = timing.delaytime;
  unsigned k = (timing.maxspawn - 1) & 0xFF;
  while (k < e->xcnt) {
    delay = time_add(delay, delay);
    k = (k + 1) & 0xFF;
    if (time_cmp(delay, timing.maxdelay) > 0) {
      delay = timing.maxdelay;
      break;
    }
  }
  refresh_head();
  insert_waiting(e, delay);
  rearm_alarm();
}

// Removes from `fresh` every entry equal to one of `old`, and clears the mark of the
// first equal old entry: that one goes on unchanged.
static initline *drop_unchanged(initline *fresh, initline *old) {
  initline **link = &fresh;
  while (*link) {
    initline *n = *link;
    initline *match = nullptr;
    for (initline *o = old; o; o = o->next) {
      if (initline_equal(n, o)) {
        match = o;
        break;
      }
    }
    if (match) {
      match->flags &= ~INITLINE_MARKED;
      *link = n->next;
      free_initline(n);
    } else {
      link = &n->next;
    }
  }
  return fresh;
}

static void mark_all(initline *list) {
  for (; list; list = list->next)
    list->flags |= INITLINE_MARKED;
}

void reload_inittab(const char *path) {
  char *buf = nullptr;
  size_t bufsz = 0;
  initline *fresh = read_inittab(path, &buf, &bufsz, nullptr);
  free(buf);

  mark_all(running);
  mark_all(waiting);
  mark_all(ready);
  fresh = drop_unchanged(fresh, running);
  fresh = drop_unchanged(fresh, waiting);
  fresh = drop_unchanged(fresh, ready);

  for (initline **link = &ready; *link;) {
    initline *e = *link;
    if (e->flags & INITLINE_MARKED) {
      *link = e->next;
      free_initline(e);
    } else {
      link = &e->next;
    }
  }

  // Removed entries are forgotten at once: a later exit of their process is not followed.
  for (initline **link = &running; *link;) {
    initline *e = *link;
    if (e->flags & INITLINE_MARKED) {
      init_debug("kill '%s' %ld", e->line, static_cast<long>(e->pid));
      // A pid of -1 means the process has already exited, and kill() would take -1 as every
      // process it may signal.
      if (e->pid > 1)
        ops->terminate(e);
      *link = e->next;
      free_initline(e);
    } else {
      link = &e->next;
    }
  }

  // Must come before any cancelling, which adds the head's delay to the next entry: with 4 of 10 s
  // left and a next delay of 3, the result has to be 7, not 13.
  refresh_head();
  for (initline **link = &waiting; *link;) {
    if ((*link)->flags & INITLINE_MARKED)
      free_initline(cancel_waiting(link));
    else
      link = &(*link)->next;
  }

  fresh = initline_reverse(fresh);
  if (time_iszero(timing.delaynew)) {
    while (fresh) {
      initline *e = fresh;
      fresh = e->next;
      append_ready(e);
    }
  } else {
    // Due times count from now and add up in file order: with a step of 2 s, three new entries
    // fall due after 2, 4 and 6 s.
    inittime due = {0, 0};
    while (fresh) {
      initline *e = fresh;
      fresh = e->next;
      due = time_add(due, timing.delaynew);
      insert_waiting(e, due);
    }
  }

  rearm_alarm();
  if (initdebug && ready && stopped)
    init_debug("ready but stopped");
}

void free_lists(void) {
  free_initlist(waiting);
  waiting = nullptr;
  free_initlist(ready);
  ready = nullptr;
  free_initlist(running);
  running = nullptr;
}
