"""Client side of load_fault_bench.sh (runs in the client namespace of the
harness). One row per run; every loop is bounded by a count and a time.

Rows:
  crowd      5000 idle connections from 20 client addresses plus 300
             slowloris connections, while one client streams a large file
             and another browses: stream rate and Browse latency alone and
             under the crowd; what the connection bounds kept.
  million    one million requests over keep-alive (ab -k) and one million
             over new connections (ab): descriptors and RSS before and after.
  vanish     1000 clients each vanishing mid-stream, mid-SOAP body and
             mid-upload: descriptors and RSS before and after.
  soap       SOAP bodies past the bound (200 at once) and 200 pinned SOAP
             bodies; a fresh Browse meanwhile.
  subscribe  a SUBSCRIBE flood (2000 on one service): granted, refused, and
             how the refusal reads; RSS.
  fill       a chunked upload that never ends: where the server stops it,
             what it answers, what stays on disk.
  ssdp       M-SEARCH ssdp:all unicast and multicast: answer bytes per
             request byte.
"""
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "net"))
import dms_wire as w  # noqa: E402

PID = w.server_pid()
SERVER = os.environ["SERVER_ADDR"]
CLIENT = os.environ["CLIENT_ADDR"]
CLIENT_IF = os.environ["CLIENT_IF"]
STATE = os.environ.get("STATE", "")


def facts():
    return w.server_fds(PID), w.server_rss_kib(PID)


def say(text):
    print(text, flush=True)


def big_item():
    """The resource path of the largest MP3 item and its size."""
    best = (None, 0)
    for path in w.items().values():
        if not path.endswith(".mp3"):
            continue
        code, head, _ = w.ask(w.get(path).replace(b"GET", b"HEAD", 1))
        size = int(head.lower().split("content-length:")[1].split()[0]) if code == 200 else 0
        if size > best[1]:
            best = (path, size)
    return best


def stream_rate(path, seconds):
    """Bytes per second of one client reading path at full rate, again and
    again, for about seconds (curl, one connection per pass)."""
    got = spent = 0.0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        left = max(1.0, end - time.monotonic())
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", f"{left:.1f}", "-w",
                            "%{size_download} %{time_total}", f"http://{SERVER}:{w.PORT}{path}"],
                           capture_output=True, text=True)
        size, _, total = r.stdout.partition(" ")
        got += float(size or 0)
        spent += float(total or 0)
    return got / spent if spent else 0.0


def find_container(title):
    """The identifier of the first container with this title, or "0"."""
    queue, seen = ["0"], set()
    while queue:
        cid = queue.pop(0)
        if cid in seen:
            continue
        seen.add(cid)
        _, didl = w.browse(cid)
        for oid, name in re.findall(r'<container id="([^"]+)".*?<dc:title>([^<]*)</dc:title>', didl, re.S):
            if name == title:
                return oid
            queue.append(oid)
    return "0"


BROWSED = "0"  # the container that the Browse figures are taken on


def browse_times(n, stop=None):
    """Seconds of n Browse requests (up to 250 children each), each on a new
    connection."""
    times = []
    for _ in range(n):
        if stop and stop.is_set():
            break
        t = time.monotonic()
        code, _ = w.browse(BROWSED)
        times.append(time.monotonic() - t if code == 200 else float("inf"))
    return times


def pct(times, p):
    s = sorted(times)
    return s[min(len(s) - 1, int(len(s) * p / 100))] if s else float("nan")


def add_addresses(n):
    """n more client addresses in the client namespace (10.90.x.10 on)."""
    base = CLIENT.rsplit(".", 1)[0]
    out = []
    for i in range(n):
        a = f"{base}.{10 + i}"
        subprocess.run(["ip", "addr", "add", f"{a}/24", "dev", CLIENT_IF], check=False)
        out.append(a)
    return out


def open_from(source, n, first=b""):
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(3)
        try:
            s.bind((source, 0))
            s.connect(w.ADDR)
            if first:
                s.send(first)
            s.setblocking(False)
            socks.append(s)
        except OSError:
            s.close()
            break
    return socks


def still_open(socks):
    import select
    poller = select.poll()
    for s in socks:
        poller.register(s, select.POLLRDHUP)
    ended = {fd for fd, ev in poller.poll(0) if ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR)}
    return sum(1 for s in socks if s.fileno() not in ended)


