#!/usr/bin/python3
"""A GUPnP control point in the client namespace finds the media server that
scripts/run.sh started on MEDIA, browses the whole tree and fetches every
resource, comparing its bytes with the files (a second folder given to the
server does not exist: it is named in an error, and the first is served all
the same). Then it copies EXTRA into the
folder and sends the server SIGHUP: the new item appears and SystemUpdateID
rises by exactly one; it removes a file and sends SIGHUP: the item vanishes.

The files that must become items are those that "dmsd --probe" calls "ok":
a format whose reader is not built stays in the folder but out of the
expectations.

Run by the namespace harness as the client command (CLIENT_IF, HARNESS_TMP,
MEDIA, EXTRA, DMSD). Exit status 0 when every check passed."""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
import xml.etree.ElementTree as ET

from control_point import CDS, call, check, discover, failures

NS = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/", "dc": "http://purl.org/dc/elements/1.1/"}
WAIT_S = 30


def system_update_id(cds):
    return int(call(cds, "GetSystemUpdateID", {}, ["Id"])["Id"])


def children(cds, container):
    """(containers, items) directly under container, all pages read; items
    as (id, title, [resource URLs])."""
    containers, items, start = [], [], 0
    while True:
        r = call(cds, "Browse", {"ObjectID": container, "BrowseFlag": "BrowseDirectChildren", "Filter": "*",
                                 "StartingIndex": str(start), "RequestedCount": "10", "SortCriteria": ""},
                 ["Result", "NumberReturned", "TotalMatches", "UpdateID"])
        root = ET.fromstring(r["Result"])
        for c in root.findall("d:container", NS):
            containers.append(c.get("id"))
        for i in root.findall("d:item", NS):
            items.append((i.get("id"), i.findtext("dc:title", "", NS), [e.text for e in i.findall("d:res", NS)]))
        start += int(r["NumberReturned"])
        if int(r["NumberReturned"]) == 0 or start >= int(r["TotalMatches"]):
            return containers, items


def walk(cds):
    """Every item reachable from the root: {id: (title, [URLs])}. The live
    item is left out: the television feeds it, no file stands behind it."""
    seen, items, queue = set(), {}, ["0"]
    while queue:
        cid = queue.pop(0)
        if cid in seen or cid == "Container:VideoLive":
            continue
        seen.add(cid)
        containers, found = children(cds, cid)
        queue.extend(containers)
        for oid, title, urls in found:
            items[oid] = (title, urls)
    return items


def digest(data):
    return hashlib.sha256(data).hexdigest()


def is_item(path):
    probe = subprocess.run([os.environ["DMSD"], "--probe", path], capture_output=True, text=True)
    return "  result: ok\n" in probe.stdout


def file_digests(media):
    """{digest: path} of the files that become items."""
    out = {}
    for dirpath, _dirs, names in os.walk(media):
        for n in names:
            path = os.path.join(dirpath, n)
            if is_item(path):
                with open(path, "rb") as f:
                    out[digest(f.read())] = path
    return out


# The URL of an image variant: identifier, "-", variant number.
VARIANT_URL = re.compile(r"/\d+-[1-3]\.jpeg$")


def fetch(url):
    with urllib.request.urlopen(url, timeout=20) as r:
        return r.read()


def play(items, files):
    """Fetches every resource: (the files whose bytes were served, the
    resources that failed or served other bytes)."""
    served, wrong = set(), []
    for oid, (title, urls) in items.items():
        for url in urls:
            try:
                data = fetch(url)
            except Exception as e:  # noqa: BLE001
                wrong.append((oid, title, url, str(e)))
                continue
            path = files.get(digest(data))
            if path is None and VARIANT_URL.search(url):
                # A reduced copy of a picture: made by the server, so no
                # file's bytes, but a whole JPEG.
                if not (data.startswith(b"\xff\xd8") and data.endswith(b"\xff\xd9")):
                    wrong.append((oid, title, url, f"{len(data)} bytes that are no JPEG"))
            elif path is None:
                wrong.append((oid, title, url, f"{len(data)} bytes that are no file's"))
            else:
                served.add(path)
    return served, wrong


def play_all(items, files, what):
    served, wrong = play(items, files)
    check(f"{what}: every resource is a file's exact bytes", not wrong, wrong[:5])
    return served


def wait_for(predicate, seconds=WAIT_S):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.5)
    return False


def hangup():
    with open(os.path.join(os.environ["HARNESS_TMP"], "server.pid")) as f:
        os.kill(int(f.read().strip()), signal.SIGHUP)


def main():
    media, extra = os.environ["MEDIA"], os.environ["EXTRA"]
    cds = discover(WAIT_S)[CDS]
    with open(os.path.join(os.environ["HARNESS_TMP"], "server.log")) as f:
        log = f.read()
    missing = os.path.join(os.environ["HARNESS_TMP"], "missing")
    check("a folder that does not exist is named at the start", f"not publishing {missing}: it does not exist" in log)
    files = file_digests(media)
    check("at least the song, the WAV, the PNG and the BMP are items", len(files) >= 4, sorted(files.values()))

    # The first scan may still run when the device is first seen.
    items = {}

    def all_there():
        nonlocal items
        items = walk(cds)
        return len(play(items, files)[0]) == len(files)

    wait_for(all_there)
    served = play_all(items, files, "first scan")
    check("every file is served as an item", served == set(files.values()), sorted(set(files.values()) - served))

    if os.environ.get("E2E_MODE") == "cycle":
        return rescan_cycle(cds, media, extra)

    # A file added: SIGHUP makes it appear, with SystemUpdateID one higher.
    before = system_update_id(cds)
    added = os.path.join(media, "Music", "added.mp3")
    shutil.copyfile(extra, added)
    files = file_digests(media)
    hangup()
    check("SystemUpdateID changes after SIGHUP", wait_for(lambda: system_update_id(cds) != before))
    check("SystemUpdateID rose by exactly one", system_update_id(cds) == before + 1, (before, system_update_id(cds)))
    items = walk(cds)
    served = play_all(items, files, "after adding")
    check("the added file is served", added in served)
    check("the added item carries its tag title", any(t == "Added Later" for t, _u in items.values()),
          sorted({t for t, _u in items.values()}))

    # A file removed: SIGHUP makes it vanish.
    removed = os.path.join(media, "Music", "tone-b.wav")
    with open(removed, "rb") as f:
        removed_digest = digest(f.read())
    os.remove(removed)
    files = file_digests(media)
    hangup()

    def vanished():
        served, wrong = play(walk(cds), {removed_digest: removed})
        return removed not in served

    check("the removed file's item vanishes after SIGHUP", wait_for(vanished))
    items = walk(cds)
    served = play_all(items, files, "after removing")
    check("the other files are still served", served == set(files.values()), sorted(set(files.values()) - served))

    print(f"{len(failures)} failures" if failures else "all checks passed")
    return 1 if failures else 0


def rescan_cycle(cds, media, extra):
    """With --rescan a new file appears within two 10-second cycles, and no
    signal is sent."""
    # Read first: the file is seen as soon as it is copied.
    before = system_update_id(cds)
    added = os.path.join(media, "Photos", "later.mp3")
    shutil.copyfile(extra, added)
    files = file_digests(media)
    check("the 10-second cycle serves a new file without a signal",
          wait_for(lambda: added in play(walk(cds), files)[0], seconds=25))
    check("and raises SystemUpdateID", system_update_id(cds) > before)
    print(f"{len(failures)} failures" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
