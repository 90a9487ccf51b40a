"""Client side of device_many_connections_test.sh (runs in the client namespace)."""
import os
import resource
import socket
import sys
import time

COUNT = 1500
ADDR = (os.environ["SERVER_ADDR"], 2869)
DEADLINE = time.monotonic() + 60


def get(sock):
    """One GET of the description on an open connection; the status line."""
    sock.settimeout(max(1.0, DEADLINE - time.monotonic()))
    sock.sendall(f"GET /dms.xml HTTP/1.1\r\nHOST: {ADDR[0]}:{ADDR[1]}\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    return data.split(b"\r\n", 1)[0].decode(errors="replace")


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < COUNT + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, COUNT + 64), hard))
    idle = []
    for _ in range(COUNT):
        if time.monotonic() > DEADLINE:
            print(f"FAIL only {len(idle)} connections opened before the deadline")
            return 1
        s = socket.create_connection(ADDR, timeout=10)
        idle.append(s)
    print(f"ok   {len(idle)} idle connections open")
    failures = 0
    # A fresh client, then the newest and the oldest idle connections. One
    # address holds a bounded share of the server: the oldest idle ones were
    # closed to make room for the newer ones.
    with socket.create_connection(ADDR, timeout=10) as fresh:
        for name, sock, want in (("a fresh connection", fresh, "HTTP/1.1 200 OK"),
                                 ("the newest idle connection", idle[-1], "HTTP/1.1 200 OK"),
                                 ("the oldest idle connection (closed for room)", idle[0], "")):
            try:
                status = get(sock)
            except OSError:
                status = ""
            good = status == want
            failures += not good
            print(f"{'ok  ' if good else 'FAIL'} {name}: {status!r}")
    for s in idle:
        s.close()
    # The server is still there once they are gone.
    with socket.create_connection(ADDR, timeout=10) as after:
        status = get(after)
        good = status == "HTTP/1.1 200 OK"
        failures += not good
        print(f"{'ok  ' if good else 'FAIL'} after closing them: {status!r}")
    print(f"{failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
