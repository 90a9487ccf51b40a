"""Client side of http_attack_bench.sh (runs in the client namespace).

One attack at a time against the server, each bounded in time and in
connections; while it runs a fresh client fetches /dms.xml, and the
server's descriptors and resident memory are read from /proc.
"""
import os
import resource
import select
import socket
import subprocess
import sys
import time

ADDR = (os.environ["SERVER_ADDR"], 2869)
URL = f"http://{ADDR[0]}:{ADDR[1]}/dms.xml"
PID = int(open(os.path.join(os.environ["HARNESS_TMP"], "server.pid")).read())


def server_facts():
    fds = len(os.listdir(f"/proc/{PID}/fd"))
    rss = 0
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, rss


def fresh_client():
    """Seconds to a complete /dms.xml, or a failure text."""
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "10",
                        URL], capture_output=True, text=True)
    code, _, seconds = r.stdout.partition(" ")
    return f"{float(seconds):.3f} s" if code == "200" else f"failed ({code or 'no answer'})"


def connect_many(n):
    socks = []
    for _ in range(n):
        try:
            s = socket.create_connection(ADDR, timeout=5)
            s.setblocking(False)
            socks.append(s)
        except OSError:
            break
    return socks


def still_open(socks):
    """Connections the server has not closed yet. Nothing is read: an
    attacker that never reads must stay one while it is measured."""
    poller = select.poll()
    for s in socks:
        poller.register(s, select.POLLRDHUP)
    ended = {fd for fd, ev in poller.poll(0) if ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR)}
    return sum(1 for s in socks if s.fileno() not in ended)


def report(name, socks, start, at):
    fds, rss = server_facts()
    print(f"| {name} | {at:>4.0f} s | {len(socks)} | {still_open(socks)} | {fresh_client()} | {fds} | {rss} |",
          flush=True)


def slowloris(n, period, seconds, marks):
    socks = connect_many(n)
    for s in socks:
        try:
            s.send(f"GET /dms.xml HTTP/1.1\r\nHOST: {ADDR[0]}:{ADDR[1]}\r\n".encode())
        except OSError:
            pass
    start = time.monotonic()
    next_drip = start + period
    for mark in marks:
        while time.monotonic() - start < mark:
            if time.monotonic() >= next_drip:
                for s in socks:
                    try:
                        s.send(b"X")
                    except OSError:
                        pass
                next_drip += period
            time.sleep(0.05)
        report(f"slowloris {n}, 1 byte / {period} s", socks, start, mark)
    for s in socks:
        s.close()


def pinned(n, marks):
    socks = connect_many(n)
    for s in socks:
        try:
            s.send(f"POST /upnp/control/ContentDirectory HTTP/1.1\r\nHOST: {ADDR[0]}:{ADDR[1]}\r\nSOAPACTION: \"x#Browse\"\r\n"
                   "CONTENT-TYPE: text/xml\r\nCONTENT-LENGTH: 100000\r\n\r\n".encode())
        except OSError:
            pass
    start = time.monotonic()
    for mark in marks:
        time.sleep(max(0, start + mark - time.monotonic()))
        report(f"pinned bodies {n}", socks, start, mark)
    for s in socks:
        s.close()


def pipelining(n, marks):
    socks = connect_many(n)
    one = f"GET /ContentDirectory.xml HTTP/1.1\r\nHOST: {ADDR[0]}:{ADDR[1]}\r\n\r\n".encode()
    wire = one * (131072 // len(one))
    for s in socks:
        s.setblocking(True)
        s.settimeout(2)
        try:
            s.sendall(wire)
        except OSError:
            pass
        s.setblocking(False)
    start = time.monotonic()
    for mark in marks:
        time.sleep(max(0, start + mark - time.monotonic()))
        report(f"pipelining without reading {n}", socks, start, mark)
    for s in socks:
        s.close()


def idle(n):
    before_fds, before = server_facts()
    socks = connect_many(n)
    for s in socks:
        s.setblocking(True)
        s.settimeout(5)
        try:
            s.sendall(f"GET /dms.xml HTTP/1.1\r\nHOST: {ADDR[0]}:{ADDR[1]}\r\n\r\n".encode())
            data = b""
            while b"</root>" not in data:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
        except OSError:
            pass
    # Connections closed to make room linger for up to 2 s.
    time.sleep(3)
    report(f"idle keep-alive {n}", socks, 0, 3)
    fds, rss = server_facts()
    kept = still_open(socks)
    print(f"RSS per idle connection: {(rss - before) * 1024 / max(1, kept):.0f} bytes "
          f"({before} KiB before, {rss} KiB with {kept} idle)")
    for s in socks:
        s.close()


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    which = sys.argv[1]
    print(f"| attack | at | conns | open (client view) | fresh client /dms.xml | server fds | server RSS KiB |")
    print("|---|---|---|---|---|---|---|")
    report("none", [], 0, 0)
    if which == "slowloris":
        slowloris(1100, 2, 40, [5, 35])
    elif which == "pinned":
        pinned(200, [5, 35])
    elif which == "pipelining":
        pipelining(10, [3, 35, 65])
    elif which == "idle":
        idle(800)
    return 0


if __name__ == "__main__":
    sys.exit(main())
