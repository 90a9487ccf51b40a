#!/usr/bin/python3
"""A GUPnP control point in the client namespace browses, searches and plays
what dmsd publishes from MEDIA (a folder written by cds_media.py): the whole
tree page by page with every Result parsed by GUPnP-AV, BrowseMetadata of
every object against its entry in its parent, Search by class, title and
creator, sorting, the ConnectionManager's answers, the fault codes, and
every resource fetched and compared with its file (GET, a byte range, HEAD,
DLNA headers, lengths and ranges offered); the device's icons; what
televisions look for (the subtitle res, sec:CaptionInfoEx and
CaptionInfo.sec, albumArtURI thumbnails of photos,
tracks and albums); a playlist container with its tracks; two published
folders of one name; a restart of dmsd over its metadata cache serves the
same tree; then SystemUpdateID events of a subscription as a file is
added and another removed (SIGHUP makes dmsd rescan).

Run by the namespace harness as the client command; uses CLIENT_IF,
SERVER_ADDR, MEDIA, SECOND (the second folder) and HARNESS_TMP (for the
server's process id). Exit status 0 when every check passed."""
import hashlib
import html
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GObject, GUPnPAV  # noqa: E402

from cds_formats import check_formats  # noqa: E402
from cds_media import PLAYLIST, SECOND_SONG, OUTSIDE_SONG  # noqa: E402
from control_point import CDS, CMS, Fault, call, check, discover, failures  # noqa: E402

PAGE = 3  # small pages, so that every container is read in several

RAW_PINFO = {}  # res URL -> protocolInfo as the server wrote it
DATES = set()  # every dc:date text seen


def browse(cds, object_id, flag, start=0, count=0, sort="", filt="*"):
    r = call(cds, "Browse", {"ObjectID": object_id, "BrowseFlag": flag, "Filter": filt, "StartingIndex": str(start),
                             "RequestedCount": str(count), "SortCriteria": sort},
             ["Result", "NumberReturned", "TotalMatches", "UpdateID"])
    return r["Result"], int(r["NumberReturned"]), int(r["TotalMatches"])


def search(cds, container, criteria, sort="", start=0, count=0):
    r = call(cds, "Search", {"ContainerID": container, "SearchCriteria": criteria, "Filter": "*",
                             "StartingIndex": str(start), "RequestedCount": str(count), "SortCriteria": sort},
             ["Result", "NumberReturned", "TotalMatches", "UpdateID"])
    return r["Result"], int(r["NumberReturned"]), int(r["TotalMatches"])


def parse(didl):
    """The objects of a DIDL-Lite text as dicts, in document order; None when
    GUPnP-AV cannot parse it."""
    parser = GUPnPAV.DIDLLiteParser.new()
    objects = []

    def on_object(_p, o):
        objects.append({
            "id": o.get_id(),
            "parent": o.get_parent_id(),
            "title": o.get_title(),
            "class": o.get_upnp_class(),
            "creator": o.get_creator(),
            "container": isinstance(o, GUPnPAV.DIDLLiteContainer),
            "ref": o.get_ref_id() if isinstance(o, GUPnPAV.DIDLLiteItem) else None,
            "child_count": o.get_child_count() if isinstance(o, GUPnPAV.DIDLLiteContainer) else None,
            "res": [(r.get_uri(), r.get_protocol_info().to_string() if r.get_protocol_info() else "",
                     r.get_size64()) for r in o.get_resources()],
            "art": o.get_album_art(),
        })

    parser.connect("object-available", on_object)
    try:
        parser.parse_didl(didl)
    except GLib.Error as e:
        print("  parse error:", e.message)
        return None
    DATES.update(re.findall(r"<dc:date>([^<]*)</dc:date>", didl))
    # The protocolInfo exactly as written (the parser normalises it).
    for attrs, url in re.findall(r"<res([^>]*)>([^<]*)</res>", didl):
        m = re.search(r'protocolInfo="([^"]*)"', attrs)
        if m:
            RAW_PINFO[html.unescape(url)] = html.unescape(m.group(1))
    return objects


