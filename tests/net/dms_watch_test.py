#!/usr/bin/env python3
"""Client side of dms_watch_test.sh: files copied into the published folder
appear in Browse without a signal, SystemUpdateID rises, a folder made after
the start is watched too; the log has the scan summary and, after SIGUSR1,
the status line."""
import os
import shutil
import signal
import sys
import time

from control_point import CDS, call, check, discover, failures
from dms_e2e_test import system_update_id, walk

WAIT_S = 10


def wait_for(predicate, seconds=WAIT_S):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.25)
    return False


def files(cds):
    """The resources behind the items: a file's item and its references in
    the category containers share the first URL."""
    return {urls[0] for _title, urls in walk(cds).values() if urls}


def server_log():
    with open(os.path.join(os.environ["HARNESS_TMP"], "server.log")) as f:
        return f.read()


def main():
    media, fixtures = os.environ["MEDIA_DIR"], os.environ["FIXTURES"]
    cds = discover(30)[CDS]
    check("the first file is an item", wait_for(lambda: len(files(cds)) == 1), sorted(files(cds)))
    check("the folder is watched", "watching 1 folders for changes" in server_log())
    check("the first scan ends with a summary by class",
          wait_for(lambda: "scan done in" in server_log() and "1 files: 1 audio" in server_log()))

    # A file copied in: seen without a signal, after the quiet period.
    before = system_update_id(cds)
    shutil.copyfile(os.path.join(fixtures, "photo_64x48.jpg"), os.path.join(media, "copied.jpg"))
    check("a copied file appears without a signal", wait_for(lambda: len(files(cds)) == 2), sorted(files(cds)))
    check("SystemUpdateID rose", wait_for(lambda: system_update_id(cds) > before), (before, system_update_id(cds)))

    # A folder made after the start gets a watch of its own.
    os.makedirs(os.path.join(media, "later", "deeper"))
    mark = system_update_id(cds)
    check("the new folder is taken in", wait_for(lambda: system_update_id(cds) > mark))
    time.sleep(0.5)
    shutil.copyfile(os.path.join(fixtures, "apic.mp3"), os.path.join(media, "later", "deeper", "song.mp3"))
    check("a file copied into the new folder appears", wait_for(lambda: len(files(cds)) == 3), sorted(files(cds)))

    with open(os.path.join(os.environ["HARNESS_TMP"], "server.pid")) as f:
        os.kill(int(f.read().strip()), signal.SIGUSR1)
    check("SIGUSR1 logs the status", wait_for(lambda: "status: 3 items, " in server_log(), 5),
          server_log()[-400:])

    print(f"{len(failures)} failures" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
