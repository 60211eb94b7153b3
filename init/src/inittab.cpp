// The inittab reader: entry lines, directives, environment lines and includes.
#include "init.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the inittab text into a list of entries, the latest read in front, and applies the
// settings it meets on the way. Lines are read into one buffer shared with nested includes and
// told apart by their first character or first separator: a directive changes the timing or reads
// another file, an assignment goes into this process's environment, and an entry is cut by the
// scanners into a single block. Settings and assignments act at once, before the list is handed
// back.
const init_timing timing_defaults = {{5, 0}, {595, 0}, {90, 0}, {0, 0}, 5};
init_timing timing = timing_defaults;

void free_initline(initline *e) {
  if (!e)
    return;
  free(e->argv);
  free(e);
}

void free_initlist(initline *list) {
  while (list) {
    initline *next = list->next;
    free_initline(list);
    list = next;
  }
}

initline *initline_reverse(initline *list) {
  initline *out = nullptr;
  while (list) {
    initline *next = list->next;
    list->next = out;
    out = list;
    list = next;
  }
  return out;
}

// The text area is sized from the line, so running past it means the scanner is broken.
static void put_char(initline *e, uint32_t maxsz, char c) {
  INIT_CHECK(e->linesz < maxsz);
  e->line[e->linesz++] = c;
}

// Copies the text up to the next colon, blanks included, and moves the cursor past it. Without a
// colon it returns null and leaves cursor and text area untouched.
char *initline_scanfield(initline *e, uint32_t maxsz, const char **cursor) {
  const char *p = *cursor;
  const char *colon = strchr(p, ':');
  if (!colon)
    return nullptr;
  char *field = e->line + e->linesz;
  for (; p < colon; p++)
    put_char(e, maxsz, *p);
  put_char(e, maxsz, '\0');
  *cursor = colon + 1;
  return field;
}

// Blanks split words only outside single quotes. Quotes are dropped and may open or close inside a
// word, so a'b c'd is the one word "ab cd". Outside quotes a backslash takes the next character
// literally; inside them it is an ordinary character. An unclosed quote runs to the end of the
// line.
char *initline_scanarg(initline *e, uint32_t maxsz, const char **cursor) {
  const char *p = *cursor;
  while (*p == ' ' || *p == '\t')
    p++;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char *word = e->line + e->linesz;
  bool quoted = false;
  for (; *p; p++) {
    char c = *p;
    if (c == '\'') {
      quoted = !quoted;
      continue;
    }
    if (!quoted) {
      if (c == ' ' || c == '\t') {
        p++;
        break;
      }
      if (c == '\\' && p[1] != '\0')
        c = *++p;
    }
    put_char(e, maxsz, c);
  }
  put_char(e, maxsz, '\0');
  *cursor = p;
  return word;
}

initline *scan_initline(const char *text, const char *file, unsigned lineno) {
  init_debug("%s:%u: '%s'", file, lineno, text);
  size_t len = strlen(text);
  if (len > UINT32_MAX - 2) {
    errno = ENOMEM;
    init_warn("calloc");
    return nullptr;
  }
  // Each colon or separating blank makes room for one terminator and only the last word needs
  // another, so len + 1 bytes suffice: "a:b:c" has 5 characters and fills 6 bytes of the 7.
  uint32_t maxsz = static_cast<uint32_t>(len + 2);
  initline *e = static_cast<initline *>(calloc(1, sizeof(initline) + maxsz));
  if (!e) {
    init_warn("calloc");
    return nullptr;
  }
  const char *cursor = text;
  if (!initline_scanfield(e, maxsz, &cursor)) {
    free_initline(e);
    return nullptr;
  }
  e->term = initline_scanfield(e, maxsz, &cursor);
  if (!e->term) {
    free_initline(e);
    return nullptr;
  }
  size_t cap = 0;
  for (;;) {
    char *word = initline_scanarg(e, maxsz, &cursor);
    // Runs before the closing null is stored as well, so the null has a slot too: room for 4
    // pointers on the first pass, 8 once argc reaches 3.
    if (static_cast<size_t>(e->argc) + 1 >= cap) {
      size_t ncap = cap ? cap * 2 : 4;
      char **nv = static_cast<char **>(realloc(e->argv, ncap * sizeof(char *)));
      if (!nv) {
        init_warn("calloc");
        free_initline(e);
        return nullptr;
      }
      e->argv = nv;
      cap = ncap;
    }
    e->argv[e->argc] = word;
    if (!word)
      break;
    e->argc++;
  }
  return e;
}

