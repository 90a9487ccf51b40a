"""Raw-socket helpers for the fault tests and the load benchmark: requests
written byte by byte (so that malformed ones can be sent), the server's
descriptors and memory from /proc, SOAP envelopes, a tree walk by Browse,
and provisional upload items made by the host (dms_upload_host: SIGUSR1).

Runs in the client namespace of the harness (SERVER_ADDR, HARNESS_TMP)."""
import os
import re
import signal
import socket
import time

PORT = 2869
ADDR = (os.environ.get("SERVER_ADDR", "127.0.0.1"), PORT)
HOST = f"HOST: {ADDR[0]}:{PORT}\r\n"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
CONTROL = "/upnp/control/ContentDirectory"
EVENT = "/upnp/event/ContentDirectory"


def server_pid():
    return int(open(os.path.join(os.environ["HARNESS_TMP"], "server.pid")).read())


def server_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def server_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_fds(pid, at_most, seconds):
    """The descriptor count once it is at most at_most, or the last count
    seen when seconds pass first."""
    deadline = time.monotonic() + seconds
    while True:
        n = server_fds(pid)
        if n <= at_most or time.monotonic() >= deadline:
            return n
        time.sleep(0.05)


def connect(timeout=5):
    return socket.create_connection(ADDR, timeout=timeout)


def read_response(s, limit=1 << 20, with_body=True):
    """(status code, headers text, body) of one response read from s; the
    body by CONTENT-LENGTH, or up to the close (none without with_body, as
    for HEAD). Status 0 when the server closed without an answer, -1 when it
    did not answer in time."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            d = s.recv(65536)
            if not d:
                return 0 if not data else -1, data.decode(errors="replace"), b""
            data += d
    except (socket.timeout, ConnectionResetError):
        return (0 if not data else -1), data.decode(errors="replace"), b""
    head, _, body = data.partition(b"\r\n\r\n")
    text = head.decode(errors="replace")
    m = re.match(r"HTTP/1\.\d (\d{3})", text)
    code = int(m.group(1)) if m else -1
    cl = re.search(r"(?im)^content-length:\s*(\d+)", text)
    want = int(cl.group(1)) if cl else None
    if not with_body:
        want = 0
    try:
        while (want is None or len(body) < want) and len(body) < limit:
            d = s.recv(65536)
            if not d:
                break
            body += d
    except (socket.timeout, ConnectionResetError):
        pass
    return code, text, body


def ask(raw, timeout=5):
    """Sends raw bytes on a new connection; (status, headers, body)."""
    with connect(timeout) as s:
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_response(s, with_body=not raw.startswith(b"HEAD "))


def get(path, extra=""):
    return f"GET {path} HTTP/1.1\r\n{HOST}{extra}\r\n".encode()


def envelope(action, args, service=CDS):
    """A SOAP envelope; args is a dict of arguments or the body text itself."""
    inner = args if isinstance(args, str) else "".join(f"<{k}>{v}</{k}>" for k, v in args.items())
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action} xmlns:u="{service}">{inner}</u:{action}></s:Body></s:Envelope>').encode()


def soap_post(body, action, service=CDS, path=CONTROL):
    """A SOAP request carrying body (bytes) as it is."""
    return (f"POST {path} HTTP/1.1\r\n{HOST}CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
            f"SOAPACTION: \"{service}#{action}\"\r\nCONTENT-LENGTH: {len(body)}\r\n\r\n").encode() + body


def soap(action, args, service=CDS, path=CONTROL):
    return soap_post(envelope(action, args, service), action, service, path)


def browse_args(object_id="0", flag="BrowseDirectChildren", start=0, count=0, sort=""):
    return {"ObjectID": object_id, "BrowseFlag": flag, "Filter": "*", "StartingIndex": str(start),
            "RequestedCount": str(count), "SortCriteria": sort}


def unescape(text):
    return text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&")


def browse(object_id, timeout=10):
    """(status, DIDL-Lite text) of BrowseDirectChildren of object_id."""
    code, _, body = ask(soap("Browse", browse_args(object_id)), timeout)
    m = re.search(rb"<Result>(.*)</Result>", body, re.S)
    return code, unescape(m.group(1).decode()) if m else ""


def items(root="0"):
    """Every item below root: {object id: resource path}."""
    found, queue, seen = {}, [root], set()
    while queue:
        cid = queue.pop(0)
        if cid in seen:
            continue
        seen.add(cid)
        _, didl = browse(cid)
        queue += re.findall(r'<container id="([^"]+)"', didl)
        for oid, res in re.findall(r'<item id="([^"]+)".*?<res[^>]*>http://[^/]+(/[^<]*)</res>', didl, re.S):
            found[oid] = res
    return found


def make_upload(pid, state_dir):
    """Asks the host for a provisional upload item: (object id, file path)."""
    listing = os.path.join(state_dir, "uploads")
    before = open(listing).read().splitlines() if os.path.exists(listing) else []
    os.kill(pid, signal.SIGUSR1)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        lines = open(listing).read().splitlines() if os.path.exists(listing) else []
        if len(lines) > len(before):
            oid, path = lines[-1].split(" ", 1)
            return oid, path
        time.sleep(0.02)
    raise RuntimeError("the host made no upload item")


def loop_entries(pid, state_dir):
    """The host's event loop: (reads, writes, timers, posted) pending."""
    listing = os.path.join(state_dir, "loop")
    before = open(listing).read().splitlines() if os.path.exists(listing) else []
    os.kill(pid, signal.SIGUSR2)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        lines = open(listing).read().splitlines() if os.path.exists(listing) else []
        if len(lines) > len(before):
            return tuple(int(x) for x in lines[-1].split())
        time.sleep(0.02)
    raise RuntimeError("the host did not report its loop")


def wait_loop(pid, state_dir, at_most, seconds):
    """The loop's entries once none is above at_most, or the last ones seen
    when seconds pass first (closed connections linger a little)."""
    deadline = time.monotonic() + seconds
    while True:
        now = loop_entries(pid, state_dir)
        if all(a <= b for a, b in zip(now, at_most)) or time.monotonic() >= deadline:
            return now
        time.sleep(0.1)


def upload_head(path, length=None, chunked=False, expect=True):
    framing = "TRANSFER-ENCODING: chunked\r\n" if chunked else f"CONTENT-LENGTH: {length}\r\n"
    return (f"POST {path} HTTP/1.1\r\n{HOST}CONTENT-TYPE: audio/mpeg\r\n{framing}" +
            ("EXPECT: 100-continue\r\n" if expect else "") + "\r\n").encode()


def read_interim(s):
    """The status of the interim (or final) answer to an upload's header."""
    data = b""
    while b"\r\n\r\n" not in data:
        d = s.recv(4096)
        if not d:
            return 0
        data += d
    m = re.match(rb"HTTP/1\.\d (\d{3})", data)
    return int(m.group(1)) if m else -1


def vanish(s):
    """Ends a connection the way a client that disappears does: reset."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()
