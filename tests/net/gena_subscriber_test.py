#!/usr/bin/python3
"""Subscribers in the client namespace against the device core with GENA
(gena_standin) in the server namespace: small HTTP listeners record every
NOTIFY they get, raw SUBSCRIBE and UNSUBSCRIBE requests drive the server, and
SIGUSR1 to the server reports a ContentDirectory change.

Run by the namespace harness as the client command (SERVER_ADDR, CLIENT_ADDR,
HARNESS, HARNESS_TMP). Exit status 0 when every check holds."""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

SERVER = os.environ["SERVER_ADDR"]
CLIENT = os.environ["CLIENT_ADDR"]
CDS = "/upnp/event/ContentDirectory"
CMS = "/upnp/event/ConnectionManager"
failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else f": {detail}"), flush=True)
    if not ok:
        failures.append(what)


class Listener:
    """A callback URL on CLIENT_ADDR; each connection carries one NOTIFY,
    answered 200."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind((CLIENT, 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.got = []
        self.cond = threading.Condition()
        threading.Thread(target=self.run, daemon=True).start()

    def url(self, path="/cb"):
        return f"http://{CLIENT}:{self.port}{path}"

    def run(self):
        while True:
            conn, _ = self.sock.accept()
            conn.settimeout(5)
            try:
                msg = read_message(conn)
                if msg:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 0\r\n\r\n")
            except OSError:
                msg = None
            conn.close()
            if msg:
                msg["at"] = time.monotonic()
                with self.cond:
                    self.got.append(msg)
                    self.cond.notify_all()

    def wait(self, n, limit=10.0):
        with self.cond:
            self.cond.wait_for(lambda: len(self.got) >= n, limit)
            return list(self.got)


def read_message(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().upper()] = value.strip()
    length = int(fields.get("CONTENT-LENGTH", "0"))
    while len(rest) < length:
        piece = conn.recv(4096)
        if not piece:
            break
        rest += piece
    return {"start": lines[0], "fields": fields, "body": rest[:length].decode("utf-8", "replace")}


def request(method, path, headers):
    """One request on its own connection; the answer as read_message gives it."""
    text = f"{method} {path} HTTP/1.1\r\nHOST: {SERVER}:2869\r\n"
    text += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
    with socket.create_connection((SERVER, 2869), timeout=10) as s:
        s.sendall(text.encode())
        return read_message(s)


def status(answer):
    return int(answer["start"].split()[1]) if answer else -1


def subscribe(path, callback, timeout=None):
    headers = {"CALLBACK": callback, "NT": "upnp:event"}
    if timeout:
        headers["TIMEOUT"] = timeout
    return request("SUBSCRIBE", path, headers)


def unsubscribe(path, sid):
    return request("UNSUBSCRIBE", path, {"SID": sid})


def server_pid():
    with open(os.path.join(os.environ["HARNESS_TMP"], "server.pid")) as f:
        return int(f.read().strip())


def change():
    os.kill(server_pid(), signal.SIGUSR1)


def update_id(msg):
    m = re.search(r"<SystemUpdateID>(\d+)</SystemUpdateID>", msg["body"])
    return int(m.group(1)) if m else None


def closed_port():
    s = socket.socket()
    s.bind((CLIENT, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def granted_timeouts():
    listener = Listener()
    for asked, granted in [("Second-1800", "Second-300"), ("Second-120", "Second-120"), (None, "Second-300"),
                           ("Second-infinite", "Second-300")]:
        answer = subscribe(CMS, f"<{listener.url()}>", asked)
        check(f"TIMEOUT {asked} is granted {granted}", answer["fields"].get("TIMEOUT") == granted, answer)
        unsubscribe(CMS, answer["fields"]["SID"])


def seq_and_changes():
    listener = Listener()
    answer = subscribe(CDS, f"<{listener.url()}>")
    check("SUBSCRIBE is answered 200", status(answer) == 200, answer)
    sid = answer["fields"]["SID"]
    got = listener.wait(1)
    check("the initial event arrives", len(got) == 1, got)
    first = got[0]
    check("the initial event has SEQ 0", first["fields"].get("SEQ") == "0", first)
    check("the initial event names the SID", first["fields"].get("SID") == sid, first)
    check("NT and NTS", first["fields"].get("NT") == "upnp:event" and
          first["fields"].get("NTS") == "upnp:propchange", first)
    start = update_id(first)
    check("the initial event carries SystemUpdateID", start is not None, first)
    change()
    got = listener.wait(2)
    check("a change gives SEQ 1", len(got) == 2 and got[1]["fields"].get("SEQ") == "1", got)
    check("with the new SystemUpdateID", len(got) == 2 and update_id(got[1]) == start + 1, got)
    time.sleep(1.2)
    change()
    got = listener.wait(3)
    check("the next change gives SEQ 2", len(got) == 3 and got[2]["fields"].get("SEQ") == "2", got)
    unsubscribe(CDS, sid)
    time.sleep(1.2)  # moderation of these changes is over


def burst():
    listener = Listener()
    sid = subscribe(CDS, f"<{listener.url()}>")["fields"]["SID"]
    listener.wait(1)
    time.sleep(0.1)
    for _ in range(3):
        change()
        time.sleep(0.16)
    got = listener.wait(3, 5.0)
    time.sleep(1.5)
    got = listener.wait(99, 0.1)
    check("three changes in half a second give two events", len(got) == 3, [g["fields"].get("SEQ") for g in got])
    if len(got) == 3:
        gap = got[2]["at"] - got[1]["at"]
        print(f"     the second event came {gap:.3f} s after the first", flush=True)
        check("the second about a second after the first", 0.7 <= gap <= 2.0, gap)
        check("the second carries the last value", update_id(got[2]) == update_id(got[1]) + 2, got)
    unsubscribe(CDS, sid)
    time.sleep(1.2)


def expiry():
    listener = Listener()
    answer = subscribe(CDS, f"<{listener.url()}>", "Second-1")
    check("TIMEOUT Second-1 is granted", answer["fields"].get("TIMEOUT") == "Second-1", answer)
    listener.wait(1)
    time.sleep(1.6)
    renewal = request("SUBSCRIBE", CDS, {"SID": answer["fields"]["SID"], "TIMEOUT": "Second-60"})
    check("an expired subscription cannot be renewed", status(renewal) == 412, renewal)
    change()
    time.sleep(0.5)
    check("an expired subscription gets no event", len(listener.wait(2, 0.1)) == 1)
    time.sleep(1.2)


# GENA_MAX_SUBSCRIPTIONS_PER_CLIENT: one client address holds at most this
# many subscriptions of a service (the total of 256 needs many clients).
PER_CLIENT = 16


def limit():
    dead = f"<http://{CLIENT}:{closed_port()}/cb>"
    sids = []
    for _ in range(PER_CLIENT + 1):
        answer = subscribe(CMS, dead)
        if status(answer) != 200:
            break
        sids.append(answer["fields"]["SID"])
    check(f"{PER_CLIENT} subscriptions of one client are accepted", len(sids) == PER_CLIENT, len(sids))
    check("the next one is answered 500", status(subscribe(CMS, dead)) == 500)
    check("UNSUBSCRIBE is answered 200", status(unsubscribe(CMS, sids.pop())) == 200)
    time.sleep(0.1)  # the removal after an initial event waits 10 ms
    answer = subscribe(CMS, dead)
    check("after a cancellation a new one is accepted", status(answer) == 200, answer)
    if status(answer) == 200:
        sids.append(answer["fields"]["SID"])
    for sid in sids:
        unsubscribe(CMS, sid)


def callback_lists():
    listener = Listener()
    refusing = f"http://{CLIENT}:{closed_port()}/first"
    answer = subscribe(CMS, f"<{refusing}><{listener.url('/second')}>")
    got = listener.wait(1)
    check("a refusing first CALLBACK URL gives way to the second",
          len(got) == 1 and got[0]["start"] == "NOTIFY /second HTTP/1.1", got)
    unsubscribe(CMS, answer["fields"]["SID"])
    # Outside the subnet of the interface the SUBSCRIBE came in on.
    answer = subscribe(CMS, "<http://192.0.2.10:80/cb>")
    check("a CALLBACK outside the subnet is answered 412", status(answer) == 412, answer)
    answer = subscribe(CMS, "<http://printer.example/cb>")
    check("a CALLBACK host name is answered 412", status(answer) == 412, answer)
    subnet = CLIENT.rsplit(".", 1)[0]
    for what, url in [("the subnet's network address", f"http://{subnet}.0:80/cb"),
                      ("the subnet's broadcast address", f"http://{subnet}.255:80/cb"),
                      ("the server's own address", f"http://{SERVER}:2869/cb"),
                      ("a multicast address", "http://239.255.255.250:1900/cb"),
                      ("port 0", f"http://{CLIENT}:0/cb"),
                      ("a port past 65535", f"http://{CLIENT}:{65536 + listener.port}/cb")]:
        answer = subscribe(CMS, f"<{url}>")
        check(f"a CALLBACK to {what} is answered 412", status(answer) == 412, answer)
    other = Listener()
    answer = subscribe(CMS, f"<http://192.0.2.10:{other.port}/x><{other.url('/own')}>")
    got = other.wait(1)
    check("a list goes to its URLs inside the subnet",
          status(answer) == 200 and len(got) == 1 and got[0]["start"] == "NOTIFY /own HTTP/1.1", got)
    unsubscribe(CMS, answer["fields"]["SID"])


def removal_racing_stop():
    listener = Listener()
    sid = subscribe(CDS, f"<{listener.url()}>")["fields"]["SID"]
    listener.wait(1)
    check("UNSUBSCRIBE right after the initial event", status(unsubscribe(CDS, sid)) == 200)
    # The stop must come within the 10 ms the removal waits.
    os.kill(server_pid(), signal.SIGTERM)
    subprocess.run([os.environ["HARNESS"], "stop"], check=False)
    with open(os.path.join(os.environ["HARNESS_TMP"], "server.log"), errors="replace") as f:
        log = f.read()
    check("the server stops cleanly with a removal pending", "gena_standin: stopped" in log, log[-2000:])


def main():
    for case in (granted_timeouts, seq_and_changes, burst, expiry, limit, callback_lists, removal_racing_stop):
        case()
    if failures:
        print(f"{len(failures)} checks failed", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
