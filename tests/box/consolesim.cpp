// consolesim: plays a network device's serial console on the equipment side
// of a box port. It connects to the port's master socket
// (/run/box/portNN.master) and answers what arrives from the appliance's
// side like a device would: a carriage return brings "\r\nNAME login: ", the
// user name is echoed, then "Password: " (not echoed), then the prompt
// "NAME> "; each line typed at the prompt is echoed as typed and answered with
// the line itself. "exit" or "logout" goes back to the login prompt.
//
// usage: consolesim [-n NAME] SOCKET   (NAME defaults to "router")

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

enum consolesim_state { CS_IDLE, CS_LOGIN, CS_PASSWORD, CS_SHELL };

constexpr size_t CS_LINE_MAX = 256;

struct consolesim {
  const char *name;
  consolesim_state state;
  char line[CS_LINE_MAX];
  size_t len;
  bool after_cr;  // a LF right after a CR belongs to the same line end
};

void consolesim_init(consolesim *cs, const char *name) {
  cs->name = name;
  cs->state = CS_IDLE;
  cs->len = 0;
  cs->after_cr = false;
}

void consolesim_login_prompt(consolesim *cs, std::string &out) {
  out += "\r\n";
  out += cs->name;
  out += " login: ";
  cs->state = CS_LOGIN;
  cs->len = 0;
}

void consolesim_shell_prompt(consolesim *cs, std::string &out) {
  out += cs->name;
  out += "> ";
  cs->state = CS_SHELL;
  cs->len = 0;
}

// A complete line (CR or LF) in the current state.
void consolesim_line_end(consolesim *cs, std::string &out) {
  std::string line(cs->line, cs->len);
  switch (cs->state) {
    case CS_IDLE:
      consolesim_login_prompt(cs, out);
      break;
    case CS_LOGIN:
      if (line.empty()) {
        consolesim_login_prompt(cs, out);
      } else {
        out += "\r\nPassword: ";
        cs->state = CS_PASSWORD;
        cs->len = 0;
      }
      break;
    case CS_PASSWORD:
      out += "\r\n";
      consolesim_shell_prompt(cs, out);
      break;
    case CS_SHELL:
      out += "\r\n";
      if (line == "exit" || line == "logout") {
        consolesim_login_prompt(cs, out);
      } else {
        if (!line.empty()) {
          out += line;
          out += "\r\n";
        }
        consolesim_shell_prompt(cs, out);
      }
      break;
  }
}

// Feeds one byte from the appliance's side; appends the device's answer to out.
void consolesim_feed(consolesim *cs, unsigned char c, std::string &out) {
  bool was_cr = cs->after_cr;
  cs->after_cr = (c == '\r');
  if (c == '\n' && was_cr) {
    return;
  }
  if (c == '\r' || c == '\n') {
    consolesim_line_end(cs, out);
    return;
  }
  if (cs->state == CS_IDLE) {
    return;
  }
  bool echo = cs->state != CS_PASSWORD;
  if (c == 0x7f || c == '\b') {
    if (cs->len > 0) {
      cs->len--;
      if (echo) {
        out += "\b \b";
      }
    }
    return;
  }
  if (c < 0x20 || cs->len >= CS_LINE_MAX) {
    return;
  }
  cs->line[cs->len++] = static_cast<char>(c);
  if (echo) {
    out += static_cast<char>(c);
  }
}

int write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int connect_unix(const char *path) {
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void usage() {
  fprintf(stderr, "usage: consolesim [-n NAME] SOCKET\n");
}

}  // namespace

int main(int argc, char **argv) {
  const char *name = "router";
  int opt;
  while ((opt = getopt(argc, argv, "n:")) != -1) {
    if (opt == 'n') {
      name = optarg;
    } else {
      usage();
      return 2;
    }
  }
  if (optind + 1 != argc) {
    usage();
    return 2;
  }
  const char *path = argv[optind];
  signal(SIGPIPE, SIG_IGN);

  int fd = connect_unix(path);
  if (fd < 0) {
    fprintf(stderr, "consolesim: cannot connect to %s: %s\n", path, strerror(errno));
    return 1;
  }
  consolesim cs;
  consolesim_init(&cs, name);
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      fprintf(stderr, "consolesim: read %s: %s\n", path, strerror(errno));
      close(fd);
      return 1;
    }
    if (n == 0) {
      break;
    }
    std::string out;
    for (ssize_t i = 0; i < n; i++) {
      consolesim_feed(&cs, static_cast<unsigned char>(buf[i]), out);
    }
    if (!out.empty() && write_all(fd, out.data(), out.size()) < 0) {
      fprintf(stderr, "consolesim: write %s: %s\n", path, strerror(errno));
      close(fd);
      return 1;
    }
  }
  close(fd);
  return 0;
}
