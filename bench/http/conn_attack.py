#!/usr/bin/env python3
"""Attacks on what one connection can make the server hold, against one
listener on loopback, bounded in count, bytes and time.

PER_ADDR connections (260) come from each address of --srcs (127.0.0.1, or
127.0.0.1,...,127.0.0.5), to 127.0.0.1:PORT (TLS with --tls), opened 32 at
a time. Each does, by --kind:
  chunkext  POST /v1/auth, Transfer-Encoding: chunked, then "1;" and "a"
            bytes with no line end, as fast as the server takes them;
  trailer   the same with an empty chunked body ("0") and then trailer
            lines of 1 KiB ("X-Pad: aaa...") that never end;
  zeros     the same with a chunk size of endless "0" digits;
  slowread  a socket with a small receive buffer (--rcvbuf, 4 KiB) that
            pipelines GET /v1/ver (--pipeline bytes of requests, 600,000)
            and reads nothing;
  download  a socket with that small receive buffer that asks for a file
            (--path, with --token) and reads nothing;
  idle      GET /v1/ver and its answer read, then one more every
            --interval s (100): a kept-alive client that waits between
            requests.
The streaming kinds stop sending once they have sent --bytes in all (2 GiB)
or the server's resident memory (of --pid) reaches --rss-cap MiB (2,048).
With --reopen every attack connection the server ends (closed, reset or
answered, for the streaming kinds) is opened again at once, at most
--reopen-rate (500) a second in all.

Once the attack is in place, two probes ask GET /v1/ver every 0.25 s, one
from --probe (127.0.0.6, an address the attack does not use) and one from
the attack's first address, each until it is answered 200. The attack goes
on for at least --hold s (10) and until both are answered, at most --max s
(30). Meanwhile it reads, every 0.1 s, the server's resident memory
(/proc/PID/status) and every 0.5 s how many established connections the
server's port holds from the attack's addresses (/proc/net/tcp): its slots.
Prints for each probe when it was first answered 200 (seconds after the
attack was in place) and the statuses before, the slots held (at the start,
the most, at the end) and the server's memory (before, peak, at the end),
then one line "RESULT key=value ..." for bench/http/body_stall.sh. Closes
everything it opened.

With --kind steady it is instead one honest slow reader: it downloads
--path (with --token) through a socket with a 16 KiB receive buffer at
--rate bytes/s and prints "RESULT steady status=... bytes=... secs=...".

  conn_attack.py PORT --kind KIND [--tls] [--srcs A,B,..] [--per-addr 260]
                 [--reopen] [--pid PID] [--hold 10] [--max 30] [--interval 100]
"""
import argparse
import concurrent.futures
import queue
import selectors
import socket
import ssl
import sys
import threading
import time

import attack

KINDS = ["chunkext", "trailer", "zeros", "slowread", "download", "idle", "steady"]
ap = argparse.ArgumentParser()
ap.add_argument("port", type=int)
ap.add_argument("--kind", choices=KINDS, required=True)
ap.add_argument("--tls", action="store_true")
ap.add_argument("--srcs", default="127.0.0.1")
ap.add_argument("--per-addr", type=int, default=260)
ap.add_argument("--probe", default="127.0.0.6")
ap.add_argument("--reopen", action="store_true")
ap.add_argument("--reopen-rate", type=float, default=500.0)
ap.add_argument("--hold", type=float, default=10.0)
ap.add_argument("--max", type=float, default=30.0)
ap.add_argument("--interval", type=float, default=100.0)
ap.add_argument("--bytes", type=int, default=2 << 30)
ap.add_argument("--rss-cap", type=int, default=2048)
ap.add_argument("--pid", type=int, default=0)
ap.add_argument("--rcvbuf", type=int, default=4096)
ap.add_argument("--pipeline", type=int, default=600000)
ap.add_argument("--path", default="/v1/ver")
ap.add_argument("--token", default="")
ap.add_argument("--rate", type=float, default=65536.0)
a = ap.parse_args()
srcs = a.srcs.split(",")
if (a.per_addr * len(srcs) > 6000 or len(srcs) > 10 or a.max > 600 or a.hold > a.max
        or a.reopen_rate > 2000 or a.bytes > 16 << 30 or a.rss_cap > 8192 or a.pipeline > 16 << 20
        or a.interval < 0.1 or a.rate < 1024):
    sys.exit("bounded: at most 6000 connections from 10 addresses, 600 s, 2000 reopens/s, 16 GiB sent, "
             "an 8 GiB memory cap, 16 MiB of pipelined requests, a request every 0.1 s, 1 KiB/s")
