"""Client side of dms_links_test.sh (see there); with --make TMP, the
library: TMP/media with links of every kind, TMP/outside what some of them
lead to."""
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

SECRET = b"root:x:0:0:a line of a system file\n"


def mp3(title):
    """A frame header, silence and an ID3v1 tag with the title."""
    tag = b"TAG" + title.encode().ljust(30, b"\0") + b"\0" * 30 * 2 + b"1999" + b"\0" * 30 + b"\xff"
    return b"\xff\xfb\x90\x00" + b"\0" * 400 + tag


def make(tmp):
    media, out = os.path.join(tmp, "media"), os.path.join(tmp, "outside")
    os.makedirs(os.path.join(out, "tree"))
    os.makedirs(os.path.join(media, "album"))
    files = {"media/inside.mp3": mp3("Inside"), "media/album/song.mp3": mp3("Song"),
             "media/swap.mp3": mp3("Swap"), "outside/secret.mp3": mp3("Secret"),
             "outside/tree/far.mp3": mp3("Far"), "outside/passwd": SECRET}
    for name, data in files.items():
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(data)
    shutil.copy(os.path.join(os.environ["FIXTURES"], "avc_bl12.mp4"), os.path.join(media, "film.mp4"))
    links = {"same.mp3": "inside.mp3", "alias": "album", "swapped.mp3": "swap.mp3",
             "secret.mp3": os.path.join(out, "secret.mp3"), "outdir": os.path.join(out, "tree"),
             "film.srt": os.path.join(out, "passwd"), "loop": media}
    for name, target in links.items():
        os.symlink(target, os.path.join(media, name))


if len(sys.argv) == 3 and sys.argv[1] == "--make":
    make(sys.argv[2])
    sys.exit(0)

import dms_wire  # noqa: E402  (the client needs the server's address)
from checklist import check, failures  # noqa: E402

TMP = os.environ["HARNESS_TMP"]


def tree():
    """Every item below the root: {title: (object id, [(protocolInfo, path)])}, and the container count."""
    found, queue, seen = {}, ["0"], set()
    while queue:
        cid = queue.pop(0)
        if cid in seen:
            continue
        seen.add(cid)
        _, didl = dms_wire.browse(cid)
        queue += re.findall(r'<container id="([^"]+)"', didl)
        for oid, body in re.findall(r'<item id="([^"]+)"(.*?)</item>', didl, re.S):
            title = re.search(r"<dc:title>([^<]*)</dc:title>", body)
            res = re.findall(r'<res[^>]*protocolInfo="([^"]*)"[^>]*>http://[^/]+(/[^<]*)</res>', body)
            found.setdefault(title.group(1) if title else "", (oid, res))
    return found, len(seen)


def get(path):
    code, _, body = dms_wire.ask(dms_wire.get(path), timeout=10)
    return code, body


def scanned(want):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        items, _ = tree()
        if want in items:
            return items
        time.sleep(0.2)
    return tree()[0]


def figure(what, value):
    print(f"figure {what}: {value}", flush=True)


# Links only inside the folders.
items = scanned("Inside")
_, containers = tree()
figure("containers", containers)
check("a file linked inside is served", "Inside" in items and "Swap" in items)
check("a folder linked inside is served", "Song" in items)
figure("outside file listed", "Secret" in items)
figure("outside folder published", "Far" in items)
check("a file linked from outside is not listed", "Secret" not in items)
check("a folder linked from outside is not published", "Far" not in items)
check("the folder loop ends the walk", containers < 40, containers)
film = next((v for k, v in items.items() if any("video/" in p for p, _ in v[1])), (None, []))
film_id, film_res = film
check("the film is listed", film_id is not None)
code, body = get(f"/{film_id}-5.srt")
figure("subtitle linked to a system file", f"{code}, {len(body)} bytes, the file's text {'in' if SECRET in body else 'not in'} it")
# Without a subtitle the name stands for the video itself, as any unknown
# variant number does.
check("the subtitle linked from outside is neither offered nor served",
      not any("text/srt" in p for p, _ in film_res) and SECRET not in body, code)
served_secret = False
for _, (_, res) in items.items():
    for _, path in res:
        _, body = get(path)
        served_secret |= SECRET in body or b"Secret" in body
check("no resource serves an outside file", not served_secret)

# A link turned outwards after the scan (nothing rescans: --no-watch).
swap_path = items["Swap"][1][0][1]
code_before, _ = get(swap_path)
os.remove(os.path.join(TMP, "media", "swap.mp3"))
os.symlink(os.path.join(TMP, "outside", "secret.mp3"), os.path.join(TMP, "media", "swap.mp3"))
code, body = get(swap_path)
figure("a link turned outwards after the scan", f"{code_before} before the turn, {code} after")
check("a link turned outwards after the scan is not served", code_before == 200 and code == 404 and b"Secret" not in body, code)

# With --follow-outside-links whatever the links reach is served.
open(os.path.join(TMP, "follow"), "w").close()
os.remove(os.path.join(TMP, "media", "swap.mp3"))
with open(os.path.join(TMP, "media", "swap.mp3"), "wb") as f:
    f.write(mp3("Swap"))
subprocess.run([os.environ["HARNESS"], "restart"], check=True)
items = scanned("Far")
film = next((v for k, v in items.items() if any("video/" in p for p, _ in v[1])), (None, []))
check("with follow_outside_links the outside file and folder are served", "Secret" in items and "Far" in items)
code, body = get(f"/{film[0]}-5.srt")
check("with follow_outside_links the outside subtitle is served", code == 200 and body == SECRET, code)
_, containers = tree()
check("with follow_outside_links the loop still ends", containers < 40, containers)
sys.exit(1 if failures else 0)
