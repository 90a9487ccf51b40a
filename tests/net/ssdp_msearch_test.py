#!/usr/bin/python3
"""SSDP on the wire, seen from the client namespace of the harness.

Restarts the server while listening to the group and checks its
announcements (byebye at shutdown, byebye then alive at start, the burst of
four 3 s later; source address, LOCATION, headers), counts the answers to
searches for each kind of target, sends a burst of malformed datagrams before
a valid search, and stops the server to see the byebye of every USN.

Uses SERVER_ADDR, CLIENT_ADDR and HARNESS from the harness; exit status 0 on
success."""
import os
import socket
import subprocess
import sys
import time

from ssdp_wire import GROUP, PORT, check, parse, result

SERVER = os.environ["SERVER_ADDR"]
CLIENT = os.environ["CLIENT_ADDR"]
HARNESS = os.environ["HARNESS"]
LOCATION = f"http://{SERVER}:2869/dms.xml"
MS = "urn:schemas-upnp-org:device:MediaServer:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
CMS = "urn:schemas-upnp-org:service:ConnectionManager:1"

def group_member():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(CLIENT))
    return s


def receive(sock, seconds, until=None):
    """Datagrams with their sources for the given time, or until until(list)
    holds."""
    out = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not (until and until(out)):
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data, source = sock.recvfrom(4096)
        except socket.timeout:
            break
        out.append((data, source))
    return out


