#!/usr/bin/python3
"""The control point side of the end-to-end benchmark, run in the client
namespace against any of the servers (ours or a peer): it reads the device
description, finds the ContentDirectory's control URL, waits for the scan,
finds the objects the load uses, and times M-SEARCH answers. Every wait is
bounded.

usage:
  e2e_client.py scan DESC_URL PID EXPECTED LIMIT_S
      polls the number of items until the scan is over; prints
      "scan_s=... items=... method=..."
  e2e_client.py find DESC_URL
      prints "control=URL flat=ID item=ID big_url=URL small_url=URL"
  e2e_client.py find-control DESC_URL
      prints the ContentDirectory's control URL
  e2e_client.py search-title CONTROL TITLE
      prints the milliseconds of a Search for dc:title = TITLE
  e2e_client.py msearch ADDR COUNT
      prints "msearch_ms=MEDIAN msearch_p90_ms=... msearch_answered=N/COUNT"
  e2e_client.py stall CONTROL FLAT SMALL_URL LOADERS SECONDS [PREFIX]
      LOADERS clients loop on a 64-term Search over the whole tree while
      another Browses 10 children of FLAT and GETs SMALL_URL (a new
      connection each) by turns; prints "stall_browse_p99_ms=...
      stall_get_p99_ms=... stall_searches=N" (the GET's time to its
      first body byte; PREFIX in place of "stall"), and the longest
      probe of either kind (stall_max_ms)
  e2e_client.py flood CONTROL FLAT SMALL_URL COUNT PREFIX
      one client sends COUNT 64-term Searches pipelined on one connection
      while another probes as in "stall" until the last answer is in;
      prints PREFIX_browse_p99_ms=... PREFIX_answered=N PREFIX_s=...
  e2e_client.py find-big DESC_URL
      control, flat (the first 1000-track folder of Library) and small_url
      (a track of it), as "find" prints them
  e2e_client.py find-photos DESC_URL
      control, flat, small_url as "find" prints them, and photos (the
      Photos folder)
  e2e_client.py photo-stall CONTROL FLAT SMALL_URL PHOTOS LOADERS SECONDS
      LOADERS clients GET the reduced copies of the photos in PHOTOS, each
      one never asked for before, while another Browses and GETs as in
      "stall"; prints "photo_browse_p99_ms=... photo_get_p99_ms=...
      photo_copies=N"
"""
import html
import http.client
import os
import re
import shlex
import socket
import sys
import threading
import time
import urllib.parse
import urllib.request

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
ENVELOPE = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:%s xmlns:u="' + CDS +
            '">%s</u:%s></s:Body></s:Envelope>')


