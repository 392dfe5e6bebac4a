"""What the connection-attack benches share (imported by body_stall.py and
conn_attack.py, beside it): dialling the server from a chosen loopback
address, the probe that asks until it is answered 200, and counting the
server's established connections from given addresses."""
import socket
import ssl
import time


def tls_context():
    # The bench's server has a throwaway certificate.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def dial(port, ctx, src, timeout=5.0, rcvbuf=0):
    """A connection to 127.0.0.1:port from src, wrapped in TLS when ctx is given."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if rcvbuf:
            # Before connect, so that the window offered stays small.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(timeout)
        s.bind((src, 0))
        s.connect(("127.0.0.1", port))
        if ctx is not None:
            s = ctx.wrap_socket(s, server_hostname="127.0.0.1")
        return s
    except BaseException:
        s.close()
        raise


def probe(connect, t0, limit):
    """Asks GET /v1/ver every 0.25 s until it is answered 200 or limit seconds
    from t0 have passed: (seconds from t0 to the 200 or None, {status: count}
    of the answers before, 0 for none)."""
    statuses = {}
    while time.monotonic() - t0 < limit:
        st = 0
        try:
            s = connect()
            s.settimeout(3.0)
            s.sendall(b"GET /v1/ver HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
            got = b""
            while b"\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            s.close()
            line = got.split(b"\r\n", 1)[0].split()
            st = int(line[1]) if len(line) >= 2 else 0
        except (OSError, ssl.SSLError, ValueError):
            st = 0
        if st == 200:
            return time.monotonic() - t0, statuses
        statuses[st] = statuses.get(st, 0) + 1
        time.sleep(0.25)
    return None, statuses


def describe(first, statuses, limit):
    """A probe's result as text: when it was first answered 200, and what it
    was answered before."""
    before = " ".join(f"{k or 'none'}x{v}" for k, v in sorted(statuses.items())) or "none"
    when = f"{first:.1f} s" if first is not None else f"none within {limit:.0f} s"
    return when, before


def established(port, addrs):
    """Established connections to the server's port from any of addrs."""
    want_port = ":%04X" % port
    want_addrs = {socket.inet_aton(s)[::-1].hex().upper() for s in addrs}
    n = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for row in f:
            local, remote, state = row.split()[1:4]
            if state == "01" and local.endswith(want_port) and remote.split(":")[0] in want_addrs:
                n += 1
    return n