def walk(cds):
    """Every object under the root, read page by page; (objects by id, the
    ids of each container's children in order)."""
    objects, children = {}, {}
    queue = ["0"]
    while queue:
        cid = queue.pop(0)
        ids, start, total = [], 0, None
        while total is None or start < total:
            didl, returned, total_now = browse(cds, cid, "BrowseDirectChildren", start, PAGE)
            page = parse(didl)
            if page is None:
                check(f"the page at {start} of {cid} parses", False)
                return objects, children
            if total is not None and total_now != total:
                check(f"TotalMatches of {cid} stays the same", False, (total, total_now))
            total = total_now
            if len(page) != returned or returned > PAGE or (returned == 0 and start < total):
                check(f"NumberReturned of {cid} at {start} counts the page", False, (returned, len(page)))
                return objects, children
            for o in page:
                objects[o["id"]] = o
                ids.append(o["id"])
                if o["container"]:
                    queue.append(o["id"])
            start += returned
        children[cid] = ids
    return objects, children


def fetch(url, headers=None, method="GET"):
    req = urllib.request.Request(url, headers=headers or {}, method=method)
    with urllib.request.urlopen(req, timeout=20) as r:
        return r.status, {k.lower(): v for k, v in r.headers.items()}, r.read()


def fetch_status(url, headers=None, method="GET"):
    """As fetch, also for an answer of an error status."""
    try:
        return fetch(url, headers, method)
    except urllib.error.HTTPError as e:
        return e.code, {k.lower(): v for k, v in e.headers.items()}, b""


def settled(o):
    """The object without the sizes of made pictures, which the res elements
    name once the picture thread has made them (a Browse queues them)."""
    return dict(o, res=[(u, p, -1 if is_made(u) else size) for u, p, size in o["res"]])


def is_made(url):
    """A picture the server made from another: an image variant or album art."""
    return re.search(r"/[0-9]+-[0-9]+\.jpeg$", url) is not None


def jpeg_size(data):
    """(width, height) from the first SOF marker of a JPEG, or None."""
    if data[:2] != b"\xff\xd8":
        return None
    at = 2
    while at + 9 < len(data):
        if data[at] != 0xFF:
            return None
        marker = data[at + 1]
        length = int.from_bytes(data[at + 2:at + 4], "big")
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            return int.from_bytes(data[at + 7:at + 9], "big"), int.from_bytes(data[at + 5:at + 7], "big")
        at += 2 + length
    return None


def head_http10(url, headers):
    """A HEAD over HTTP/1.0, as Samsung televisions send it: (status, headers)."""
    m = re.match(r"http://([^:/]+):([0-9]+)(/.*)", url)
    with socket.create_connection((m.group(1), int(m.group(2))), timeout=20) as s:
        s.sendall((f"HEAD {m.group(3)} HTTP/1.0\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) +
                   "\r\n").encode())
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    lines = got.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        fields[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), fields


