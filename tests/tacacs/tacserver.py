#!/usr/bin/python3
"""A TACACS+ server for tests: authorization and enough authentication for a cross-check.

Written from the protocol's RFC (12-byte header, MD5 pseudo-pad body obfuscation,
authorization REQUEST/REPLY, authentication START/REPLY/CONTINUE). Its behaviour is
chosen per test on the command line:

  tacserver.py serve --key SECRET [--port N] [--port-file F] [--log F]
               [--reply pass_add|pass_repl|fail|error|follow] [--attr a=b ...]
               [--server-msg TEXT] [--data TEXT]
               [--fault none|silent|close|wrong_session|wrong_seq|oversize|unencrypted|short]
               [--user NAME:PASSWORD ...] [--count N]
  tacserver.py pad SESSION_ID_HEX KEY VERSION_HEX SEQ LENGTH   (prints the pseudo-pad in hex)

The server listens on 127.0.0.1 (port 0 = any free port, written to --port-file), serves
each connection in its own thread, and appends one JSON line per request it receives to
--log (type, session id, sequence number, flags and the decoded body fields).
"""
import argparse
import hashlib
import json
import socket
import struct
import sys
import threading

TAC_PLUS_AUTHEN = 1
TAC_PLUS_AUTHOR = 2
TAC_PLUS_ACCT = 3
FLAG_UNENCRYPTED = 0x01
FLAG_SINGLE_CONNECT = 0x04
MAJOR = 0xC

AUTHOR_STATUS = {"pass_add": 0x01, "pass_repl": 0x02, "fail": 0x10, "error": 0x11, "follow": 0x21}
AUTHEN_PASS, AUTHEN_FAIL, AUTHEN_GETDATA, AUTHEN_GETUSER, AUTHEN_GETPASS = 1, 2, 3, 4, 5
AUTHEN_ERROR = 7
AUTHEN_TYPE_ASCII, AUTHEN_TYPE_PAP = 1, 2


def pseudo_pad(session_id, key, version, seq_no, length):
    """MD5_1 = MD5(session_id, key, version, seq_no); MD5_n = MD5(..., MD5_n-1)."""
    head = struct.pack("!I", session_id) + key + bytes([version, seq_no])
    pad = b""
    prev = b""
    while len(pad) < length:
        prev = hashlib.md5(head + prev).digest()
        pad += prev
    return pad[:length]


