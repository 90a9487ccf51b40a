#!/usr/bin/python3
"""A phone's upload as a GUPnP control point makes it: the service
description offers CreateObject; CreateObject in "Upload Files" answers an
item with an importUri; the photo goes there by HTTP POST with
"Expect: 100-continue"; Browse shows it (title, class, res) and its res
serves the photo. A CreateObject beyond the folder's bound is refused and
a POST that passes it is cut off. After a restart of dmsd the photo is
there as before; another client address may not destroy it, the uploading
client may, and a file of the library can be destroyed by nobody.

Run by the namespace harness as the client command; uses CLIENT_IF,
CLIENT_ADDR, HARNESS and HARNESS_TMP. Exit status 0 when every check passed."""
import html
import http.client
import os
import re
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import gi

gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GUPnPAV  # noqa: E402

from control_point import CDS, Fault, call, check, discover, failures  # noqa: E402

PHOTO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "media", "fixtures", "photo_64x48.jpg")
UPLOADS = os.path.join(os.environ["HARNESS_TMP"], "uploads")


def didl(inner):
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
            + inner + "</DIDL-Lite>")


def photo_item(parent, title, size=None):
    size_attr = f' size="{size}"' if size is not None else ""
    return didl(f'<item id="" parentID="{parent}" restricted="0"><dc:title>{title}</dc:title>'
                '<upnp:class>object.item.imageItem.photo</upnp:class>'
                f'<res protocolInfo="http-get:*:image/jpeg:*"{size_attr}></res></item>')


def parse(text):
    parser = GUPnPAV.DIDLLiteParser.new()
    objects = []

    def on_item(_p, o):
        objects.append({"id": o.get_id(), "parent": o.get_parent_id(), "title": o.get_title(),
                        "class": o.get_upnp_class(),
                        "res": [(r.get_uri(), r.get_import_uri(),
                                 r.get_protocol_info().get_mime_type() if r.get_protocol_info() else "")
                                for r in o.get_resources()]})

    parser.connect("object-available", on_item)
    try:
        parser.parse_didl(text)
    except GLib.Error as e:
        print("  parse error:", e.message)
    return objects


def browse(cds, object_id, flag="BrowseMetadata"):
    r = call(cds, "Browse", {"ObjectID": object_id, "BrowseFlag": flag, "Filter": "*", "StartingIndex": "0",
                             "RequestedCount": "0", "SortCriteria": ""},
             ["Result", "NumberReturned", "TotalMatches", "UpdateID"])
    return parse(r["Result"])


def fault_of(fn):
    try:
        fn()
        return 0
    except Fault as f:
        return f.code


def post(url, path):
    """curl POSTs the file with "Expect: 100-continue": (status, whether the
    100 came first)."""
    r = subprocess.run(["curl", "-sS", "-v", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                        "-H", "Expect: 100-continue", "-H", "Content-Type: image/jpeg", "--data-binary", "@" + path,
                        url], capture_output=True, text=True)
    return r.stdout.strip(), "< HTTP/1.1 100" in r.stderr


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read()


def soap_from(source, control_url, action, args):
    """A SOAP action sent from a given local address: (HTTP status, body)."""
    u = urllib.parse.urlsplit(control_url)
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action} xmlns:u="{CDS}">' + "".join(f"<{k}>{html.escape(v)}</{k}>" for k, v in args.items())
            + f"</u:{action}></s:Body></s:Envelope>")
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=10, source_address=(source, 0))
    c.request("POST", u.path, body.encode(), {"Content-Type": 'text/xml; charset="utf-8"',
                                              "SOAPACTION": f'"{CDS}#{action}"'})
    r = c.getresponse()
    text = r.read().decode()
    c.close()
    return r.status, text