for addr in srcs + [a.probe]:
    if not addr.startswith("127."):
        sys.exit("loopback addresses only")

ctx = attack.tls_context() if a.tls else None


def dial(src, timeout=5.0, rcvbuf=0):
    return attack.dial(a.port, ctx, src, timeout, rcvbuf)


auth = b"Authorization: Bearer %s\r\n" % a.token.encode() if a.token else b""
VER = b"GET /v1/ver HTTP/1.1\r\nHost: bench\r\n\r\n"


def read_answer(s):
    """Reads one answer (head and Content-Length body); its status, 0 when closed."""
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            return 0
        got += chunk
    head, rest = got.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            return 0
        rest += chunk
    parts = head.split(b"\r\n", 1)[0].split()
    return int(parts[1]) if len(parts) >= 2 else 0


if a.kind == "steady":
    t = time.monotonic()
    status, got = 0, 0
    try:
        s = dial(srcs[0], timeout=30.0, rcvbuf=16384)
        s.sendall(b"GET %s HTTP/1.1\r\nHost: bench\r\n%sConnection: close\r\n\r\n" % (a.path.encode(), auth))
        while time.monotonic() - t < a.max:
            chunk = s.recv(16384)
            if not chunk:
                break
            got += len(chunk)
            if status == 0 and b"\r\n" in chunk:
                status = int(chunk.split(b"\r\n", 1)[0].split()[1])
            # Keeps the average at the rate.
            ahead = got / a.rate - (time.monotonic() - t)
            if ahead > 0:
                time.sleep(ahead)
        s.close()
    except (OSError, ssl.SSLError, ValueError, IndexError) as e:
        print(f"steady download: {e}", file=sys.stderr)
    print(f"RESULT steady status={status} bytes={got} secs={time.monotonic() - t:.1f}")
    sys.exit(0)

STREAMS = {"chunkext": (b"1;", b"a"), "zeros": (b"", b"0"),
           "trailer": (b"0\r\n", b"X-Pad: " + b"a" * 1015 + b"\r\n")}