def crypt(body, session_id, key, version, seq_no):
    if not key:
        return body
    pad = pseudo_pad(session_id, key, version, seq_no, len(body))
    return bytes(a ^ b for a, b in zip(body, pad))


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Server:
    def __init__(self, args):
        self.args = args
        self.key = args.key.encode() if args.key else b""
        self.log_lock = threading.Lock()
        self.users = dict(u.split(":", 1) for u in args.user)

    def log(self, record):
        if not self.args.log:
            return
        with self.log_lock, open(self.args.log, "a") as f:
            f.write(json.dumps(record) + "\n")

    def send(self, conn, type_, version, seq, session, body, flags=0):
        fault = self.args.fault
        if fault == "wrong_session":
            session ^= 0x5A5A5A5A
        if fault == "wrong_seq":
            seq += 2
        if fault == "unencrypted":
            flags |= FLAG_UNENCRYPTED
        else:
            body = crypt(body, session, self.key, version, seq)
        length = len(body)
        if fault == "oversize":
            length = 0x7FFFFFF0
        header = struct.pack("!BBBBII", version, type_, seq, flags, session, length)
        if fault == "short":
            conn.sendall(header + body[: len(body) // 2])
            return
        conn.sendall(header + body)

    def author(self, conn, version, seq, session, body):
        method, priv, atype, service, ulen, plen, rlen, argc = body[:8]
        pos = 8
        arglens = list(body[pos:pos + argc])
        pos += argc
        user = body[pos:pos + ulen].decode(errors="replace"); pos += ulen
        port = body[pos:pos + plen].decode(errors="replace"); pos += plen
        rem = body[pos:pos + rlen].decode(errors="replace"); pos += rlen
        reqargs = []
        for n in arglens:
            reqargs.append(body[pos:pos + n].decode(errors="replace"))
            pos += n
        self.log({"type": "author", "session": session, "seq": seq, "method": method, "priv_lvl": priv,
                  "authen_type": atype, "service": service, "user": user, "port": port,
                  "rem_addr": rem, "args": reqargs})
        if self.args.fault in ("silent", "close"):
            return self.args.fault
        status = AUTHOR_STATUS[self.args.reply]
        attrs = [a.encode() for a in self.args.attr]
        msg = self.args.server_msg.encode()
        data = self.args.data.encode()
        reply = struct.pack("!BBHH", status, len(attrs), len(msg), len(data))
        reply += bytes(len(a) for a in attrs) + msg + data + b"".join(attrs)
        self.send(conn, TAC_PLUS_AUTHOR, version, seq + 1, session, reply)
        return None

    def authen_reply(self, conn, version, seq, session, status, msg=b""):
        body = struct.pack("!BBHH", status, 0, len(msg), 0) + msg
        self.send(conn, TAC_PLUS_AUTHEN, version, seq + 1, session, body)

    def authen(self, conn, version, seq, session, body, state):
        if seq == 1:  # START
            action, priv, atype, service, ulen, plen, rlen, dlen = body[:8]
            pos = 8
            user = body[pos:pos + ulen].decode(errors="replace"); pos += ulen
            pos += plen + rlen
            data = body[pos:pos + dlen].decode(errors="replace")
            self.log({"type": "authen_start", "session": session, "seq": seq, "action": action,
                      "authen_type": atype, "user": user})
            state["user"] = user
            if atype == AUTHEN_TYPE_PAP:
                ok = self.users.get(user) == data
                self.authen_reply(conn, version, seq, session, AUTHEN_PASS if ok else AUTHEN_FAIL)
                return True
            if atype != AUTHEN_TYPE_ASCII:
                self.authen_reply(conn, version, seq, session, AUTHEN_ERROR, b"unsupported")
                return True
            if not user:
                self.authen_reply(conn, version, seq, session, AUTHEN_GETUSER, b"Username: ")
            else:
                self.authen_reply(conn, version, seq, session, AUTHEN_GETPASS, b"Password: ")
            return False
        # CONTINUE
        umlen, dlen, flags = struct.unpack("!HHB", body[:5])
        text = body[5:5 + umlen].decode(errors="replace")
        self.log({"type": "authen_continue", "session": session, "seq": seq})
        if "user" not in state or not state["user"]:
            state["user"] = text
            self.authen_reply(conn, version, seq, session, AUTHEN_GETPASS, b"Password: ")
            return False
        ok = self.users.get(state["user"]) == text
        self.authen_reply(conn, version, seq, session, AUTHEN_PASS if ok else AUTHEN_FAIL)
        return True

    def handle(self, conn):
        conn.settimeout(30)
        state = {}
        try:
            while True:
                header = recv_exact(conn, 12)
                if header is None:
                    return
                version, type_, seq, flags, session, length = struct.unpack("!BBBBII", header)
                if version >> 4 != MAJOR or length > 65536:
                    return
                body = recv_exact(conn, length)
                if body is None:
                    return
                if not flags & FLAG_UNENCRYPTED:
                    body = crypt(body, session, self.key, version, seq)
                if type_ == TAC_PLUS_AUTHOR:
                    fault = self.author(conn, version, seq, session, body)
                    if fault == "silent":
                        conn.recv(1)  # hold the connection until the client gives up
                    return
                if type_ == TAC_PLUS_AUTHEN:
                    if self.authen(conn, version, seq, session, body, state):
                        return
                    continue
                return
        except (OSError, struct.error, ValueError):
            return
        finally:
            conn.close()

    def serve(self):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", self.args.port))
        srv.listen(16)
        port = srv.getsockname()[1]
        if self.args.port_file:
            tmp = self.args.port_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(f"{port}\n")
            import os
            os.rename(tmp, self.args.port_file)
        served = 0
        while self.args.count == 0 or served < self.args.count:
            conn, _ = srv.accept()
            served += 1
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--key", default="")
    s.add_argument("--port", type=int, default=0)
    s.add_argument("--port-file")
    s.add_argument("--log")
    s.add_argument("--reply", choices=sorted(AUTHOR_STATUS), default="pass_add")
    s.add_argument("--attr", action="append", default=[])
    s.add_argument("--server-msg", default="")
    s.add_argument("--data", default="")
    s.add_argument("--fault", default="none",
                   choices=["none", "silent", "close", "wrong_session", "wrong_seq", "oversize",
                            "unencrypted", "short"])
    s.add_argument("--user", action="append", default=[])
    s.add_argument("--count", type=int, default=0, help="connections to serve before exiting (0 = forever)")
    p = sub.add_parser("pad")
    p.add_argument("session")
    p.add_argument("key")
    p.add_argument("version")
    p.add_argument("seq", type=int)
    p.add_argument("length", type=int)
    args = parser.parse_args()
    if args.cmd == "pad":
        print(pseudo_pad(int(args.session, 16), args.key.encode(), int(args.version, 16), args.seq,
                         args.length).hex())
        return 0
    Server(args).serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