def main():
    found = discover()
    cds = found[CDS]
    with open(PHOTO, "rb") as f:
        photo = f.read()

    scpd = fetch(cds.get_scpd_url()).decode()
    check("the service description offers CreateObject and DestroyObject",
          "<name>CreateObject</name>" in scpd and "<name>DestroyObject</name>" in scpd)
    folders = browse(cds, "1", "BrowseDirectChildren")
    uploads = [o["id"] for o in folders if o["title"] == "Upload Files"]
    check('"Upload Files" is in "User Files"', len(uploads) == 1, [o["title"] for o in folders])
    if not uploads:
        return 1
    up = uploads[0]

    r = call(cds, "CreateObject", {"ContainerID": up, "Elements": photo_item(up, "Beach at noon", len(photo))},
             ["ObjectID", "Result"])
    oid = r["ObjectID"]
    made = parse(r["Result"])
    check("CreateObject answers the new item", len(made) == 1 and made[0]["id"] == oid and made[0]["parent"] == up
          and made[0]["title"] == "Beach at noon", made)
    import_uri = made[0]["res"][0][1] if made and made[0]["res"] else None
    check("its res has an importUri", bool(import_uri), made)
    if not import_uri:
        return 1
    status, continued = post(import_uri, PHOTO)
    check("the POST with Expect: 100-continue is answered 100, then 200", status == "200" and continued,
          (status, continued))
    check("the file lands under the server's name", sorted(os.listdir(UPLOADS)) == [".dmsd-uploads", oid + ".jpg"],
          os.listdir(UPLOADS))

    def shows_the_photo(when):
        objects = browse(cds, oid)
        o = objects[0] if objects else {}
        check(f"{when}: Browse shows title and class", o.get("title") == "Beach at noon"
              and (o.get("class") or "").startswith("object.item.imageItem"), o)
        urls = [u for u, _i, mime in o.get("res", []) if u and mime == "image/jpeg"]
        check(f"{when}: its res serves the photo", bool(urls) and fetch(urls[0]) == photo, o.get("res"))

    shows_the_photo("after the upload")

    # The folder's bound (64K): declared beyond it, or passed by the body.
    code = fault_of(lambda: call(cds, "CreateObject", {"ContainerID": up,
                                                       "Elements": photo_item(up, "Too big", 70000)},
                                 ["ObjectID", "Result"]))
    check("CreateObject beyond the folder's bound is refused with 720", code == 720, code)
    r = call(cds, "CreateObject", {"ContainerID": "DLNA.ORG_AnyContainer", "Elements": photo_item(up, "Sneaky")},
             ["ObjectID", "Result"])
    sneaky = r["ObjectID"]
    big = os.path.join(os.environ["HARNESS_TMP"], "big.jpg")
    with open(big, "wb") as f:
        f.write(photo + bytes(100_000))
    status, _ = post(parse(r["Result"])[0]["res"][0][1], big)
    check("a POST that passes the bound is cut off with 413", status == "413", status)
    check("its partial file and item are gone", not os.path.exists(os.path.join(UPLOADS, sneaky + ".jpg"))
          and fault_of(lambda: browse(cds, sneaky)) == 701, os.listdir(UPLOADS))

    check("harness restart", subprocess.run([os.environ["HARNESS"], "restart"]).returncode == 0)
    deadline = time.monotonic() + 30
    while fault_of(lambda: browse(cds, oid)) != 0 and time.monotonic() < deadline:
        time.sleep(0.2)
    shows_the_photo("after a restart")

    # A second address of the client namespace is another client.
    other = re.sub(r"\.\d+$", ".3", os.environ["CLIENT_ADDR"])
    subprocess.run(["ip", "addr", "add", other + "/24", "dev", os.environ["CLIENT_IF"]], check=False)
    status, body = soap_from(other, cds.get_control_url(), "DestroyObject", {"ObjectID": oid})
    check("another client may not destroy it (711)", status == 500 and "<errorCode>711</errorCode>" in body,
          (status, body[-300:]))
    originals = [o["id"] for o in browse(cds, "1", "BrowseDirectChildren") if o["id"] != up]
    items = [i["id"] for c in originals for i in browse(cds, c, "BrowseDirectChildren")]
    code = fault_of(lambda: call(cds, "DestroyObject", {"ObjectID": items[0]}, []))
    check("a file of the library cannot be destroyed (711)", code == 711, (code, items))
    code = fault_of(lambda: call(cds, "DestroyObject", {"ObjectID": oid}, []))
    check("the uploading client destroys it", code == 0, code)
    check("its item and file are gone", fault_of(lambda: browse(cds, oid)) == 701
          and not os.path.exists(os.path.join(UPLOADS, oid + ".jpg")), os.listdir(UPLOADS))
    check("the library's file stays", os.path.exists(os.path.join(os.environ["HARNESS_TMP"], "media",
                                                                  "library.jpg")))

    print(f"{len(failures)} checks failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
