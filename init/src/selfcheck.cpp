// Consistency checks of the list and scanner code, run before main() at every start.
// A failed case prints the assertion message and aborts; a passing run leaves no trace.
#include "init.h"

#include <cstdlib>
#include <cstring>

// Exercises the list and scanner functions from constructors, which run in ascending priority
// before main, so nothing that main sets up is available to them. Each check frees the entries it
// allocates. The one for the waiting list works on the real global list, which it must find and
// leave empty; it sets no timer and tests only the arithmetic on delays.
#define SELFCHECK(prio) __attribute__((constructor(prio)))

// Builds a zeroed entry whose term points at the id's terminator and so is empty. linesz stays 0,
// so a scanner given this entry writes from the start of the area. The id and its terminator must
// fit in that area.
static initline *check_entry(const char *id, size_t area) {
  initline *e = static_cast<initline *>(calloc(1, sizeof(initline) + area));
  INIT_CHECK(e != nullptr);
  if (id)
    strcpy(e->line, id);
  e->term = e->line + strlen(e->line);
  return e;
}

SELFCHECK(101) void _unittest_waiting_1(void) {
  const inittime zero = {0, 0}, t1 = {1, 0}, t2 = {2, 0};
  initline *a = check_entry("a", 8), *b = check_entry("b", 8);
  INIT_CHECK(waiting == nullptr);

  INIT_CHECK(insert_waiting(a, t1) == 1);
  INIT_CHECK(waiting == a && a->next == nullptr);
  INIT_CHECK(cancel_waiting(&waiting) == a);
  INIT_CHECK(waiting == nullptr);

  insert_waiting(a, t1);
  insert_waiting(b, t2);
  INIT_CHECK(waiting == a && time_cmp(a->delay, t1) == 0);
  // Stands for the head's time having run out. Otherwise cancelling a would give its 1 s back to
  // b, which would then hold 2 s instead of 1.
  waiting->delay = zero;
  INIT_CHECK(cancel_waiting(&waiting) == a);
  INIT_CHECK(waiting == b && time_cmp(b->delay, t1) == 0);
  waiting->delay = zero;
  INIT_CHECK(cancel_waiting(&waiting) == b);
  INIT_CHECK(waiting == nullptr);

  insert_waiting(a, t2);
  // b goes in front and cuts a's delay from 2 to 1; cancelling b with its delay intact must bring
  // back the 2.
  INIT_CHECK(insert_waiting(b, t1) == 1);
  INIT_CHECK(cancel_waiting(&waiting) == b);
  INIT_CHECK(waiting == a && time_cmp(a->delay, t2) == 0);
  waiting->delay = zero;
  INIT_CHECK(cancel_waiting(&waiting) == a);
  INIT_CHECK(waiting == nullptr);

  free_initline(a);
  free_initline(b);
}

SELFCHECK(102) void _unittest_reverse(void) {
  initline *e[3];
  for (auto &x : e)
    x = check_entry(nullptr, 8);
  for (int n = 2; n <= 3; n++) {
    // Relinked for each length, because the previous reversal overwrote the next pointers.
    for (int i = 0; i < n; i++)
      e[i]->next = i + 1 < n ? e[i + 1] : nullptr;
    initline *r = initline_reverse(e[0]);
    for (int i = n - 1; i >= 0; i--) {
      INIT_CHECK(r == e[i]);
      r = r->next;
    }
    INIT_CHECK(r == nullptr);
  }
  for (auto &x : e)
    free_initline(x);
}

SELFCHECK(103) void _unittest_initline_scanfieldarg(void) {
  static const struct {
    const char *text;
    const char *fields[2]; // a null second field: no second ':'
    const char *words[3];
  } cases[] = {
      {"this:is:word", {"this", "is"}, {"word"}},
      {"::two words", {"", ""}, {"two", "words"}},
      {":foo: two  words ", {"", "foo"}, {"two", "words"}},
      {":", {"", nullptr}, {}},
      {": :", {"", " "}, {}},
      {"::  ", {"", ""}, {}},
  };
  const uint32_t area = 1024;
  for (const auto &c : cases) {
    initline *e = check_entry(nullptr, area);
    const char *cur = c.text;
    char *f = initline_scanfield(e, area, &cur);
    INIT_CHECK(f != nullptr && strcmp(f, c.fields[0]) == 0);
    f = initline_scanfield(e, area, &cur);
    if (!c.fields[1]) {
      INIT_CHECK(f == nullptr);
    } else {
      INIT_CHECK(f != nullptr && strcmp(f, c.fields[1]) == 0);
      for (const char *want : c.words) {
        char *w = initline_scanarg(e, area, &cur);
        if (!want) {
          INIT_CHECK(w == nullptr);
          break;
        }
        INIT_CHECK(w != nullptr && strcmp(w, want) == 0);
      }
      // Asking again after the last word must still give null: the cursor stays at the end of the
      // text.
      INIT_CHECK(initline_scanarg(e, area, &cur) == nullptr);
    }
    free_initline(e);
  }
}

SELFCHECK(104) void _unittest_scan_initline1(void) {
  static const struct {
    const char *text;
    const char *id, *term;
    int argc;
    const char *words[3];
  } cases[] = {
      {"id:term:cmd1 cmd2", "id", "term", 2, {"cmd1", "cmd2"}},
      {"id::cmd1  'foo bar' ", "id", "", 2, {"cmd1", "foo bar"}},
      {"::'x \\' \\'x z\\ y", "", "", 3, {"x \\", "'x", "z y"}},
  };
  for (const auto &c : cases) {
    initline *e = scan_initline(c.text, "selfcheck", 1);
    INIT_CHECK(e != nullptr);
    INIT_CHECK(strcmp(e->line, c.id) == 0 && strcmp(e->term, c.term) == 0);
    INIT_CHECK(e->argc == c.argc && e->argv[e->argc] == nullptr);
    for (int i = 0; i < c.argc; i++)
      INIT_CHECK(strcmp(e->argv[i], c.words[i]) == 0);
    free_initline(e);
  }
}

SELFCHECK(105) void _unittest_initline_equal(void) {
  // The second text differs from the base only in blanks and must count as equal; each unequal one
  // changes a single part: a word, the term or the id.
  static const struct {
    const char *other;
    int equal;
  } cases[] = {
      {"a:b:c d", 1}, {"a:b: c  d ", 1}, {"a:b:c x", 0}, {"a::c d", 0}, {"x:b:c d", 0},
  };
  initline *base = scan_initline("a:b:c d", "selfcheck", 1);
  INIT_CHECK(base != nullptr);
  for (const auto &c : cases) {
    initline *o = scan_initline(c.other, "selfcheck", 1);
    INIT_CHECK(o != nullptr);
    INIT_CHECK(initline_equal(base, o) == c.equal && initline_equal(o, base) == c.equal);
    free_initline(o);
  }
  free_initline(base);
}
