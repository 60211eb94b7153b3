"""Inside-the-box helper: the /dev/log listener and the holder of the port ptys.

Started by tools/box inside a fresh box, before the command. It prints "ready"
on standard output once /dev/log, every /dev/portNN link and every
/run/box/portNN.master socket exist, then runs until the box ends.

/dev/log: every datagram received becomes one line of the syslog file, as it
was sent, with trailing newlines and NULs dropped, inner newlines written as
"#012" and a "\\n" added.

Ports: for port NN a pseudo-terminal is opened and kept (both sides, so the
line never hangs up while a program closes and reopens it); its slave is set
raw and /dev/portNN links to it. The master is relayed to the unix stream
socket /run/box/portNN.master: what a client writes there goes to the master,
what the slave side writes arrives at the client. A pty master cannot be
opened by path (reopening /dev/pts/ptmx makes a new pty), hence the socket.
One client at a time; a newer connection takes over from an older one. While
no client is connected the master is not read, so nothing written to the slave
is lost: it waits in the pty until a client comes. Each direction is buffered
up to LIMIT bytes; beyond that the source is not read until it drains.
"""

import errno
import os
import select
import socket
import sys
import tty

LIMIT = 65536
CHUNK = 4096
SYSLOG_MAX = 65536 + 1024


def parse_args(argv):
    opts = {"syslog": None, "ports": 0, "devdir": "/dev", "portdir": "/run/box"}
    i = 0
    while i < len(argv):
        key = argv[i]
        if key in ("--syslog", "--ports", "--devdir", "--portdir") and i + 1 < len(argv):
            opts[key[2:]] = argv[i + 1]
            i += 2
        else:
            sys.exit("boxd: unknown argument %r" % key)
    opts["ports"] = int(opts["ports"])
    return opts


def syslog_line(data):
    data = data.rstrip(b"\0\n")
    return data.replace(b"\n", b"#012") + b"\n"


def write_all(fd, data):
    while data:
        n = os.write(fd, data)
        data = data[n:]


class Port:
    def __init__(self, number, devdir, portdir):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        name = "port%02d" % number
        self.link = os.path.join(devdir, name)
        os.symlink(os.ttyname(self.slave), self.link)
        path = os.path.join(portdir, name + ".master")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        self.listener.setblocking(False)
        self.client = None
        self.to_client = bytearray()
        self.to_master = bytearray()

    def drop_client(self):
        if self.client is not None:
            self.client.close()
            self.client = None

    def events(self):
        """(fd, mask) pairs this port waits for now."""
        out = [(self.listener.fileno(), select.POLLIN)]
        mask = 0
        if self.client is not None and len(self.to_client) < LIMIT:
            mask |= select.POLLIN
        if self.to_master:
            mask |= select.POLLOUT
        if mask:
            out.append((self.master, mask))
        if self.client is not None:
            mask = select.POLLOUT if self.to_client else 0
            if len(self.to_master) < LIMIT:
                mask |= select.POLLIN
            if mask:
                out.append((self.client.fileno(), mask))
        return out

    def handle(self, fd, revents):
        if fd == self.listener.fileno():
            self.accept()
        elif fd == self.master:
            self.on_master(revents)
        elif self.client is not None and fd == self.client.fileno():
            self.on_client(revents)

    def accept(self):
        try:
            conn, _ = self.listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        self.drop_client()
        conn.setblocking(False)
        self.client = conn

    def on_master(self, revents):
        if revents & select.POLLOUT and self.to_master:
            try:
                n = os.write(self.master, self.to_master)
                del self.to_master[:n]
            except (BlockingIOError, InterruptedError):
                pass
        if revents & (select.POLLIN | select.POLLHUP) and self.client is not None:
            try:
                data = os.read(self.master, CHUNK)
                self.to_client += data
            except (BlockingIOError, InterruptedError):
                pass
            except OSError as e:
                if e.errno != errno.EIO:
                    raise

    def on_client(self, revents):
        if revents & select.POLLOUT and self.to_client:
            try:
                n = self.client.send(self.to_client)
                del self.to_client[:n]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                self.drop_client()
                return
        if revents & (select.POLLIN | select.POLLHUP | select.POLLERR):
            try:
                data = self.client.recv(CHUNK)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                data = b""
            if not data:
                self.drop_client()
            else:
                self.to_master += data


def main():
    opts = parse_args(sys.argv[1:])
    handlers = {}

    log_sock = None
    log_fd = -1
    if opts["syslog"]:
        path = os.path.join(opts["devdir"], "log")
        log_sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        log_sock.bind(path)
        os.chmod(path, 0o666)
        log_fd = os.open(opts["syslog"], os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)

    ports = [Port(i, opts["devdir"], opts["portdir"]) for i in range(1, opts["ports"] + 1)]

    print("ready", flush=True)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)

    while True:
        poller = select.poll()
        handlers.clear()
        if log_sock is not None:
            poller.register(log_sock.fileno(), select.POLLIN)
            handlers[log_sock.fileno()] = None
        for port in ports:
            for fd, mask in port.events():
                poller.register(fd, mask)
                handlers[fd] = port
        events = poller.poll()
        # New connections last: taking one closes the old client, whose
        # descriptor number the new one may reuse within this round.
        events.sort(key=lambda ev: handlers[ev[0]] is not None and ev[0] == handlers[ev[0]].listener.fileno())
        for fd, revents in events:
            port = handlers[fd]
            if port is None:
                try:
                    data = log_sock.recv(SYSLOG_MAX)
                except (BlockingIOError, InterruptedError):
                    continue
                write_all(log_fd, syslog_line(data))
            else:
                port.handle(fd, revents)


if __name__ == "__main__":
    main()