streaming = a.kind in STREAMS
if streaming:
    first, unit = STREAMS[a.kind]
    HEAD = (b"POST /v1/auth HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n" + first)
    PATTERN = memoryview(unit * (131072 // len(unit) + 2))
elif a.kind == "slowread":
    PATTERN = memoryview(VER * (a.pipeline // len(VER) + 1))
elif a.kind == "download":
    HEAD = b"GET %s HTTP/1.1\r\nHost: bench\r\n%s\r\n" % (a.path.encode(), auth)
small_rcv = a.rcvbuf if a.kind in ("slowread", "download") else 0


class Conn:
    __slots__ = ("s", "src", "sent", "due")

    def __init__(self, s, src):
        self.s, self.src, self.sent, self.due = s, src, 0, 0.0


stats = {"refused": 0, "ended": 0, "reopened": 0, "bytes": 0, "requests": 0}


def open_one(src):
    """(src, one attack connection with its first request sent), or (src,
    None) when refused."""
    try:
        s = dial(src, rcvbuf=small_rcv)
        if a.kind == "idle":
            s.sendall(VER)
            if read_answer(s) != 200:
                s.close()
                return src, None
        elif a.kind != "slowread":
            s.sendall(HEAD)
        s.setblocking(False)
        return src, Conn(s, src)
    except (OSError, ssl.SSLError, ValueError):
        return src, None


sel = selectors.DefaultSelector()
live = set()
sending = True  # streaming: until the byte or memory cap
owed = []  # addresses of connections to open again


def events():
    ev = selectors.EVENT_READ if a.kind == "idle" or streaming else 0
    if (streaming and sending) or (a.kind == "slowread" and a.pipeline > 0):
        ev |= selectors.EVENT_WRITE
    return ev


def hold(opened):
    src, c = opened
    if c is None:
        stats["refused"] += 1
        if a.reopen:
            owed.append(src)
        return
    live.add(c)
    c.due = time.monotonic() + a.interval
    ev = events()
    if ev:
        sel.register(c.s, ev, c)


def drop(c):
    if c not in live:
        return
    live.discard(c)
    try:
        sel.unregister(c.s)
    except (KeyError, ValueError):
        pass
    try:
        c.s.close()
    except OSError:
        pass


def gone(c):
    drop(c)
    stats["ended"] += 1
    if a.reopen:
        owed.append(c.src)


def ended(c):
    """Whether the server has answered or closed a connection we may read from."""
    try:
        return len(c.s.recv(65536)) >= 0
    except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
        return False
    except (OSError, ssl.SSLError):
        return True


def tcp_state(c):
    """The kernel's state of a connection we must not read from: ended when
    the server reset or closed it."""
    try:
        st = c.s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
    except OSError:
        return True
    return st != 1  # TCP_ESTABLISHED


def push(c):
    """Sends the next piece of a streaming or pipelining connection."""
    if streaming:
        off = c.sent % len(unit)
        piece = PATTERN[off:off + 65536]
    else:
        piece = PATTERN[c.sent:min(c.sent + 65536, a.pipeline)]
    try:
        n = c.s.send(piece)
    except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
        return
    except (OSError, ssl.SSLError):
        gone(c)
        return
    c.sent += n
    stats["bytes"] += n
    if a.kind == "slowread" and c.sent >= a.pipeline:
        sel.unregister(c.s)


# Memory and slots, sampled beside the attack.
def rss_mib(field="VmRSS"):
    if not a.pid:
        return 0.0
    try:
        with open(f"/proc/{a.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def slots():
    """Established connections of the server's port from the attack's addresses."""
    return attack.established(a.port, srcs)


mem = {"base": rss_mib(), "peak": 0.0, "capped": False}
held = {"most": 0, "last": 0, "start": 0}
timeline = []  # (when, slots held), every 0.5 s
stop = threading.Event()


def sampler():
    global sending
    tick = 0
    while not stop.is_set():
        r = rss_mib()
        mem["peak"] = max(mem["peak"], r)
        if streaming and r >= a.rss_cap:
            mem["capped"] = True
            sending = False
        if tick % 5 == 0:
            h = slots()
            held["last"] = h
            held["most"] = max(held["most"], h)
            timeline.append((time.monotonic(), h))
        tick += 1
        stop.wait(0.1)


results = {}


def probe_loop(name, src):
    results[name] = attack.probe(lambda: dial(src, timeout=3.0), t0, a.max)


# Connections are opened 32 at a time beside the loop below, which takes each
# one over as it comes, so that it starts at once whatever the TLS
# handshakes of the others cost; so are the ones opened again. The attack is
# in place (t0) when every first connection has been opened or refused; the
# probes start then.
t_setup = time.monotonic()
threading.Thread(target=sampler, daemon=True).start()
plan = [s for s in srcs for _ in range(a.per_addr)]
pool = concurrent.futures.ThreadPoolExecutor(max_workers=32)
arrived = queue.SimpleQueue()
pending = [len(plan)]


def first_done(f):
    if not f.cancelled():
        arrived.put(f.result())
    pending[0] -= 1


def again_done(f):
    if not f.cancelled():
        arrived.put(f.result())


for src in plan:
    pool.submit(open_one, src).add_done_callback(first_done)
t0 = None
opened_at_start = 0
probes = []
budget, last = 0.0, time.monotonic()
quiet = False  # streaming connections no longer watched for writing
next_sweep = time.monotonic() + 1.0
while True:
    now = time.monotonic()
    if t0 is None:
        if now - t_setup >= a.max:
            break
        if pending[0] == 0 and arrived.empty():
            t0 = now
            opened_at_start = len(live)
            held["start"] = slots()
            probes = [threading.Thread(target=probe_loop, args=(n, s), daemon=True)
                      for n, s in (("probe", a.probe), ("same", srcs[0]))]
            for p in probes:
                p.start()
    elif now - t0 >= a.max or (now - t0 >= a.hold and not any(p.is_alive() for p in probes)):
        break
    while not arrived.empty():
        hold(arrived.get())
    for key, ev in sel.select(timeout=0.05):
        c = key.data
        if c not in live:
            continue
        if ev & selectors.EVENT_READ:
            if a.kind == "idle":
                try:
                    if not c.s.recv(65536):
                        gone(c)
                        continue
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
                except (OSError, ssl.SSLError):
                    gone(c)
                    continue
            elif ended(c):
                gone(c)
                continue
        if ev & selectors.EVENT_WRITE and sending:
            push(c)
    now = time.monotonic()
    if streaming and stats["bytes"] >= a.bytes:
        sending = False
    if streaming and not sending and not quiet:
        quiet = True
        for c in live:
            sel.modify(c.s, selectors.EVENT_READ, c)
    if now >= next_sweep:
        next_sweep = now + 1.0
        for c in list(live):
            if a.kind in ("slowread", "download"):
                if tcp_state(c):
                    gone(c)
            elif a.kind != "idle":
                if ended(c):
                    gone(c)
            elif c.due <= now:
                c.due = now + a.interval
                try:
                    c.s.send(VER)
                    stats["requests"] += 1
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                    pass
                except (OSError, ssl.SSLError):
                    gone(c)
    budget = min(budget + (now - last) * a.reopen_rate, a.reopen_rate)
    last = now
    while owed and budget >= 1:
        budget -= 1
        stats["reopened"] += 1
        pool.submit(open_one, owed.pop(0)).add_done_callback(again_done)
if t0 is None:
    t0 = time.monotonic()
elapsed = time.monotonic() - t0
held["end"] = slots()
mem["end"] = rss_mib()
hwm = rss_mib("VmHWM")
for p in probes:
    p.join(timeout=5)
stop.set()
pool.shutdown(wait=True, cancel_futures=True)
while not arrived.empty():
    hold(arrived.get())
for c in list(live):
    drop(c)

kind = "TLS" if a.tls else "plain"
variant = a.kind + ("+reopen" if a.reopen else "")
print(f"{kind} {variant} from {len(srcs)} address(es): {opened_at_start} of {len(plan)} attack connections "
      f"taken at the start, in place after {t0 - t_setup:.1f} s, ran {elapsed:.1f} s; refused or ended by the "
      f"server {stats['refused'] + stats['ended']}, reopened {stats['reopened']}, sent "
      f"{stats['bytes'] / 2**20:.0f} MiB" + (" (stopped at the memory cap)" if mem["capped"] else ""))
peak = max(hwm, mem["peak"])
print(f"  slots held from the attack's addresses: {held['start']} at the start, at most {held['most']}, "
      f"{held['end']} at the end; server memory {mem['base']:.0f} MiB before, peak {peak:.0f} MiB, "
      f"{mem['end']:.0f} MiB at the end")
marks = []
for k in range(0, int(elapsed) + 1, 2):
    near = [h for at, h in timeline if abs(at - (t0 + k)) <= 0.3]
    if near:
        marks.append(f"{k}s:{near[0]}")
print("  slots held, seconds after the attack was in place: " + " ".join(marks))
out = {}
for name in ("probe", "same"):
    first, statuses = results.get(name, (None, {}))
    when, before = attack.describe(first, statuses, a.max)
    who = "another address" if name == "probe" else "the attack's own address"
    print(f"  first 200 for a client at {who}: {when} (probes before: {before})")
    out[name] = f"{first:.1f}" if first is not None else "-1"
print(f"RESULT probe={out['probe']} same={out['same']} start={held['start']} most={held['most']} "
      f"end={held['end']} base={mem['base']:.0f} peak={peak:.0f} capped={int(mem['capped'])} "
      f"sent={stats['bytes'] / 2**20:.0f} secs={elapsed:.1f}")