// Compares only what the table configures, after unquoting; process id, delays and short-run count
// play no part. A line that changed only in spacing between words or in quoting is still the same
// entry.
int initline_equal(const initline *a, const initline *b) {
  if (strcmp(a->line, b->line) != 0 || strcmp(a->term, b->term) != 0 || a->argc != b->argc)
    return 0;
  for (int i = 0; i < a->argc; i++)
    if (strcmp(a->argv[i], b->argv[i]) != 0)
      return 0;
  return 1;
}

// The leading decimal number of a directive's argument, held to the range of the
// appliance's 32-bit long so that a huge value cannot overflow the time arithmetic.
static long leading_number(const char *arg) {
  long long v = strtoll(arg, nullptr, 10);
  if (v > INT32_MAX)
    v = INT32_MAX;
  if (v < INT32_MIN)
    v = INT32_MIN;
  return static_cast<long>(v);
}

static initline *read_file(const char *path, char **buf, size_t *bufsz, initline *list, int depth);

static initline *directive(char *s, const char *path, unsigned lineno, char **buf, size_t *bufsz,
                           initline *list, int depth) {
  char *save = nullptr;
  char *name = strtok_r(s, " \t", &save);
  char *arg = strtok_r(nullptr, " \t", &save);
  inittime *setting = nullptr;
  if (arg) {
    if (strcmp(name, ".delaytime") == 0)
      setting = &timing.delaytime;
    else if (strcmp(name, ".maxdelay") == 0)
      setting = &timing.maxdelay;
    else if (strcmp(name, ".testtime") == 0)
      setting = &timing.testtime;
    else if (strcmp(name, ".delaynew") == 0)
      setting = &timing.delaynew;
  }
  if (setting) {
    long v = leading_number(arg);
    // An argument without leading digits reads as 0 and ends up here too; the earlier value stays
    // in force.
    if (v <= 0)
      init_warnx("%s:%u: bad time", path, lineno);
    else
      *setting = inittime{v, 0};
  } else if (arg && strcmp(name, ".maxspawn") == 0) {
    timing.maxspawn = static_cast<uint32_t>(leading_number(arg));
  } else if (arg && strcmp(name, ".include") == 0) {
    init_debug(".include %s", arg);
    // The top file has depth 0, so files at depths 1 to 8 are read and an .include inside a depth
    // 8 file is refused. This also stops a file that includes itself.
    if (depth >= INITTAB_MAX_DEPTH) {
      init_warnx("%s:%u: .include nested more than %d deep", path, lineno, INITTAB_MAX_DEPTH);
      return list;
    }
    // The argument lives in the shared line buffer, which the nested read reuses.
    char *inc = strdup(arg);
    if (!inc) {
      init_warn("strdup");
      return list;
    }
    list = read_file(inc, buf, bufsz, list, depth + 1);
    free(inc);
  } else {
    init_warnx("%s:%u: bad line '%s'", path, lineno, name);
  }
  return list;
}

static initline *read_file(const char *path, char **buf, size_t *bufsz, initline *list, int depth) {
  bool optional = path[0] == '-';
  if (optional)
    path++;
  FILE *f = fopen(path, "re");
  if (!f) {
    if (!optional)
      init_warn("%s", path);
    else if (initdebug)
      init_warn("%s", path);
    return list;
  }
  unsigned lineno = 0;
  ssize_t n;
  errno = 0;
  while ((n = getline(buf, bufsz, f)) >= 0) {
    lineno++;
    char *s = *buf;
    if (n > 0 && s[n - 1] == '\n')
      s[n - 1] = '\0';
    while (*s == ' ' || *s == '\t')
      s++;
    if (*s == '\0' || *s == '#')
      continue;
    if (*s == '.') {
      list = directive(s, path, lineno, buf, bufsz, list, depth);
      continue;
    }
    // Whichever separator comes first decides: A=b:c assigns the value b:c, while id::cmd A=b is
    // an entry.
    size_t k = strcspn(s, "=:");
    if (s[k] == '=') {
      s[k] = '\0';
      if (setenv(s, s + k + 1, 1) != 0)
        init_warn("setenv");
    } else if (s[k] == ':') {
      initline *e = scan_initline(s, path, lineno);
      if (!e)
        continue;
      if (e->argc == 0) {
        init_warnx("%s:%u: no command", path, lineno);
        free_initline(e);
        continue;
      }
      e->next = list;
      list = e;
    } else {
      init_warnx("%s:%u: malformed line", path, lineno);
    }
  }
  // getline returns -1 on failure as well as at end of file, so any other ending is reported; the
  // entries read so far are kept.
  if (ferror(f) || !feof(f))
    init_warnx("%s: read error", path);
  fclose(f);
  return list;
}

initline *read_inittab(const char *path, char **buf, size_t *bufsz, initline *list) {
  return read_file(path, buf, bufsz, list, 0);
}