def televisions(cds, cms, objects, files):
    """The subtitle of TV/film.mp4 as a res of its MIME type, Samsung's
    sec:CaptionInfoEx and CaptionInfo.sec; albumArtURI thumbnails (JPEG_TN, at
    most 160 px) of the photo, of the track with an embedded cover and of its
    album. The digests of the files fetched."""
    seen = set()
    by_title = {o["title"]: o for o in objects.values() if not o["ref"] and not o["container"]}
    film = by_title.get("film.mp4")
    check("the video with a sidecar is an item", film is not None)
    if film is None:
        return seen
    subs = [(url, RAW_PINFO.get(url, "")) for url, _p, _s in film["res"] if ":text/srt:" in RAW_PINFO.get(url, "")]
    check("the video has one subtitle res of type text/srt", len(subs) == 1 and
          subs[0][1] == "http-get:*:text/srt:*", subs)
    if len(subs) != 1:
        return seen
    sub_url = subs[0][0]
    didl, _n, _t = browse(cds, film["id"], "BrowseMetadata")
    check("BrowseMetadata of the video parses", parse(didl) is not None)
    check("sec:CaptionInfoEx names the same subtitle", re.search(
        r'<sec:CaptionInfoEx xmlns:sec="http://www.sec.co.kr/" sec:type="srt">' + re.escape(html.escape(sub_url))
        + "</sec:CaptionInfoEx>", didl) is not None, didl)
    video_url = film["res"][0][0]
    for method in ("GET", "HEAD"):
        status, h, _ = fetch(video_url, {"getCaptionInfo.sec": "1"}, method=method)
        check(f"{method} with getCaptionInfo.sec: 1 gets CaptionInfo.sec", status == 200 and
              h.get("captioninfo.sec") == sub_url, (status, h.get("captioninfo.sec")))
    status, h = head_http10(video_url, {"getCaptionInfo.sec": "1"})
    check("HEAD over HTTP/1.0 gets CaptionInfo.sec", status == 200 and h.get("captioninfo.sec") == sub_url,
          (status, h))
    status, h, _ = fetch(video_url, method="HEAD")
    check("no CaptionInfo.sec unless asked", status == 200 and "captioninfo.sec" not in h, h)
    status, h, body = fetch(sub_url)
    check("the subtitle is served as its file, text/srt", status == 200 and body == files["film.srt"]
          and h.get("content-type") == "text/srt", (status, h.get("content-type")))
    seen.add(hashlib.sha256(body).hexdigest())
    r = call(cms, "GetCurrentConnectionInfo", {"ConnectionID": "0"}, ["ProtocolInfo"])
    check("the video stays the current item when its subtitle is fetched",
          r["ProtocolInfo"] == RAW_PINFO.get(video_url), (r["ProtocolInfo"], RAW_PINFO.get(video_url)))

    for title in ("photo.jpg", "cover song.mp3"):
        o = by_title.get(title)
        art = o["art"] if o else None
        check(f"{title} has an albumArtURI", bool(art), title)
        if not art:
            continue
        didl, _n, _t = browse(cds, o["id"], "BrowseMetadata")
        check(f"{title}: the albumArtURI is a JPEG_TN", re.search(
            r'<upnp:albumArtURI dlna:profileID="JPEG_TN"[^>]*>' + re.escape(html.escape(art)), didl) is not None)
        status, h, body = fetch(art)
        size = jpeg_size(body) if status == 200 else None
        check(f"{title}: the thumbnail is a JPEG of at most 160 px", size is not None and max(size) <= 160 and
              h.get("content-type") == "image/jpeg", (status, size, h.get("content-type")))
        if title != "photo.jpg":
            albums = [c for c in objects.values() if c["container"] and
                      c["class"].startswith("object.container.album.musicAlbum") and c["art"] == art]
            check("the track's album shows the track's thumbnail", len(albums) == 1, art)
    return seen


def icons(device):
    """The device's icons, 48 and 120 px in PNG and JPEG, as GUPnP picks them
    from the description, fetched with their length and of their size."""
    for mime, size in (("image/png", 48), ("image/png", 120), ("image/jpeg", 48), ("image/jpeg", 120)):
        url, got_mime, _depth, width, height = device.get_icon_url(mime, -1, size, size, False)
        check(f"the description lists a {size} px {mime} icon", url and got_mime == mime and width == height == size,
              (url, got_mime, width, height))
        if not url:
            continue
        status, h, body = fetch(url)
        if mime == "image/png":
            got = (int.from_bytes(body[16:20], "big"), int.from_bytes(body[20:24], "big")) \
                if body[:8] == b"\x89PNG\r\n\x1a\n" else None
        else:
            got = jpeg_size(body)
        check(f"the {size} px {mime} icon is served", status == 200 and h.get("content-type") == mime and
              h.get("content-length") == str(len(body)) and got == (size, size), (status, h.get("content-type"), got))


