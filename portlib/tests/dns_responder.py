#!/usr/bin/env python3
"""A small authoritative DNS responder over UDP, for resolver tests.

Answers A queries for the names given on the command line, NXDOMAIN for every
other name, and an empty NOERROR answer for other query types of a known name.
Message layout as in RFC 1035 section 4. Every query is appended to the log file
as "NAME TYPE" so that a test can tell which lookups reached DNS.

  dns_responder.py --log FILE --ready FILE [--addr 127.0.0.1] [--port 53]
                   [--name NAME=A.B.C.D[@DELAY_MS]] ...
"""
import argparse
import heapq
import os
import select
import socket
import struct
import sys
import time

TYPE_A = 1
CLASS_IN = 1
RCODE_NXDOMAIN = 3
RCODE_FORMERR = 1


def parse_name(msg, off):
    """Returns (lower-case dotted name, offset after it); no compression in queries."""
    labels = []
    while True:
        if off >= len(msg):
            raise ValueError("name runs past the message")
        n = msg[off]
        off += 1
        if n == 0:
            break
        if n & 0xC0:
            raise ValueError("compressed name in a question")
        labels.append(msg[off:off + n].decode("ascii", "replace"))
        off += n
    return ".".join(labels).lower(), off


def answer(query, names):
    """Returns (reply bytes, delay in seconds, log line) or None for junk."""
    if len(query) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", query[:6])
    if flags & 0x8000:  # a response, not a query
        return None
    rd = flags & 0x0100
    opcode = (flags >> 11) & 0xF
    if qdcount != 1 or opcode != 0:
        hdr = struct.pack("!HHHHHH", qid, 0x8000 | (opcode << 11) | rd | RCODE_FORMERR, 0, 0, 0, 0)
        return hdr, 0.0, "? ?"
    try:
        name, off = parse_name(query, 12)
    except ValueError:
        return None
    if off + 4 > len(query):
        return None
    qtype, qclass = struct.unpack("!HH", query[off:off + 4])
    question = query[12:off + 4]
    entry = names.get(name)
    rcode = 0 if entry else RCODE_NXDOMAIN
    answers = b""
    delay = 0.0
    if entry:
        addr, delay = entry
        if qtype == TYPE_A and qclass == CLASS_IN:
            # Owner name as a pointer to the question's name at offset 12.
            answers = struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 60, 4) + socket.inet_aton(addr)
    ancount = 1 if answers else 0
    # QR, AA, RD copied, RA.
    rflags = 0x8000 | 0x0400 | rd | 0x0080 | rcode
    hdr = struct.pack("!HHHHHH", qid, rflags, 1, ancount, 0, 0)
    return hdr + question + answers, delay, "%s %d" % (name, qtype)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=53)
    ap.add_argument("--log", required=True)
    ap.add_argument("--ready", required=True)
    ap.add_argument("--name", action="append", default=[])
    args = ap.parse_args()

    names = {}
    for spec in args.name:
        name, _, rest = spec.partition("=")
        addr, _, delay = rest.partition("@")
        socket.inet_aton(addr)
        names[name.lower().rstrip(".")] = (addr, int(delay or 0) / 1000.0)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.addr, args.port))
    log = open(args.log, "a", buffering=1)
    with open(args.ready + ".tmp", "w") as f:
        f.write("%d\n" % os.getpid())
    os.rename(args.ready + ".tmp", args.ready)

    later = []  # (due, seq, reply, peer)
    seq = 0
    while True:
        timeout = None
        if later:
            timeout = max(0.0, later[0][0] - time.monotonic())
        readable, _, _ = select.select([sock], [], [], timeout)
        if readable:
            query, peer = sock.recvfrom(4096)
            result = answer(query, names)
            if result:
                reply, delay, line = result
                log.write(line + "\n")
                heapq.heappush(later, (time.monotonic() + delay, seq, reply, peer))
                seq += 1
        now = time.monotonic()
        while later and later[0][0] <= now:
            _, _, reply, peer = heapq.heappop(later)
            sock.sendto(reply, peer)


if __name__ == "__main__":
    sys.exit(main())