def crowd():
    global BROWSED
    path, size = big_item()
    BROWSED = find_container("Many")
    _, didl = w.browse(BROWSED)
    say(f"stream item {path}, {size / 1e6:.0f} MB; Browse of container {BROWSED} "
        f"({didl.count('<item')} items, {len(didl)} bytes of DIDL-Lite)")
    alone = stream_rate(path, 5)
    t_alone = browse_times(300)
    fds0, rss0 = facts()
    say(f"alone: stream {alone / 1e6:.0f} MB/s; Browse p50 {pct(t_alone, 50) * 1e3:.1f} ms, "
        f"p99 {pct(t_alone, 99) * 1e3:.1f} ms; server {fds0} fds, {rss0} KiB")

    addresses = add_addresses(22)
    idle = []
    for a in addresses[:20]:
        idle += open_from(a, 250)
    head = f"GET /dms.xml HTTP/1.1\r\nHOST: {SERVER}:{w.PORT}\r\n".encode()
    loris = []
    for a in addresses[20:]:
        loris += open_from(a, 150, head)
    time.sleep(1)
    fds1, rss1 = facts()
    say(f"crowd: {len(idle)} idle and {len(loris)} slowloris connections made; the server kept "
        f"{still_open(idle)} idle and {still_open(loris)} slowloris; {fds1} fds, {rss1} KiB")

    quiet = stream_rate(path, 5)
    say(f"under the crowd, nobody browsing: stream {quiet / 1e6:.0f} MB/s ({100 * quiet / max(alone, 1):.0f}% of alone)")

    stop = threading.Event()
    loaded = []

    def browser():
        loaded.extend(browse_times(300, stop))

    def drip():
        # One header byte every 3 s on every slowloris connection, 10 rounds.
        for _ in range(10):
            if stop.wait(3):
                return
            for s in loris:
                try:
                    s.send(b"X")
                except OSError:
                    pass

    threads = [threading.Thread(target=browser), threading.Thread(target=drip)]
    for t in threads:
        t.start()
    under = stream_rate(path, 5)
    for t in threads[:1]:
        t.join(60)
    stop.set()
    threads[1].join()
    fds2, rss2 = facts()
    say(f"under the crowd, browsing: stream {under / 1e6:.0f} MB/s ({100 * under / max(alone, 1):.0f}% of alone); "
        f"Browse p50 {pct(loaded, 50) * 1e3:.1f} ms, p99 {pct(loaded, 99) * 1e3:.1f} ms over {len(loaded)}; "
        f"kept {still_open(idle)} idle, {still_open(loris)} slowloris; {fds2} fds, {rss2} KiB")
    for s in idle + loris:
        s.close()
    n = w.wait_fds(PID, fds0, 20)
    say(f"after: {n} fds (baseline {fds0}), {w.server_rss_kib(PID)} KiB")


def ab(keep_alive, n, concurrency=50):
    args = ["ab", "-q", "-n", str(n), "-c", str(concurrency), "-s", "10", "-r"]
    if keep_alive:
        args.append("-k")
    t = time.monotonic()
    r = subprocess.run(args + [f"http://{SERVER}:{w.PORT}/dms.xml"], capture_output=True, text=True)
    elapsed = time.monotonic() - t
    lines = {k.strip(): v.strip() for k, _, v in (l.partition(":") for l in r.stdout.splitlines()) if v}
    return elapsed, lines


def million():
    # Closed connections are the client's to keep in TIME_WAIT when the
    # server closes first; in this namespace only.
    subprocess.run(["sysctl", "-q", "-w", "net.ipv4.tcp_tw_reuse=1", "net.ipv4.ip_local_port_range=1024 65000"],
                   check=False)
    n = int(os.environ.get("MILLION", "1000000"))
    ab(True, 2000)
    fds0, rss0 = facts()
    say(f"before: {fds0} fds, {rss0} KiB")
    for keep_alive in (True, False):
        elapsed, out = ab(keep_alive, n)
        fds, rss = facts()
        settled = w.wait_fds(PID, fds0, 10)
        say(f"{n} requests {'over keep-alive' if keep_alive else 'on new connections'}: {elapsed:.0f} s, "
            f"{out.get('Requests per second', '?')} req/s, complete {out.get('Complete requests', '?')}, "
            f"failed {out.get('Failed requests', '?')}, non-2xx {out.get('Non-2xx responses', '0')}; "
            f"server {fds} fds at the end, {settled} settled (before {fds0}); RSS {rss} KiB (before {rss0})")


