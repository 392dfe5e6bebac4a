#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, sends one request on
each and reads its answer, then holds them all idle until stdin closes.
The connections come from 127.0.1.1, 127.0.1.2, ... (100 from each), as from
many clients: one address alone gets only a share of the server's slots."""
import socket
import sys

port, n, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.1.{i // 100 + 1}", 0))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection closed early")
        got += chunk
    conns.append(s)
print("open", len(conns), flush=True)
sys.stdin.read()
