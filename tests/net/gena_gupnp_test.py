#!/usr/bin/python3
"""A GUPnP control point in the client namespace subscribes to both services
of the media server: it gets the ContentDirectory's initial SystemUpdateID
and, after a change, the new value; from the ConnectionManager it gets
SourceProtocolInfo.

GENA_CHANGE says how the change is made: "signal" (the default) sends
SIGUSR1 to gena_standin; "rescan" writes a new WAV file into MEDIA_DIR and
sends SIGHUP to dmsd, whose rescan adds it.

Run by the namespace harness as the client command (CLIENT_IF, HARNESS_TMP).
Exit status 0 on success."""
import os
import signal
import sys
import wave

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GObject, GSSDP, GUPnP  # noqa: E402

MEDIA_SERVER = "urn:schemas-upnp-org:device:MediaServer:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
CMS = "urn:schemas-upnp-org:service:ConnectionManager:1"
TIMEOUT_S = int(os.environ.get("GENA_GUPNP_TIMEOUT", "40"))


def server_pid():
    with open(os.path.join(os.environ["HARNESS_TMP"], "server.pid")) as f:
        return int(f.read().strip())


def make_change():
    if os.environ.get("GENA_CHANGE", "signal") != "rescan":
        os.kill(server_pid(), signal.SIGUSR1)
        return
    # A tenth of a second of 16-bit mono silence.
    with wave.open(os.path.join(os.environ["MEDIA_DIR"], "added.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(b"\0\0" * 4410)
    os.kill(server_pid(), signal.SIGHUP)


def main():
    context = GUPnP.Context.new_full(os.environ["CLIENT_IF"], None, 0, GSSDP.UDAVersion.VERSION_1_0)
    control_point = GUPnP.ControlPoint.new(context, MEDIA_SERVER)
    loop = GLib.MainLoop()
    got = {"device": None, "update_ids": [], "source": None, "errors": []}
    proxies = []  # kept alive while subscribed

    # One subscription at a time: GUPnP drops an initial event that arrives
    # before it has read the SUBSCRIBE answer, which two subscriptions made
    # at once on one connection provoke.
    def subscribe(device, service_type, variable, gtype, handler):
        proxy = device.get_service(service_type)
        if proxy is None:
            got["errors"].append(f"no {service_type}")
            loop.quit()
            return
        proxy.add_notify(variable, gtype, handler)
        proxy.connect("subscription-lost", on_lost)
        proxy.set_subscribed(True)
        proxies.append(proxy)

    def on_update_id(proxy, variable, value):
        got["update_ids"].append(value)
        print(f"SystemUpdateID {value}", flush=True)
        if len(got["update_ids"]) == 1:
            make_change()
        elif len(got["update_ids"]) == 2:
            subscribe(got["device"], CMS, "SourceProtocolInfo", GObject.TYPE_STRING, on_source)

    def on_source(proxy, variable, value):
        got["source"] = value
        print(f"SourceProtocolInfo with {len(value.split(','))} entries", flush=True)
        loop.quit()

    def on_lost(proxy, error):
        got["errors"].append(f"subscription lost: {getattr(error, 'message', error)}")
        loop.quit()

    def on_device(cp, device):
        if got["device"]:
            return
        got["device"] = device
        subscribe(device, CDS, "SystemUpdateID", GObject.TYPE_UINT, on_update_id)

    control_point.connect("device-proxy-available", on_device)
    control_point.set_active(True)
    GLib.timeout_add_seconds(TIMEOUT_S, loop.quit)
    loop.run()

    errors = list(got["errors"])
    ids = got["update_ids"]
    if len(ids) < 2:
        errors.append(f"SystemUpdateID events {ids}: want the initial one and one after the change")
    elif ids[1] <= ids[0]:
        errors.append(f"SystemUpdateID went {ids[0]} -> {ids[1]}, want a larger value")
    if not got["source"] or "http-get:*:audio/mpeg:" not in got["source"]:
        errors.append(f"SourceProtocolInfo {got['source']!r}")
    for e in errors:
        print(f"FAIL: {e}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
