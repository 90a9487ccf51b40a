#!/usr/bin/python3
"""Faults against the whole server (dms_upload_host on a small library):
- a barrage of malformed requests, one per parser error path (request line,
  headers, framing, chunks, SOAP envelope, Browse and Search arguments,
  SUBSCRIBE headers, Range and TimeSeekRange), each answered with its status
  while the server goes on serving;
- SOAP bodies held just short of their end are answered 503 once together
  they pass the budget of all connections, and give it back when they go;
- clients that vanish mid-stream, mid-upload and mid-SOAP body leave the
  server's descriptors and its event loop's entries (reads, writes, timers,
  posted events) where they were;
- an upload cut off leaves neither its file nor its item; a complete one is
  stored;
- an upload never writes outside the upload folder nor through a symlink;
- stopped, the server frees everything (a sanitized build checks it).

Run by the namespace harness as the client command (HARNESS_TMP, HARNESS,
STATE). Exit status 0 when every check passed."""
import os
import select
import socket
import subprocess
import sys
import time

import dms_wire as w

from checklist import check, failures


PID = w.server_pid()
STATE = os.environ["STATE"]
UPLOAD_DIR = os.path.join(STATE, "upload")


def serving():
    return w.ask(w.get("/dms.xml"))[0] == 200


def find_items():
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        found = w.items()
        if any(p.endswith(".mp3") for p in found.values()):
            return found
        time.sleep(0.2)
    return {}


ITEMS = find_items()
MP3 = next((p for p in ITEMS.values() if p.endswith(".mp3")), None)
BIG = max((p for p in ITEMS.values() if p.endswith(".mp3")),
          key=lambda p: int(w.ask(w.get(p).replace(b"GET", b"HEAD", 1))[1].lower().split("content-length:")[1].split()[0]),
          default=None)
check("the library is browsable", MP3 is not None and BIG is not None, ITEMS)
if MP3 is None:
    sys.exit(1)

H = w.HOST
CB = f"CALLBACK: <http://{os.environ.get('CLIENT_ADDR', '127.0.0.1')}:9/>\r\n"
POST_CDS = f"POST {w.CONTROL} HTTP/1.1\r\n{H}"
SOAP_HEADER = f"SOAPACTION: \"{w.CDS}#Browse\"\r\n"
BROWSE = w.browse_args("0")


def browse_with(**changes):
    args = dict(BROWSE)
    for k, v in changes.items():
        if v is None:
            args.pop(k)
        else:
            args[k] = v
    return w.soap("Browse", args)


def search(criteria):
    return w.soap("Search", {"ContainerID": "0", "SearchCriteria": criteria, "Filter": "*",
                             "StartingIndex": "0", "RequestedCount": "0", "SortCriteria": ""})


