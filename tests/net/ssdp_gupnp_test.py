#!/usr/bin/python3
"""A GUPnP control point in the client namespace discovers the media server,
reads its description and introspects both service descriptions.

Run by the namespace harness as the client command; uses CLIENT_IF and
SERVER_ADDR from it. Exit status 0 on success."""
import os
import sys

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GSSDP, GUPnP  # noqa: E402

MEDIA_SERVER = "urn:schemas-upnp-org:device:MediaServer:1"
SERVICES = {
    "urn:schemas-upnp-org:service:ContentDirectory:1": {"Browse", "Search", "GetSystemUpdateID"},
    "urn:schemas-upnp-org:service:ConnectionManager:1": {"GetProtocolInfo", "GetCurrentConnectionIDs"},
}
TIMEOUT_S = 30


def main():
    server_addr = os.environ["SERVER_ADDR"]
    context = GUPnP.Context.new_full(os.environ["CLIENT_IF"], None, 0, GSSDP.UDAVersion.VERSION_1_0)
    control_point = GUPnP.ControlPoint.new(context, MEDIA_SERVER)
    loop = GLib.MainLoop()
    result = {"device": None, "introspected": {}, "errors": []}

    def done_if_complete():
        if result["device"] and len(result["introspected"]) == len(SERVICES):
            loop.quit()

    def on_introspect(info, res, service_type):
        try:
            introspection = info.introspect_finish(res)
        except GLib.Error as e:
            result["errors"].append(f"introspection of {service_type} failed: {e.message}")
            loop.quit()
            return
        actions = set(introspection.list_action_names())
        missing = SERVICES[service_type] - actions
        if missing:
            result["errors"].append(f"{service_type} lacks actions {sorted(missing)}")
        if not introspection.list_state_variable_names():
            result["errors"].append(f"{service_type} has no state variables")
        result["introspected"][service_type] = sorted(actions)
        done_if_complete()

    def on_device(cp, proxy):
        if result["device"]:
            return
        result["device"] = {
            "udn": proxy.get_udn(),
            "location": proxy.get_location(),
            "friendly_name": proxy.get_friendly_name(),
            "device_type": proxy.get_device_type(),
        }
        services = {s.get_service_type(): s for s in proxy.list_services()}
        for service_type in SERVICES:
            info = services.get(service_type)
            if info is None:
                result["errors"].append(f"description lists no {service_type}")
                loop.quit()
                return
            info.introspect_async(None, on_introspect, service_type)

    control_point.connect("device-proxy-available", on_device)
    control_point.set_active(True)
    GLib.timeout_add_seconds(TIMEOUT_S, loop.quit)
    loop.run()

    device = result["device"]
    if not device:
        print(f"FAIL: no {MEDIA_SERVER} discovered within {TIMEOUT_S} s", file=sys.stderr)
        return 1
    print(f"discovered {device}")
    errors = list(result["errors"])
    if not device["udn"] or not device["udn"].startswith("uuid:"):
        errors.append(f"UDN {device['udn']!r} does not begin with uuid:")
    if device["location"] != f"http://{server_addr}:2869/dms.xml":
        errors.append(f"LOCATION {device['location']!r} is not the server's description URL")
    if not device["friendly_name"]:
        errors.append("no friendly name read from the description")
    if len(result["introspected"]) != len(SERVICES):
        errors.append(f"introspected only {sorted(result['introspected'])}")
    for service_type, actions in result["introspected"].items():
        print(f"{service_type}: {', '.join(actions)}")
    for e in errors:
        print(f"FAIL: {e}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
