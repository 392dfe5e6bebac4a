#!/usr/bin/env python3
"""A TCP port for a test's server: free now, and outside the machine's
ephemeral range, so that no outgoing connection of another program takes it
between this pick and the server's start (a port from binding port 0 lies in
that range and can be taken so). Prints the port.

    python3 tests/support/free_port.py
"""
import random
import socket
import sys

RANGE_FILE = "/proc/sys/net/ipv4/ip_local_port_range"


def ephemeral_range():
    try:
        with open(RANGE_FILE) as f:
            lo, hi = (int(v) for v in f.read().split())
            return lo, hi
    except (OSError, ValueError):
        return 32768, 60999  # the kernel's default


def candidates():
    """Port ranges (first, last) outside the ephemeral range; below 10000
    only when nothing else is left (well-known services live there)."""
    lo, hi = ephemeral_range()
    for floor in (10000, 1024):
        ranges = [(a, b) for a, b in ((floor, lo - 1), (max(floor, hi + 1), 65535)) if a <= b]
        if ranges:
            return ranges
    return []


def bindable(port):
    """Whether nothing holds the port on any address: bound on the wildcard
    of both families (a dual-stack socket), or on 0.0.0.0 without IPv6."""
    for family, addr in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue
        try:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind((addr, port))
            return True
        except OSError:
            return False
        finally:
            s.close()
    return False


def free_port():
    ranges = candidates()
    if not ranges:
        raise RuntimeError("no ports outside the ephemeral range " + "-".join(map(str, ephemeral_range())))
    rng = random.SystemRandom()
    total = sum(b - a + 1 for a, b in ranges)
    for _ in range(200):
        n = rng.randrange(total)
        for a, b in ranges:
            if n <= b - a:
                port = a + n
                break
            n -= b - a + 1
        if bindable(port):
            return port
    raise RuntimeError("no free port found outside the ephemeral range")


if __name__ == "__main__":
    try:
        print(free_port())
    except RuntimeError as e:
        print("free_port.py: %s" % e, file=sys.stderr)
        sys.exit(1)