def events(cds, media):
    """A subscriber sees SystemUpdateID counted up once for a rescan that
    added a file and once more for a rescan that removed one. (Publishing
    the folders at start-up was a change already.)"""
    seen = []
    loop = GLib.MainLoop()

    def on_notify(_proxy, _variable, value):
        seen.append(int(value))
        loop.quit()

    def wait_for(value, seconds=15):
        deadline = time.monotonic() + seconds
        while value not in seen and time.monotonic() < deadline:
            GLib.timeout_add(200, loop.quit)
            loop.run()
        return value in seen

    base = int(call(cds, "GetSystemUpdateID", {}, ["Id"])["Id"])
    cds.add_notify("SystemUpdateID", GObject.TYPE_UINT, on_notify)
    cds.set_subscribed(True)
    # The initial event may reach the control point before it has read the
    # SUBSCRIBE answer, and it then drops the event; the subscription holds
    # all the same, so only the events of the changes below are required.
    wait_for(base, 5)
    check("no event before the change carries another SystemUpdateID", set(seen) <= {base}, (base, seen))
    with open(os.environ["HARNESS_TMP"] + "/server.pid") as f:
        server = int(f.read())
    with open(os.path.join(media, "added.wav"), "wb") as f, open(os.path.join(media, "\u00e9t\u00e9.wav"), "rb") as w:
        f.write(w.read())
    os.kill(server, signal.SIGHUP)
    check("a rescan that added a file counts SystemUpdateID up", wait_for(base + 1), (base, seen))
    d, n, t = search(cds, "0", 'dc:title = "added.wav"')
    check("the added file is found", n >= 1, n)
    os.remove(os.path.join(media, "zebra.mp3"))
    os.kill(server, signal.SIGHUP)
    check("a rescan that removed a file counts it up again", wait_for(base + 2), (base, seen))
    d, n, t = search(cds, "0", 'dc:title = "Zebra"')
    check("the removed file is gone", n == 0 and t == 0, (n, t))
    r = call(cds, "GetSystemUpdateID", {}, ["Id"])
    check("GetSystemUpdateID agrees", r["Id"] == str(base + 2), (base, r["Id"]))
    cds.set_subscribed(False)


def playlist_and_folders(objects, children):
    """mix.m3u is a playlist container under Music > Playlist holding what it
    names, in its order, each with its #EXTINF title (else the item's own),
    without the entries outside the published folders or not media; the two
    published folders of one name are both there, told apart by title."""
    lists = [objects[i] for i in children.get("Container:MusicPlaylist", [])]
    tom = [o for o in objects.values() if o["title"] == "Tom & Jerry <Live>" and not o["ref"]]
    folder = children.get(tom[0]["parent"], []) if len(tom) == 1 else []
    for where, title, found in (("Music > Playlist", "mix", lists),
                                ("its folder", "mix.m3u", [objects[i] for i in folder])):
        mix = [o for o in found if o["title"] == title]
        check(f"{where} holds the playlist container of mix.m3u", len(mix) == 1 and
              mix[0]["class"] == "object.container.playlistContainer", [(o["title"], o["class"]) for o in found])
        if len(mix) == 1:
            entries = [objects[i] for i in children[mix[0]["id"]]]
            want = [(title or item, item) for _entry, title, item in PLAYLIST if item]
            got = [(o["title"], objects[o["ref"]]["title"] if o["ref"] in objects else None) for o in entries]
            check(f"the playlist in {where}: its entries in its order, with its titles, each a reference to its"
                  " item", got == want and all(not objects[o["ref"]]["ref"] for o in entries), got)
    check("a song outside the published folders is nowhere",
          not [o for o in objects.values() if o["title"] == OUTSIDE_SONG[1]])
    folders = []
    for title in ("Tom & Jerry <Live>", SECOND_SONG[1]):
        song = [o for o in objects.values() if o["title"] == title and not o["ref"]]
        folders.append(objects.get(song[0]["parent"]) if len(song) == 1 else None)
    check("two published folders of one name are two containers with titles that tell them apart",
          None not in folders and folders[0]["id"] != folders[1]["id"] and folders[0]["title"] != folders[1]["title"]
          and all(f["title"].startswith("media (") for f in folders) and folders[0]["parent"] == folders[1]["parent"],
          [(f["id"], f["title"]) if f else None for f in folders])