def fetch(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode("utf-8", "replace")


def control_url(desc_url):
    text = fetch(desc_url)
    base = re.search(r"<URLBase>\s*([^<\s]+)\s*</URLBase>", text)
    base = base.group(1) if base else desc_url
    for service in re.findall(r"<service>(.*?)</service>", text, re.S):
        if "ContentDirectory" in service:
            path = re.search(r"<controlURL>\s*([^<\s]+)\s*</controlURL>", service).group(1)
            return urllib.parse.urljoin(base, path)
    raise SystemExit("no ContentDirectory in " + desc_url)


def soap(control, action, args, timeout=30):
    body = ENVELOPE % (action, "".join("<%s>%s</%s>" % (k, v, k) for k, v in args), action)
    req = urllib.request.Request(control, body.encode(), {
        "Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#%s"' % (CDS, action)})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.read().decode("utf-8", "replace")


def field(text, name):
    m = re.search(r"<%s>(.*?)</%s>" % (name, name), text, re.S)
    return m.group(1) if m else None


def browse(control, oid, flag="BrowseDirectChildren", start=0, count=0):
    text = soap(control, "Browse", [("ObjectID", html.escape(oid)), ("BrowseFlag", flag), ("Filter", "*"),
                                    ("StartingIndex", start), ("RequestedCount", count), ("SortCriteria", "")])
    return html.unescape(field(text, "Result") or ""), int(field(text, "TotalMatches") or -1)


def objects(didl):
    """(kind, id, title, child count or None, first res URL or None) of each object."""
    out = []
    for m in re.finditer(r"<(container|item)\b([^>]*)>(.*?)</\1>", didl, re.S):
        attrs, inner = m.group(2), m.group(3)
        oid = re.search(r'\bid="([^"]*)"', attrs).group(1)
        count = re.search(r'\bchildCount="(\d+)"', attrs)
        title = re.search(r"<dc:title>(.*?)</dc:title>", inner, re.S)
        res = re.search(r"<res\b[^>]*>([^<]+)</res>", inner)
        out.append((m.group(1), html.unescape(oid), html.unescape(title.group(1)) if title else "",
                    int(count.group(1)) if count else None, html.unescape(res.group(1)) if res else None))
    return out


def children(control, oid):
    result, total = browse(control, oid)
    items = objects(result)
    # Servers may cap a page: read on until every child is in.
    while 0 <= total and len(items) < total:
        result, _ = browse(control, oid, start=len(items))
        more = objects(result)
        if not more:
            break
        items += more
    return items


def search_count(control, container):
    text = soap(control, "Search", [("ContainerID", html.escape(container)),
                                    ("SearchCriteria", html.escape('upnp:class derivedfrom "object.item"')),
                                    ("Filter", "dc:title"), ("StartingIndex", 0), ("RequestedCount", 1),
                                    ("SortCriteria", "")])
    total = field(text, "TotalMatches")
    if total is None:
        raise ValueError("no TotalMatches")
    return int(total)


def top_names():
    return set(os.environ.get("BENCH_TOP", "music flat big").split())


def folder_root(control):
    """The id of the container of the published folder's own tree (the one
    whose children include the corpus's top folders, BENCH_TOP) and the ids
    of those children by lower-case title. The way there is led by titles that
    name folder views or lie on the corpus path, so a peer's artist and genre
    views are not walked; at most 400 containers are browsed."""
    want = top_names()
    lead = {"browse folders", "folders", "pc directory", "directories"}
    lead |= {p.lower() for p in os.environ.get("BENCH_MEDIA", "").split("/") if p}
    queue = [("0", "")]
    seen = 0
    while queue and seen < 400:
        queue.sort(key=lambda e: 0 if e[1].lower() in lead else 1)
        oid = queue.pop(0)[0]
        seen += 1
        kids = [k for k in children(control, oid) if k[0] == "container"]
        if want <= {k[2].lower() for k in kids}:
            return oid, {k[2].lower(): k[1] for k in kids}
        queue += [(k[1], k[2]) for k in kids]
    raise ValueError("the corpus folder is not in the tree")


def count_items(control, oid, budget):
    n = 0
    for kind, cid, _, _, _ in children(control, oid):
        if kind == "item":
            n += 1
        elif budget[0] > 0:
            budget[0] -= 1
            n += count_items(control, cid, budget)
    return n


def started(pid):
    """When the server started, on the boot-time clock: the moment its
    command line wrote into exec.uptime (a server started after a wait), or
    else the start of its process."""
    try:
        with open(os.path.join(os.environ["HARNESS_TMP"], "exec.uptime")) as f:
            return float(f.read().split()[0])
    except (KeyError, OSError, ValueError, IndexError):
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")


def now():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def scan(desc_url, pid, expected, limit):
    """Counts the items of the published folder's tree (a Search inside it,
    or a walk when Search fails) from the server's start on. The scan is
    over when every file is counted, or when the count has not moved for
    10 s (60 s while nothing is found; the polls keep the server busy, so
    its CPU time cannot tell). The
    scan time is that of the first poll that saw the final count."""
    t0 = started(pid)
    control = root = None
    method = "search"
    last, changed = -1, now()
    while now() - t0 < limit:
        n = -1
        try:
            if control is None:
                control = control_url(desc_url)
            if root is None:
                root = folder_root(control)[0]
            n = search_count(control, root) if method == "search" else count_items(control, root, [2000])
        except (OSError, ValueError):
            if root is not None and method == "search":
                # No usable Search: count by walking the published folder.
                method = "walk"
        t = now()
        if n != last:
            last, changed = n, t
        if n >= expected or t - changed >= (10 if n > 0 else 60):
            print("scan_s=%.2f items=%d method=%s" % (changed - t0, n, method))
            return
        # Polls about 1 % of the time so far apart: fine enough for the
        # figure, and a long scan is not slowed by the polls.
        time.sleep(min(0.5, max(0.02, (t - t0) / 100)) if method == "search" else 0.2)
    print("scan_s=timeout items=%d method=%s" % (last, method))


def find(desc_url):
    control = control_url(desc_url)
    top = folder_root(control)[1]
    flat = children(control, top["flat"])
    items = [k for k in flat if k[0] == "item"]
    if len(items) != 600:
        raise SystemExit("Flat has %d items, not 600" % len(items))
    big = [k for k in children(control, top["big"]) if k[0] == "item"]
    if not big or not big[0][4]:
        raise SystemExit("Big has no item with a resource")
    print(" ".join("%s=%s" % (k, shlex.quote(v)) for k, v in [
        ("control", control), ("flat", top["flat"]), ("item", items[0][1]), ("big_url", big[0][4]),
        ("small_url", items[0][4])]))


def search_title(control, title):
    """Milliseconds of a Search by title over the whole tree (median of 5)
    and the number of matches (a server may list one file in several
    views), or "no-match"."""
    times = []
    for _ in range(5):
        t = time.perf_counter()
        text = soap(control, "Search", [("ContainerID", "0"),
                                        ("SearchCriteria", html.escape('dc:title = "%s"' % title)),
                                        ("Filter", "*"), ("StartingIndex", 0), ("RequestedCount", 10),
                                        ("SortCriteria", "")], timeout=60)
        times.append((time.perf_counter() - t) * 1000)
        found = int(field(text, "NumberReturned") or 0)
        if found < 1:
            return "no-match"
    return "%.2f big_search_matches=%d" % (sorted(times)[2], found)


def msearch(addr, count):
    group = ("239.255.255.250", 1900)
    message = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
               "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n").encode()
    times = []
    for _ in range(count):
        # A fresh socket (port) per search: late answers to the one before do
        # not count for this one.
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
        s.bind((addr, 0))
        s.settimeout(1.5)
        t = time.perf_counter()
        s.sendto(message, group)
        try:
            while True:
                data = s.recv(2048)
                if data.startswith(b"HTTP/1.1 200"):
                    times.append((time.perf_counter() - t) * 1000)
                    break
        except socket.timeout:
            pass
        s.close()
        time.sleep(0.05)
    times.sort()
    if not times:
        print("msearch_ms=- msearch_p90_ms=- msearch_answered=0/%d" % count)
        return
    print("msearch_ms=%.3f msearch_p90_ms=%.3f msearch_answered=%d/%d" % (
        times[len(times) // 2], times[int(0.9 * (len(times) - 1))], len(times), count))


def probe(control, flat, small_url, load, loaders, seconds, children, over=lambda: False):
    """Runs LOADERS threads of load(end) while another client Browses 10 of
    the first CHILDREN children of FLAT and GETs SMALL_URL's first byte (a
    new connection each) by turns, until the time is up or over(); the two
    p99s in ms, the probes and the longest of them."""
    end = time.monotonic() + seconds
    threads = [threading.Thread(target=load, args=(end,)) for _ in range(loaders)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    small = urllib.parse.urlsplit(small_url)
    browses, gets = [], []
    while time.monotonic() < end - 0.5 and not over():
        t = time.perf_counter()
        browse(control, flat, start=len(browses) % (children - 10), count=10)
        browses.append((time.perf_counter() - t) * 1000)
        c = http.client.HTTPConnection(small.hostname, small.port, timeout=30)
        t = time.perf_counter()
        c.request("GET", small.path + ("?" + small.query if small.query else ""), headers={"Range": "bytes=0-0"})
        c.getresponse().read(1)
        gets.append((time.perf_counter() - t) * 1000)
        c.close()
    for t in threads:
        t.join()

    def p99(v):
        v.sort()
        return "%.1f" % v[int(0.99 * (len(v) - 1))] if v else "-"
    # The longest wait too: a loop blocked for seconds a few times holds
    # up few probes, which the p99 may not show.
    return p99(browses), p99(gets), len(browses), "%.1f" % max(browses + gets, default=0)


def stall(control, flat, small_url, loaders, seconds, prefix="stall"):
    criteria = html.escape(" or ".join('dc:title contains "%02d"' % k for k in range(64)))
    body = (ENVELOPE % ("Search", "<ContainerID>0</ContainerID><SearchCriteria>%s</SearchCriteria><Filter>*</Filter>"
                        "<StartingIndex>0</StartingIndex><RequestedCount>50</RequestedCount>"
                        "<SortCriteria></SortCriteria>" % criteria, "Search")).encode()
    target = urllib.parse.urlsplit(control)
    headers = {"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#Search"' % CDS}
    searches = [0]

    def load(end):
        c = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
        while time.monotonic() < end:
            try:
                c.request("POST", target.path + ("?" + target.query if target.query else ""), body, headers)
                c.getresponse().read()
                searches[0] += 1
            except (OSError, http.client.HTTPException):
                c.close()
                c = http.client.HTTPConnection(target.hostname, target.port, timeout=60)

    b, g, n, most = probe(control, flat, small_url, load, loaders, seconds, 510)
    print("%s_browse_p99_ms=%s %s_get_p99_ms=%s %s_probes=%d %s_max_ms=%s %s_searches=%d" % (
        prefix, b, prefix, g, prefix, n, prefix, most, prefix, searches[0]))


def flood(control, flat, small_url, count, prefix):
    """One client sends COUNT Searches at once, pipelined on one connection,
    and reads their answers, while another probes as in "stall" until the
    last answer is in (60 s at most)."""
    criteria = html.escape(" or ".join('dc:title contains "%02d"' % k for k in range(64)))
    body = (ENVELOPE % ("Search", "<ContainerID>0</ContainerID><SearchCriteria>%s</SearchCriteria><Filter>*</Filter>"
                        "<StartingIndex>0</StartingIndex><RequestedCount>50</RequestedCount>"
                        "<SortCriteria></SortCriteria>" % criteria, "Search")).encode()
    target = urllib.parse.urlsplit(control)
    head = ("POST %s HTTP/1.1\r\nHOST: %s:%d\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
            "SOAPACTION: \"%s#Search\"\r\nCONTENT-LENGTH: %d\r\n\r\n" % (
                target.path, target.hostname, target.port, CDS, len(body))).encode()
    answered = [0]
    took = [0.0]

    def load(end):
        t = time.perf_counter()
        s = socket.create_connection((target.hostname, target.port), timeout=max(1, end - time.monotonic()))
        s.sendall((head + body) * count)
        tail = b""
        try:
            while answered[0] < count:
                more = s.recv(1 << 20)
                if not more:
                    break
                # Status lines split across reads are counted once.
                seen = tail + more
                answered[0] += seen.count(b"HTTP/1.1 200")
                tail = seen[-11:]
        except OSError:
            pass
        took[0] = time.perf_counter() - t
        s.close()

    b, g, n, most = probe(control, flat, small_url, load, 1, 60, 510, lambda: answered[0] >= count)
    print("%s_browse_p99_ms=%s %s_get_p99_ms=%s %s_probes=%d %s_max_ms=%s %s_answered=%d %s_s=%.1f" % (
        prefix, b, prefix, g, prefix, n, prefix, most, prefix, answered[0], prefix, took[0]))


def find_big(desc_url):
    control = control_url(desc_url)
    library = folder_root(control)[1]["library"]
    first = [k for k in children(control, library) if k[0] == "container"][0]
    items = [k for k in children(control, first[1]) if k[0] == "item"]
    if len(items) < 100 or not items[0][4]:
        raise SystemExit("the first Library folder has %d items" % len(items))
    print(" ".join("%s=%s" % (k, shlex.quote(v)) for k, v in [
        ("control", control), ("flat", first[1]), ("small_url", items[0][4])]))


def find_photos(desc_url):
    control = control_url(desc_url)
    top = folder_root(control)[1]
    items = [k for k in children(control, top["flat"]) if k[0] == "item"]
    if len(items) != 100 or not items[0][4]:
        raise SystemExit("Flat has %d items, not 100" % len(items))
    print(" ".join("%s=%s" % (k, shlex.quote(v)) for k, v in [
        ("control", control), ("flat", top["flat"]), ("small_url", items[0][4]), ("photos", top["photos"])]))


def photo_stall(control, flat, small_url, photos, loaders, seconds):
    # Every res of a photo after its first is a reduced copy; none was asked
    # for yet.
    didl = browse(control, photos)[0]
    copies = []
    for m in re.finditer(r"<item\b.*?</item>", didl, re.S):
        copies += [html.unescape(u) for u in re.findall(r"<res\b[^>]*>([^<]+)</res>", m.group(0))[1:]]
    if not copies:
        raise SystemExit("the photos have no reduced copies")
    lock = threading.Lock()
    made = [0]

    def load(end):
        while True:
            with lock:
                if not copies:
                    return
                url = urllib.parse.urlsplit(copies.pop(0))
            left = end - time.monotonic()
            if left <= 0:
                return
            # A copy still being made when the time is up is left: its
            # client goes, as a player's would.
            c = http.client.HTTPConnection(url.hostname, url.port, timeout=left)
            try:
                c.request("GET", url.path)
                r = c.getresponse()
                r.read()
                if r.status == 200:
                    with lock:
                        made[0] += 1
            except (OSError, http.client.HTTPException):
                return
            finally:
                c.close()

    b, g, n, most = probe(control, flat, small_url, load, loaders, seconds, 100)
    print("photo_browse_p99_ms=%s photo_get_p99_ms=%s photo_probes=%d photo_max_ms=%s photo_copies=%d" % (
        b, g, n, most, made[0]))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cmd = sys.argv[1]
    if cmd == "scan" and len(sys.argv) == 6:
        scan(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    elif cmd == "find" and len(sys.argv) == 3:
        find(sys.argv[2])
    elif cmd == "find-control" and len(sys.argv) == 3:
        print(control_url(sys.argv[2]))
    elif cmd == "search-title" and len(sys.argv) == 4:
        print(search_title(sys.argv[2], sys.argv[3]))
    elif cmd == "msearch" and len(sys.argv) == 4:
        msearch(sys.argv[2], int(sys.argv[3]))
    elif cmd == "stall" and len(sys.argv) in (7, 8):
        stall(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), float(sys.argv[6]), *sys.argv[7:])
    elif cmd == "flood" and len(sys.argv) == 7:
        flood(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6])
    elif cmd == "find-big" and len(sys.argv) == 3:
        find_big(sys.argv[2])
    elif cmd == "find-photos" and len(sys.argv) == 3:
        find_photos(sys.argv[2])
    elif cmd == "photo-stall" and len(sys.argv) == 8:
        photo_stall(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]), float(sys.argv[7]))
    else:
        sys.exit(__doc__)


main()
