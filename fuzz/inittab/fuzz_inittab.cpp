// The inittab reader over arbitrary file contents: entry lines, quoting,
// directives, environment lines and includes.
//
// Includes may only name files of the scratch folder (an input whose .include
// line holds a '/' is skipped), so that the reader never opens a device or a
// host file; the folder holds a small file and one that includes itself.
#include "init.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<char *> saved_env;
char scratch[] = "/tmp/fuzz-inittab.XXXXXX";

void remove_scratch(void) {
  if (chdir(scratch) != 0)
    return;
  unlink("in/inittab");
  rmdir("in");
  unlink("inc");
  unlink("loop");
  if (chdir("/") == 0)
    rmdir(scratch);
}

void discard(const char *) {}

bool includes_outside(const uint8_t *data, size_t size) {
  size_t i = 0;
  while (i < size) {
    size_t end = i;
    while (end < size && data[end] != '\n')
      end++;
    size_t p = i;
    while (p < end && (data[p] == ' ' || data[p] == '\t'))
      p++;
    if (end - p >= 8 && memcmp(data + p, ".include", 8) == 0 && memchr(data + p, '/', end - p))
      return true;
    i = end + 1;
  }
  return false;
}

void write_file(const char *name, const void *data, size_t size) {
  FILE *f = fopen(name, "we");
  if (!f)
    abort();
  if (size && fwrite(data, 1, size, f) != size)
    abort();
  fclose(f);
}

// Every entry the reader returns is well-formed.
void check_list(initline *list) {
  for (initline *e = list; e; e = e->next) {
    if (e->argc < 1 || e->argv[e->argc] != nullptr || e->linesz == 0)
      abort();
    for (int i = 0; i < e->argc; i++)
      if (e->argv[i] < e->line || e->argv[i] >= e->line + e->linesz)
        abort();
    if (!initline_equal(e, e))
      abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!mkdtemp(scratch) || chdir(scratch) != 0 || mkdir("in", 0700) != 0)
    abort();
  atexit(remove_scratch);
  const char inc[] = "i::/bin/i 'a b'\n.delaytime 3\nI=1\n";
  const char loop[] = "l::/bin/l\n.include loop\n";
  write_file("inc", inc, sizeof inc - 1);
  write_file("loop", loop, sizeof loop - 1);
  init_msg_hook = discard;
  for (char **v = environ; *v; v++)
    saved_env.push_back(strdup(*v));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (includes_outside(data, size))
    return 0;
  write_file("in/inittab", data, size);
  timing = timing_defaults;
  char *buf = nullptr;
  size_t bufsz = 0;
  initline *list = read_inittab("in/inittab", &buf, &bufsz, nullptr);
  free(buf);
  check_list(list);
  free_initlist(list);
  // Environment lines change this process's environment: put it back.
  clearenv();
  for (char *v : saved_env)
    putenv(v);
  return 0;
}