def searcher(port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((CLIENT, port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(CLIENT))
    return s


def msearch(st, mx="1", version="1.1", man='"ssdp:discover"'):
    return (
        f"M-SEARCH * HTTP/{version}\r\nHOST: {GROUP}:{PORT}\r\nMAN: {man}\r\nMX: {mx}\r\nST: {st}\r\n\r\n"
    ).encode()


def answers(message, port=0, expected=0):
    """The parsed answers to one search sent to the group: those expected
    (the server answers at once), and any surplus within a short while."""
    s = searcher(port)
    s.sendto(message, (GROUP, PORT))
    got = receive(s, 5, lambda out: len(out) >= expected) if expected else []
    got += receive(s, 0.5)
    s.close()
    return [parse(d) for d, _ in got]


def notifies(received):
    """The NOTIFY messages among the datagrams, without the client's own."""
    return [(parse(d), src) for d, src in received if d.startswith(b"NOTIFY") and src[0] != CLIENT]


def check_notify(headers, source):
    check(source[0] == SERVER, f"NOTIFY from {source[0]}, not the interface's address {SERVER}")
    check(headers.get("HOST") == f"{GROUP}:{PORT}", f"NOTIFY HOST {headers.get('HOST')}")
    check(headers.get("LOCATION") == LOCATION, f"NOTIFY LOCATION {headers.get('LOCATION')}")
    check(headers.get("CACHE-CONTROL") == "max-age=1800", f"NOTIFY CACHE-CONTROL {headers.get('CACHE-CONTROL')}")
    check(headers.get("SERVER") == "OBU/1.0 UPnP/1.0 DLNADOC/1.50", f"NOTIFY SERVER {headers.get('SERVER')}")
    check(headers.get("NTS") in ("ssdp:alive", "ssdp:byebye"), f"NOTIFY NTS {headers.get('NTS')}")


def main():
    member = group_member()

    # A restart shows the shutdown's byebye set, the start's byebye and alive
    # sets, and the first burst three seconds later.
    check(subprocess.run([HARNESS, "restart"]).returncode == 0, "harness restart")
    seen = notifies(receive(member, 20, lambda out: sum(b"ssdp:alive" in d for d, _ in out) >= 25))
    alive = [(h, src) for (_, h), src in seen if h.get("NTS") == "ssdp:alive"]
    root = [h for h, _ in alive if h.get("NT") == "upnp:rootdevice"]
    if not check(root, f"no alive upnp:rootdevice announcement within 20 s ({len(seen)} NOTIFY seen)"):
        return 1
    udn = root[0]["USN"].split("::")[0]
    check(udn.startswith("uuid:") and len(udn) == 41, f"UDN {udn}")
    usns = {
        "upnp:rootdevice": f"{udn}::upnp:rootdevice",
        udn: udn,
        MS: f"{udn}::{MS}",
        CDS: f"{udn}::{CDS}",
        CMS: f"{udn}::{CMS}",
    }
    for (_, h), src in seen:
        check_notify(h, src)
        check(usns.get(h.get("NT")) == h.get("USN"), f"NT {h.get('NT')} with USN {h.get('USN')}")
    for nt in usns:
        count = sum(1 for h, _ in alive if h.get("NT") == nt)
        # One alive at interface start, then four in the burst.
        check(count >= 5, f"{count} alive announcements of {nt}, expected 5")
    kinds = [h.get("NTS") for (_, h), _ in seen]
    first_alive = kinds.index("ssdp:alive")
    check(
        kinds[:first_alive].count("ssdp:byebye") >= 5, f"byebye before the first alive: {kinds[:first_alive].count('ssdp:byebye')}"
    )

    # Answers by target type, with the description's ST in every answer.
    searches = [
        ("ssdp:all", list(usns)),
        ("upnp:rootdevice", ["upnp:rootdevice"]),
        (udn, [udn]),
        (udn.upper().replace("UUID:", "uuid:"), [udn]),
        (MS, [MS]),
        ("urn:schemas-upnp-org:device:MediaServer", [MS]),
        ("urn:schemas-upnp-org:device:mediaserver:1", [MS]),
        ("urn:schemas-upnp-org:device:", ["upnp:rootdevice", udn, MS]),
        (CDS, [CDS]),
        (CMS, [CMS]),
        ("urn:schemas-upnp-org:service:ConnectionManager", [CMS]),
        ("urn:schemas-upnp-org:device:MediaRenderer:1", []),
        ("urn:schemas-upnp-org:service:AVTransport:1", []),
        # Whole targets only: no prefixes, nothing around a known target.
        ("xssdp:allx", []),
        ("urn:schemas-upnp-org:device:M", []),
        ("urn:schemas-upnp-org:service:", []),
    ]
    for st, expected in searches:
        got = answers(msearch(st), expected=len(expected))
        sts = sorted(h.get("ST") for _, h in got)
        check(sts == sorted(expected), f"ST {st}: answers {sts}, expected {sorted(expected)}")
        for start, h in got:
            check(start == "HTTP/1.1 200 OK", f"ST {st}: status line {start}")
            check(h.get("LOCATION") == LOCATION, f"ST {st}: LOCATION {h.get('LOCATION')}")
            check(h.get("USN") == usns.get(h.get("ST")), f"ST {st}: USN {h.get('USN')}")
            check("EXT" in h and h["EXT"] == "", f"ST {st}: EXT header {h.get('EXT')!r}")
            check(h.get("DATE", "").endswith(" GMT"), f"ST {st}: DATE {h.get('DATE')}")

    # Searches that break a rule get no answer.
    refused = [
        (msearch("ssdp:all", mx="0"), 0),
        (msearch("ssdp:all", mx="x"), 0),
        (msearch("ssdp:all", version="1.0"), 0),
        (msearch("ssdp:all", man="ssdp:discover"), 0),
        (msearch("ssdp:all"), 1900),
        (msearch("ssdp:all"), 1024),
    ]
    for message, port in refused:
        got = answers(message, port=port)
        check(not got, f"answered {len(got)} times: {message!r} from port {port or 'ephemeral'}")

    # A burst of malformed datagrams on the group and on the unicast port
    # changes nothing: the next search is answered in full.
    junk = [b"", b"M-S", b"\xff" * 100, b"GARBAGE\r\n\r\n", b"M-SEARCH * HTTP/1.1\r\nHOST", b"x" * 2600,
            b"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:alive\r\n\r\n",
            msearch("ssdp:all").replace(b"\r\n\r\n", b"\r\n")]
    # Paced, so that the kernel does not drop datagrams (the next search
    # among them) for want of buffer space.
    s = searcher()
    for i in range(300):
        s.sendto(junk[i % len(junk)], (GROUP, PORT))
        s.sendto(junk[i % len(junk)], (SERVER, 2869))
        if i % 10 == 9:
            time.sleep(0.005)
    s.close()
    time.sleep(0.2)
    got = answers(msearch("ssdp:all"), expected=5)
    check(len(got) == 5, f"after the malformed burst: {len(got)} answers to ssdp:all, expected 5")

    # A unicast search in the UDA 1.1 form (HOST the device's own address and
    # port 1900, no MX) is answered.
    s = searcher()
    s.sendto(f'M-SEARCH * HTTP/1.1\r\nHOST: {SERVER}:{PORT}\r\nMAN: "ssdp:discover"\r\n'
             "ST: upnp:rootdevice\r\n\r\n".encode(), (SERVER, PORT))
    got = [parse(d) for d, _ in receive(s, 5, lambda out: len(out) >= 1) + receive(s, 0.5)]
    s.close()
    check([h.get("ST") for _, h in got] == ["upnp:rootdevice"],
          f"unicast search: answers {[h.get('ST') for _, h in got]}")

    # A flood of searches from one source gets a bounded number of answers
    # (at most 40 a second: two seconds if the flood straddles one), and the
    # source is answered in full again once the second is over. The flood
    # starts in a second of its own: the searches above count in theirs.
    time.sleep(1.1)
    s = searcher()
    for _ in range(30):
        s.sendto(msearch("ssdp:all"), (GROUP, PORT))
    flood = receive(s, 3)
    s.close()
    check(40 <= len(flood) <= 80, f"{len(flood)} answers to 30 searches for ssdp:all, expected 40 to 80")
    time.sleep(1.1)
    got = answers(msearch("ssdp:all"), expected=5)
    check(len(got) == 5, f"after the flood's second: {len(got)} answers to ssdp:all, expected 5")

    # Stopping the program withdraws every USN.
    receive(member, 0.2)
    check(subprocess.run([HARNESS, "stop"]).returncode == 0, "harness stop")
    gone = [h for (_, h), _ in notifies(receive(member, 5, lambda out: len(out) >= len(usns)))]
    withdrawn = {h.get("USN") for h in gone if h.get("NTS") == "ssdp:byebye"}
    check(withdrawn == set(usns.values()), f"byebye at stop for {sorted(withdrawn)}, expected {sorted(usns.values())}")

    return result()


if __name__ == "__main__":
    sys.exit(main())