# (what, raw request, expected status)
BARRAGE = [
    ("request line: unknown method", f"FOO /dms.xml HTTP/1.1\r\n{H}\r\n", 501),
    ("request line: binary garbage", b"\x01\x02\x03 \xff\xfe\r\n\r\n", 400),
    ("request line: no URI", f"GET  HTTP/1.1\r\n{H}\r\n", 400),
    ("headers: HTTP/1.1 without HOST", "GET /dms.xml HTTP/1.1\r\n\r\n", 400),
    ("headers: a HOST that is not this machine", "GET /dms.xml HTTP/1.1\r\nHOST: rebind.example\r\n\r\n", 400),
    # A line that is no header is stepped over, as old clients send them.
    ("headers: a line that is no header", f"GET /dms.xml HTTP/1.1\r\n{H}Bad Name: x\r\n\r\n", 200),
    ("headers: block past its bound", f"GET /dms.xml HTTP/1.1\r\n{H}" + "X-Pad: " + "a" * 1100000 + "\r\n\r\n", 400),
    ("framing: two CONTENT-LENGTHs", f"{POST_CDS}CONTENT-LENGTH: 5\r\nCONTENT-LENGTH: 6\r\n\r\nhello", 400),
    ("framing: CONTENT-LENGTH with TRANSFER-ENCODING",
     f"{POST_CDS}CONTENT-LENGTH: 5\r\nTRANSFER-ENCODING: chunked\r\n\r\n0\r\n\r\n", 400),
    ("framing: CONTENT-LENGTH not a number", f"{POST_CDS}CONTENT-LENGTH: 5x\r\n\r\nhello", 400),
    ("framing: an unknown transfer coding", f"{POST_CDS}TRANSFER-ENCODING: gzip\r\n\r\n", 501),
    ("chunks: size not hexadecimal", f"{POST_CDS}{SOAP_HEADER}TRANSFER-ENCODING: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400),
    ("chunks: data without its line end",
     f"{POST_CDS}{SOAP_HEADER}TRANSFER-ENCODING: chunked\r\n\r\n3\r\n<a>XX0\r\n\r\n", 400),
    ("chunks: a size that does not fit", f"{POST_CDS}{SOAP_HEADER}TRANSFER-ENCODING: chunked\r\n\r\nFFFFFFFFFF\r\n", 400),
    ("SOAP: body not XML", w.soap_post(b"this is no XML", "Browse"), 400),
    ("SOAP: envelope not closed properly", w.soap_post(w.envelope("Browse", BROWSE).replace(b"</s:Body>", b"</s:Bod>"), "Browse"), 400),
    ("SOAP: an element never closed", w.soap_post(w.envelope("Browse", BROWSE).replace(b"</s:Envelope>", b""), "Browse"), 400),
    ("SOAP: a document type declaration",
     w.soap_post(w.envelope("Browse", BROWSE).replace(b"?>", b'?><!DOCTYPE s:Envelope [<!ENTITY e "0">]>', 1)
                 .replace(b"<ObjectID>0<", b"<ObjectID>&e;<"), "Browse"), 400),
    ("SOAP: body past its bound", f"{POST_CDS}{SOAP_HEADER}CONTENT-LENGTH: {(1 << 20) + 1}\r\n\r\n<a>" + "x" * (1 << 20), 413),
    ("SOAP: body without the action named", w.soap_post(w.envelope("Nothing", ""), "Browse"), 500),
    ("SOAP: unknown action", w.soap("Frobnicate", ""), 500),
    ("SOAP: unknown service", w.soap("Browse", BROWSE).replace(b"ContentDirectory:1#", b"Nope:1#"), 500),
    ("Browse: argument missing", browse_with(BrowseFlag=None), 500),
    ("Browse: flag unknown", browse_with(BrowseFlag="Sideways"), 500),
    ("Browse: no such object", browse_with(ObjectID="99999"), 500),
    ("Browse: sort criteria malformed", browse_with(SortCriteria="title"), 500),
    ("Search: criteria malformed", search("dc:title === ("), 500),
    ("SUBSCRIBE: no CALLBACK", f"SUBSCRIBE {w.EVENT} HTTP/1.1\r\n{H}NT: upnp:event\r\n\r\n", 412),
    ("SUBSCRIBE: NT not upnp:event", f"SUBSCRIBE {w.EVENT} HTTP/1.1\r\n{H}{CB}NT: upnp:foo\r\n\r\n", 412),
    ("SUBSCRIBE: CALLBACK without a URL", f"SUBSCRIBE {w.EVENT} HTTP/1.1\r\n{H}CALLBACK: http://x\r\nNT: upnp:event\r\n\r\n", 412),
    ("SUBSCRIBE: SID with CALLBACK", f"SUBSCRIBE {w.EVENT} HTTP/1.1\r\n{H}SID: uuid:1\r\n{CB}NT: upnp:event\r\n\r\n", 400),
    ("SUBSCRIBE: renewal of an unknown SID", f"SUBSCRIBE {w.EVENT} HTTP/1.1\r\n{H}SID: uuid:1\r\n\r\n", 412),
    ("SUBSCRIBE: no such event URL", f"SUBSCRIBE /upnp/event/Nope HTTP/1.1\r\n{H}{CB}NT: upnp:event\r\n\r\n", 404),
    ("UNSUBSCRIBE: no SID", f"UNSUBSCRIBE {w.EVENT} HTTP/1.1\r\n{H}\r\n", 412),
    ("Range: past the end", w.get(MP3, "RANGE: bytes=999999999-\r\n"), 416),
    ("TimeSeekRange: no npt", w.get(MP3, "TIMESEEKRANGE.DLNA.ORG: bytes=1-\r\n"), 416),
    ("TimeSeekRange: not a time", w.get(MP3, "TIMESEEKRANGE.DLNA.ORG: npt=abc-\r\n"), 400),
    ("TimeSeekRange: end before start", w.get(MP3, "TIMESEEKRANGE.DLNA.ORG: npt=10-5\r\n"), 400),
    ("path: traversal", f"GET /../../../etc/passwd HTTP/1.1\r\n{H}\r\n", 403),
    ("path: encoded traversal", f"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n{H}\r\n", 403),
    ("POST: to an item that is no upload", w.upload_head(MP3, 3), 400),
    ("POST: to nothing", f"POST /nothing HTTP/1.1\r\n{H}CONTENT-LENGTH: 3\r\n\r\nabc", 404),
]


def barrage():
    for what, raw, want in BARRAGE:
        code, head, _ = w.ask(raw if isinstance(raw, bytes) else raw.encode("latin-1"))
        check(f"{what}: {want}", code == want, head.split("\r\n")[0] or "no answer")
    check("the server serves after the barrage", serving())
    code, didl = w.browse("0")
    check("Browse answers after the barrage", code == 200 and "<container" in didl, code)


def held_bodies():
    """Bodies just under HTTP_XML_BODY_MAX that stop short of their end share
    one budget of all connections: past it they are answered 503, and once
    they are gone Browse is served again."""
    under = (1 << 20) - 64
    head = (f"{POST_CDS}{SOAP_HEADER}CONTENT-LENGTH: {under}\r\n\r\n<a>").encode()
    held = []
    for _ in range(40):
        s = w.connect()
        try:
            s.sendall(head + b"x" * (under - 13))
        except OSError:
            pass
        held.append(s)
    # The refused ones are answered as their bodies are read; the others
    # wait for their end. On a slow machine the reading takes a while.
    deadline = time.monotonic() + 10
    ready = []
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now, _, _ = select.select(held, [], [], 0)
        if now and len(now) == len(ready):
            break
        ready = now
    ready, _, _ = select.select(held, [], [], 0)
    answers = [w.read_response(s)[0] for s in ready]
    refused = answers.count(503)
    check("bodies held past the shared budget are answered 503", 0 < refused == len(ready) < len(held), answers)
    for s in held:
        w.vanish(s)
    time.sleep(0.2)
    code, didl = w.browse("0")
    check("Browse is served once the held bodies are gone", code == 200 and "<container" in didl, code)


def vanish_mid_stream():
    s = w.connect()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(w.get(BIG))
    s.recv(1024)
    time.sleep(0.2)
    w.vanish(s)


def vanish_mid_soap():
    raw = w.soap("Browse", BROWSE)
    s = w.connect()
    s.sendall(raw[:len(raw) - 40])
    time.sleep(0.2)
    w.vanish(s)


def vanish_mid_upload(chunked=False, reset=True):
    """A client that stops mid-body: reset, or closed as a killed process's
    connection is (FIN: nothing of the server's was left unread)."""
    oid, path = w.make_upload(PID, STATE)
    s = w.connect()
    s.sendall(w.upload_head(f"/{oid}.mp3", None if chunked else 1 << 20, chunked=chunked))
    interim = w.read_interim(s)
    piece = b"\xff" * 100000
    s.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
    time.sleep(0.3)
    if reset:
        w.vanish(s)
    else:
        s.close()
    return oid, path, interim


def upload_gone(oid, path, seconds=5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not os.path.exists(path) and w.ask(w.get(f"/{oid}.mp3"))[0] == 404:
            return True
        time.sleep(0.05)
    return False


def vanishing_clients():
    # One of each first, so that whatever is made once (caches, buffers) is.
    vanish_mid_stream()
    vanish_mid_soap()
    oid, path, _ = vanish_mid_upload()
    upload_gone(oid, path)
    baseline = w.wait_fds(PID, 0, 1.0)
    time.sleep(2.5)  # connections closed so far linger at most 2 s
    entries = w.loop_entries(PID, STATE)
    rss = w.server_rss_kib(PID)
    for name, fault in [("stream", vanish_mid_stream), ("SOAP body", vanish_mid_soap)]:
        for _ in range(10):
            fault()
        n = w.wait_fds(PID, baseline, 10)
        check(f"clients vanishing mid-{name} leave {baseline} descriptors", n <= baseline, n)
    for chunked in (False, True):
        for reset in (True, False):
            oid, path, interim = vanish_mid_upload(chunked, reset)
            how = f"{'chunked' if chunked else 'by length'}, {'reset' if reset else 'closed'}"
            check(f"an upload ({how}) gets 100 Continue", interim == 100, interim)
            check(f"an upload cut off ({how}) leaves no file and no item", upload_gone(oid, path))
    n = w.wait_fds(PID, baseline, 10)
    check(f"clients vanishing mid-upload leave {baseline} descriptors", n <= baseline, n)
    now = w.wait_loop(PID, STATE, entries, 10)
    check(f"the loop holds no more than before (reads, writes, timers, posted: {entries})",
          all(a <= b for a, b in zip(now, entries)), now)
    print(f"     RSS {rss} KiB before, {w.server_rss_kib(PID)} KiB after", flush=True)
    code, didl = w.browse("2")
    check("Upload Files holds nothing after the cut-off uploads", code == 200 and "<item" not in didl, didl)


def upload(path, body, chunked=False):
    s = w.connect()
    if chunked:
        s.sendall(w.upload_head(path, chunked=True))
    else:
        s.sendall(w.upload_head(path, len(body)))
    interim = w.read_interim(s)
    if interim != 100:
        s.close()
        return interim
    try:
        if chunked:
            s.sendall(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
        else:
            s.sendall(body)
    except (BrokenPipeError, ConnectionResetError):
        pass
    code = w.read_response(s)[0]
    s.close()
    return code


def mp3_bytes():
    return w.ask(w.get(MP3))[2]


def uploads():
    body = mp3_bytes()
    for chunked in (False, True):
        oid, path = w.make_upload(PID, STATE)
        code = upload(f"/{oid}.mp3", body, chunked)
        kind = "chunked" if chunked else "by length"
        check(f"an upload {kind} is stored", code == 200 and open(path, "rb").read() == body, code)
        check(f"the uploaded item ({kind}) is served", w.ask(w.get(f"/{oid}.mp3"))[2] == body)

    # The target is the item's own file: a path that leaves the tree is no
    # item, and a symlink planted where the file will be is not followed.
    oid, path = w.make_upload(PID, STATE)
    outside = os.path.join(os.environ["HARNESS_TMP"], "outside.mp3")
    with open(outside, "wb") as f:
        f.write(b"untouched")
    for target in (f"/../{oid}.mp3", f"/%2e%2e/upload/{oid}.mp3", "/../../outside.mp3", f"/{oid}.mp3/../../outside.mp3"):
        code = upload(target, body)
        check(f"POST {target} is refused", code in (400, 403, 404), code)
    os.symlink(outside, path)
    code = upload(f"/{oid}.mp3", body)
    check("an upload onto a symlink is refused", code == 403, code)
    check("the symlink's target is untouched", open(outside, "rb").read() == b"untouched")
    os.unlink(path)
    inside = [n for n in os.listdir(UPLOAD_DIR)]
    check("nothing but the stored uploads is in the upload folder", len(inside) == 2, inside)


barrage()
held_bodies()
vanishing_clients()
uploads()
check("the server still serves at the end", serving())
# Stopped, the server frees everything; a sanitized build reports what is
# left behind (memory, a timer's holder) in its log.
subprocess.run([os.environ["HARNESS"], "stop"], check=False)
log = open(os.path.join(os.environ["HARNESS_TMP"], "server.log"), errors="replace").read()
check("the server stops cleanly", "dms_upload_host: stopped" in log and "Sanitizer" not in log,
      log[-2000:])
print(f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