def vanish():
    path, _ = big_item()
    rounds = int(os.environ.get("VANISH", "1000"))
    browse = w.soap("Browse", w.browse_args("0"))

    def mid_stream():
        s = w.connect()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(w.get(path))
        s.recv(1024)
        w.vanish(s)

    def mid_soap():
        s = w.connect()
        s.sendall(browse[:len(browse) - 40])
        w.vanish(s)

    def mid_upload():
        oid, _ = w.make_upload(PID, STATE)
        s = w.connect()
        s.sendall(w.upload_head(f"/{oid}.mp3", 1 << 20))
        w.read_interim(s)
        s.sendall(b"\xff" * 65536)
        w.vanish(s)

    # Three rounds each: memory that the allocator keeps after the first
    # is no leak; growth from round to round would be.
    for name, fault, n in [("stream", mid_stream, rounds), ("SOAP body", mid_soap, rounds),
                           ("upload", mid_upload, rounds // 4)]:
        fault()
        time.sleep(2.5)  # closed connections linger up to 2 s
        fds0 = w.wait_fds(PID, 0, 0.5)
        loop0 = w.loop_entries(PID, STATE)
        for round_no in range(3):
            rss0 = w.server_rss_kib(PID)
            t = time.monotonic()
            for _ in range(n):
                fault()
            elapsed = time.monotonic() - t
            fds = w.wait_fds(PID, fds0, 20)
            time.sleep(1)
            loop = w.wait_loop(PID, STATE, loop0, 10)
            say(f"round {round_no + 1}: {n} clients vanishing mid-{name} in {elapsed:.1f} s: fds {fds0} -> {fds}, "
                f"loop entries (reads, writes, timers, posted) {loop0} -> {loop}, "
                f"RSS {rss0} -> {w.server_rss_kib(PID)} KiB")
    left = sorted(os.listdir(os.path.join(STATE, "upload")))
    code, didl = w.browse("2")
    say(f"upload folder after the cut-off uploads: {len(left)} files; Upload Files has "
        f"{didl.count('<item')} items (Browse {code})")


def fresh_browse():
    t = time.monotonic()
    code, _ = w.browse("0")
    return f"{(time.monotonic() - t) * 1e3:.1f} ms" if code == 200 else f"failed ({code})"


def soap_rows():
    fds0, rss0 = facts()
    say(f"before: {fds0} fds, {rss0} KiB; Browse {fresh_browse()}")
    # Past the bound, 200 at once, each sending 2 MiB.
    huge_head = (f"POST {w.CONTROL} HTTP/1.1\r\n{w.HOST}SOAPACTION: \"{w.CDS}#Browse\"\r\n"
                 f"CONTENT-LENGTH: {2 << 20}\r\n\r\n<a>").encode()
    socks = [s for s in (w.connect() for _ in range(200))]
    answers = {}
    t = time.monotonic()

    def push(s):
        try:
            s.sendall(huge_head)
            s.sendall(b"x" * (2 << 20))
        except OSError:
            pass

    threads = [threading.Thread(target=push, args=(s,)) for s in socks]
    for th in threads:
        th.start()
    mid = fresh_browse()
    for s in socks:
        code = w.read_response(s)[0]
        answers[code] = answers.get(code, 0) + 1
    for th in threads:
        th.join(30)
    fds, rss = facts()
    say(f"200 SOAP bodies of 2 MiB (bound 1 MiB): answers {answers} in {time.monotonic() - t:.1f} s; "
        f"Browse meanwhile {mid}; {fds} fds, {rss} KiB")
    for s in socks:
        s.close()
    # Just under the bound, held open 10 bytes before the end: what the
    # bodies in flight cost together.
    under = (1 << 20) - 64
    held = []
    t = time.monotonic()
    for _ in range(200):
        s = w.connect()
        try:
            s.sendall((f"POST {w.CONTROL} HTTP/1.1\r\n{w.HOST}SOAPACTION: \"{w.CDS}#Browse\"\r\n"
                       f"CONTENT-LENGTH: {under}\r\n\r\n<a>").encode() + b"x" * (under - 13))
        except OSError:
            pass
        held.append(s)
    time.sleep(1)
    fds, rss = facts()
    say(f"200 SOAP bodies of 1 MiB held 10 bytes before their end: {still_open(held)} open, {fds} fds, "
        f"{rss} KiB (before {rss0}); Browse {fresh_browse()}")
    for s in held:
        s.close()
    # Pinned: the header says 100000 bytes, 10 come.
    pinned = []
    for _ in range(200):
        s = w.connect()
        s.sendall((f"POST {w.CONTROL} HTTP/1.1\r\n{w.HOST}SOAPACTION: \"{w.CDS}#Browse\"\r\n"
                   "CONTENT-LENGTH: 100000\r\n\r\n<s:Envelo").encode())
        pinned.append(s)
    t = time.monotonic()
    marks = []
    for at in (2, 12, 35):
        time.sleep(max(0, t + at - time.monotonic()))
        fds, rss = facts()
        marks.append(f"at {at} s: {still_open(pinned)} open, {fds} fds, {rss} KiB, Browse {fresh_browse()}")
    say("200 pinned SOAP bodies: " + "; ".join(marks))
    for s in pinned:
        s.close()
    say(f"after: {w.wait_fds(PID, fds0, 20)} fds, {w.server_rss_kib(PID)} KiB")


def subscribe():
    fds0, rss0 = facts()
    codes = {}
    t = time.monotonic()
    n = int(os.environ.get("SUBSCRIPTIONS", "2000"))
    for i in range(n):
        code, head, _ = w.ask((f"SUBSCRIBE {w.EVENT} HTTP/1.1\r\n{w.HOST}CALLBACK: <http://{CLIENT}:9/{i}>\r\n"
                               "NT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n").encode())
        codes[code] = codes.get(code, 0) + 1
    fds, rss = facts()
    say(f"{n} SUBSCRIBEs to one service in {time.monotonic() - t:.1f} s: answers {codes}; "
        f"fds {fds0} -> {fds}, RSS {rss0} -> {rss} KiB; Browse {fresh_browse()}")


def fill():
    oid, path = w.make_upload(PID, STATE)
    s = w.connect(timeout=30)
    s.sendall(w.upload_head(f"/{oid}.mp3", chunked=True))
    say(f"interim answer {w.read_interim(s)}")
    piece = b"\xff" * (1 << 20)
    chunk = b"%x\r\n%s\r\n" % (len(piece), piece)
    sent = 0
    t = time.monotonic()
    limit = int(os.environ.get("FILL_LIMIT_GIB", "6")) << 30
    try:
        while sent < limit and time.monotonic() - t < 120:
            s.sendall(chunk)
            sent += len(piece)
    except OSError as e:
        say(f"sending stopped: {e.__class__.__name__}")
    elapsed = time.monotonic() - t
    s.settimeout(5)
    code = w.read_response(s)[0]
    size_at_end = os.path.getsize(path) if os.path.exists(path) else None
    s.close()
    # A body that was not stopped is cut off here: the upload fails.
    deadline = time.monotonic() + 10
    while os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.1)
    say(f"the file held {size_at_end} bytes when the client stopped")
    size = os.path.getsize(path) if os.path.exists(path) else None
    say(f"sent {sent / (1 << 30):.2f} GiB in {elapsed:.1f} s; answer {code}; the file "
        f"{'is gone' if size is None else f'holds {size} bytes'}; GET of the item: {w.ask(w.get(f'/{oid}.mp3'))[0]}; "
        f"server {facts()[0]} fds")


def ssdp():
    def answers(target, message, seconds=3):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(CLIENT))
        s.bind((CLIENT, 0))
        s.settimeout(0.2)
        sent = got = count = 0
        for _ in range(20):
            s.sendto(message, target)
            sent += len(message)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                data = s.recv(65536)
                got += len(data)
                count += 1
            except socket.timeout:
                pass
        s.close()
        return sent, got, count

    for name, target, mx in [("unicast", (SERVER, 1900), 1), ("multicast", ("239.255.255.250", 1900), 1)]:
        msg = (f"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: {mx}\r\n"
               "ST: ssdp:all\r\n\r\n").encode()
        sent, got, count = answers(target, msg)
        say(f"20 M-SEARCH ssdp:all {name}: {sent} bytes sent, {count} answers of {got} bytes "
            f"(x{got / max(sent, 1):.1f})")


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rows = {"crowd": crowd, "million": million, "vanish": vanish, "soap": soap_rows, "subscribe": subscribe,
            "fill": fill, "ssdp": ssdp}
    which = sys.argv[1]
    say(f"== {which}")
    rows[which]()
    return 0


if __name__ == "__main__":
    sys.exit(main())