def restart_from_cache(cds):
    """dmsd keeps the media facts in its state directory; started again over
    the same folder it serves the tree it served before, object for object."""
    # Listed again once the thumbnails that a listing names (and so has made
    # in the background) are there: a made picture shows its size only then.
    deadline = time.monotonic() + 30
    while True:
        before, _children = walk(cds)
        named = {o["art"] for o in before.values() if o["art"]}
        pending = [u for o in before.values() for u, _p, size in o["res"] if u in named and size < 0]
        if not pending or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    check("every thumbnail a listing names is made before the restart", not pending, pending[:3])
    cache = os.path.join(os.environ["HARNESS_TMP"], "state", "cache", "metadata.db")
    check("the metadata cache is in the state directory", os.path.getsize(cache) > 0 if os.path.exists(cache)
          else False)
    check("harness restart", subprocess.run([os.environ["HARNESS"], "restart"]).returncode == 0)
    deadline = time.monotonic() + 30
    while True:
        after, _children = walk(cds)
        if after == before or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    check(f"after a restart all {len(before)} objects are as before", after == before,
          sorted(set(before) ^ set(after))[:5] or
          [(i, before[i], after.get(i)) for i in before if before[i] != after.get(i)][:3])


def main():
    media = os.environ["MEDIA"]
    found = discover()
    cds, cms = found[CDS], found[CMS]
    icons(found["device"])

    # The root's metadata.
    didl, returned, total = browse(cds, "0", "BrowseMetadata")
    root = parse(didl)
    check("BrowseMetadata of 0 gives one container", root is not None and len(root) == 1 and root[0]["container"]
          and returned == 1 and total == 1, (returned, total))
    check("the root is searchable with three searchClass elements",
          'searchable="1"' in didl and didl.count("<upnp:searchClass") == 3)

    objects, children = walk(cds)
    check("no fault left while walking the tree", not failures)
    check("every dc:date is an ISO 8601 date or date and time, without a zone", DATES and all(
        re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}(T[0-9]{2}:[0-9]{2}:[0-9]{2})?", d) for d in DATES), DATES)
    for cid, ids in children.items():
        check(f"the children of {cid} appear once each", len(ids) == len(set(ids)))
        for i in ids:
            if objects[i]["parent"] != cid:
                check(f"{i} names {cid} as its parent", False, objects[i]["parent"])
    items = [o for o in objects.values() if not o["container"]]
    files = {}
    for folder in (media, os.environ["SECOND"]):
        for dirpath, _dirs, names in os.walk(folder):
            for n in names:
                # A playlist is a container of what it names, not an item.
                if not n.endswith(".m3u"):
                    with open(os.path.join(dirpath, n), "rb") as f:
                        files[n] = f.read()
    check("every file is an item in the tree",
          len({o["title"] for o in items}) >= len([n for n in files if not n.endswith(".srt")]), len(items))

    playlist_and_folders(objects, children)

    formats = os.path.join(media, "Formats")
    check_formats(lambda oid: browse(cds, oid, "BrowseMetadata")[0], objects,
                  {os.path.getsize(os.path.join(formats, n)): n for n in os.listdir(formats)})

    # BrowseMetadata of every object agrees with its entry in its parent.
    disagree = []
    for oid, o in objects.items():
        d, n, t = browse(cds, oid, "BrowseMetadata")
        one = parse(d)
        if not one or len(one) != 1 or n != 1 or t != 1 or settled(one[0]) != settled(o):
            disagree.append(oid)
    check(f"BrowseMetadata of all {len(objects)} objects agrees with the parents' pages", not disagree, disagree[:5])

    # Search by class, title, creator and artist: each object once, the
    # originals (the references in the categories stand for them).
    originals = {i for i, o in objects.items() if not o["ref"]}

    def found(container, criteria, **kw):
        d, n, t = search(cds, container, criteria, **kw)
        got = parse(d)
        if got is None:
            return None, n, t
        ids = [o["id"] for o in got]
        check(f"each hit of {criteria!r} in {container} once", len(ids) == len(set(ids))
              and len({o["ref"] or o["id"] for o in got}) == len(ids), ids)
        return got, n, t

    audio = {i for i in originals if objects[i]["class"].startswith("object.item.audioItem")}
    got, n, t = found("0", 'upnp:class derivedfrom "object.item.audioItem"')
    check("Search by class finds every audio item once", got is not None and {o["id"] for o in got} == audio
          and n == t == len(audio), (n, t, len(audio)))
    for title in ["Tom & Jerry <Live>", "Caf\u00e9 del Mar", "Alarm & Bell.wav", "beach <2>.png"]:
        want = {i for i in originals if objects[i]["title"] == title}
        escaped = title.replace("\\", "\\\\").replace('"', '\\"')
        got, n, t = found("0", f'dc:title = "{escaped}"')
        check(f"Search by title {title!r} finds it", len(want) == 1 and got is not None
              and {o["id"] for o in got} == want, (len(want), n))
    got, n, t = found("0", 'dc:title = "CAF\u00c9 DEL MAR"')
    check("Search by title ignores letter case", got is not None and [o["title"] for o in got] == ["Caf\u00e9 del Mar"])
    got, n, t = found("0", 'dc:title contains "<"')
    check('Search with contains "<" matches the titles holding "<"',
          got and {o["id"] for o in got} == {i for i in originals if "<" in objects[i]["title"]})
    creator = "Hanna & Barbera"
    want = {i for i in originals if objects[i]["creator"] == creator}
    got, n, t = found("0", f'dc:creator = "{creator}"')
    check("Search by creator finds the items of that creator", bool(want) and got is not None
          and {o["id"] for o in got} == want, (len(want), n))
    # What a television's search box sends: the artist in lower case, with
    # its quotes escaped.
    band = {i for i in originals if objects[i]["title"] in ("Zebra", "apple")}
    got, n, t = found("0", 'upnp:artist = "the \\"quoted\\" band"')
    check("Search by artist, lower case with escaped quotes, finds its tracks once",
          got is not None and {o["id"] for o in got} == band and n == t == 2, (n, t))
    got, n, t = found("0", 'upnp:artist contains "QUOTED" and upnp:class derivedfrom "object.item.audioItem"')
    check("Search by a part of the artist finds the same", got is not None and {o["id"] for o in got} == band)
    # The Music category holds only references: one for each track.
    got, n, t = found("Container:Music", 'upnp:artist = "the \\"quoted\\" band"')
    check("Search in Music gives one reference for each track",
          got is not None and {o["ref"] for o in got} == band and n == t == 2, (n, t))
    d, n, t = search(cds, "Container:MusicArtist", 'dc:title = "Zebra"')
    check("Search in Artist finds the track once", n == t == 1, (n, t))
    got, n, t = found("0", "*", count=5)
    check("Search * pages: NumberReturned 5 of every original", n == 5 and t == len(originals), (n, t))
    check("SearchCapabilities lists the music properties",
          {"upnp:artist", "upnp:genre", "upnp:album", "dc:date", "upnp:originalTrackNumber", "upnp:albumArtist"}
          <= set((call(cds, "GetSearchCapabilities", {}, ["SearchCaps"])["SearchCaps"] or "").split(",")))

    # Sorting by title, both ways, over the folder with most items, and by
    # every property SortCapabilities lists.
    folder = max(children, key=lambda c: sum(not objects[i]["container"] for i in children[c]))
    for sign, reverse in (("+", False), ("-", True)):
        d, n, t = browse(cds, folder, "BrowseDirectChildren", sort=sign + "dc:title")
        titles = [o["title"] for o in parse(d) or []]
        check(f"{sign}dc:title orders the children letter case aside",
              titles == sorted(titles, key=lambda s: (s.lower(), s), reverse=reverse) and len(titles) == t, titles)
    sort_caps = call(cds, "GetSortCapabilities", {}, ["SortCaps"])["SortCaps"] or ""
    check("SortCapabilities lists what a client sees", {"dc:title", "dc:creator", "upnp:artist", "upnp:album",
          "upnp:genre", "dc:date", "upnp:originalTrackNumber", "res@size", "res@duration"} <= set(sort_caps.split(",")),
          sort_caps)
    unsorted = []
    for prop in sort_caps.split(","):
        for sign in "+-":
            d, n, t = browse(cds, folder, "BrowseDirectChildren", sort=sign + prop)
            if parse(d) is None or n != t or t != len(children[folder]):
                unsorted.append(sign + prop)
    check("every property of SortCapabilities sorts", not unsorted, unsorted)

    # ConnectionManager.
    r = call(cms, "GetProtocolInfo", {}, ["Source", "Sink"])
    source = r["Source"] or ""
    check("GetProtocolInfo lists audio/mpeg and an empty Sink", "audio/mpeg" in source and not r["Sink"])
    r = call(cms, "GetCurrentConnectionIDs", {}, ["ConnectionIDs"])
    check("GetCurrentConnectionIDs is 0", r["ConnectionIDs"] == "0")

    # Every resource: full GET, a range, HEAD, DLNA headers.
    bodies = {hashlib.sha256(b).hexdigest() for b in files.values()}
    seen = set()
    last_pinfo = None
    for o in items:
        if o["parent"] == "Container:VideoLive":
            continue  # the live picture is a stream without a file
        for url, _parsed, size in o["res"]:
            pinfo = RAW_PINFO.get(url, "")
            if is_made(url) or ":text/srt:" in pinfo:
                continue  # reduced pictures and subtitles: checked in televisions()
            status, h, body = fetch(url, {"getcontentFeatures.dlna.org": "1"})
            get_length = h.get("content-length")
            digest = hashlib.sha256(body).hexdigest()
            seen.add(digest)
            check(f"GET {o['title']!r} gives a file's bytes", status == 200 and digest in bodies)
            check(f"{o['title']!r}: size attribute is the length", size in (-1, len(body)), (size, len(body)))
            fourth = pinfo.split(":", 3)[3] if pinfo.count(":") >= 3 else ""
            dlna = fourth[fourth.find("DLNA"):] if "DLNA" in fourth else ""
            check(f"{o['title']!r}: contentFeatures.dlna.org from the protocolInfo",
                  h.get("contentfeatures.dlna.org", "") == dlna, (h.get("contentfeatures.dlna.org"), dlna))
            mode = "Interactive" if o["class"].startswith("object.item.imageItem") else "Streaming"
            check(f"{o['title']!r}: transferMode.dlna.org {mode}", h.get("transfermode.dlna.org") == mode)
            if "DLNA.ORG_PN=" in fourth or "DLNA.ORG_OP=" in fourth:
                want = ("00D00000" if mode == "Interactive" else "01500000") + "0" * 24
                check(f"{o['title']!r}: DLNA.ORG_FLAGS of its class", f"DLNA.ORG_FLAGS={want}" in fourth, fourth)
            check(f"{o['title']!r}: a GET says its length, the body's", get_length == str(len(body)), get_length)
            check(f"{o['title']!r}: ranges are offered", h.get("accept-ranges") == "bytes" and
                  "DLNA.ORG_OP=01" in fourth, (h.get("accept-ranges"), fourth))
            status, h, _ = fetch(url, {"getRealTimeInfo.dlna.org": "1"}, method="HEAD")
            tlag = "" if mode == "Interactive" else "DLNA.ORG_TLAG=*"
            check(f"{o['title']!r}: realTimeInfo.dlna.org when asked",
                  status == 200 and h.get("realtimeinfo.dlna.org", "") == tlag, (status, h.get("realtimeinfo.dlna.org")))
            if not o["class"].startswith("object.item.imageItem"):
                status, _h, _ = fetch_status(url, {"TimeSeekRange.dlna.org": "npt=1-"}, method="HEAD")
                check(f"{o['title']!r}: no time seek is offered, none answered", status == 406, status)
            if len(body) > 100:
                status, h, part = fetch(url, {"Range": "bytes=10-99"})
                check(f"{o['title']!r}: bytes=10-99 is 206 with those bytes", status == 206 and part == body[10:100]
                      and h.get("content-range") == f"bytes 10-99/{len(body)}", (status, h.get("content-range")))
            length = get_length
            status, h, empty = fetch(url, method="HEAD")
            check(f"{o['title']!r}: HEAD has GET's length and no body", status == 200 and not empty
                  and h.get("content-length") == length, (status, h.get("content-length"), length))
            last_pinfo = pinfo
    r = call(cms, "GetCurrentConnectionInfo", {"ConnectionID": "0"},
             ["RcsID", "AVTransportID", "ProtocolInfo", "PeerConnectionManager", "PeerConnectionID", "Direction",
              "Status"])
    check("GetCurrentConnectionInfo gives the fetched item's protocolInfo", r["ProtocolInfo"] == last_pinfo
          and r["Direction"] == "Output" and r["Status"] == "OK", (r["ProtocolInfo"], last_pinfo))
    check("every file was fetched through some item", bodies <= seen | televisions(cds, cms, objects, files))

    # Faults.
    an_item = items[0]["id"]

    def fault(what, service, name, args, code):
        try:
            call(service, name, args, ["Result"])
            check(f"{what} is answered with {code}", False, "no fault")
        except Fault as f:
            check(f"{what} is answered with {code}", f.code == code, f.code)

    base = {"ObjectID": "0", "BrowseFlag": "BrowseDirectChildren", "Filter": "*", "StartingIndex": "0",
            "RequestedCount": "0", "SortCriteria": ""}
    fault("CreateObject", cds, "CreateObject", {"ContainerID": "0", "Elements": ""}, 401)
    fault("Browse without Filter", cds, "Browse", {k: v for k, v in base.items() if k != "Filter"}, 402)
    fault("Browse of a missing object", cds, "Browse", dict(base, ObjectID="987654"), 701)
    fault("Search with bad criteria", cds, "Search",
          {"ContainerID": "0", "SearchCriteria": "dc:title =", "Filter": "*", "StartingIndex": "0",
           "RequestedCount": "0", "SortCriteria": ""}, 708)
    fault("Browse with an unsigned sort", cds, "Browse", dict(base, SortCriteria="dc:title"), 709)
    fault("Search in an item", cds, "Search",
          {"ContainerID": an_item, "SearchCriteria": "*", "Filter": "*", "StartingIndex": "0",
           "RequestedCount": "0", "SortCriteria": ""}, 710)
    fault("ImportResource", cds, "ImportResource", {"SourceURI": "http://x/", "DestinationURI": "http://y/"}, 602)
    fault("GetCurrentConnectionInfo of 5", cms, "GetCurrentConnectionInfo", {"ConnectionID": "5"}, 706)

    restart_from_cache(cds)
    events(cds, media)

    print(f"{len(failures)} checks failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
