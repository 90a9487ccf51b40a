"""What the GUPnP control-point tests share: the check list, finding the
media server in the client namespace (CLIENT_IF), and synchronous actions."""
import os
import sys

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GObject, GSSDP, GUPnP  # noqa: E402

MEDIA_SERVER = "urn:schemas-upnp-org:device:MediaServer:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
CMS = "urn:schemas-upnp-org:service:ConnectionManager:1"

from checklist import check, failures  # noqa: F401 (shared with the tests)


def discover(wait_s=30):
    """The first media server found: its services by type, and "device".
    Exits when none with both services appears within wait_s seconds."""
    context = GUPnP.Context.new_full(os.environ["CLIENT_IF"], None, 0, GSSDP.UDAVersion.VERSION_1_0)
    cp = GUPnP.ControlPoint.new(context, MEDIA_SERVER)
    loop = GLib.MainLoop()
    found = {}

    def on_device(_cp, proxy):
        if "device" in found:
            return
        found["device"] = proxy
        for s in proxy.list_services():
            found[s.get_service_type()] = s
        loop.quit()

    cp.connect("device-proxy-available", on_device)
    cp.set_active(True)
    GLib.timeout_add_seconds(wait_s, loop.quit)
    loop.run()
    if CDS not in found or CMS not in found:
        print(f"FAIL no {MEDIA_SERVER} with its two services found in {wait_s} s")
        sys.exit(1)
    # The context and the control point live as long as the proxies.
    found["context"], found["cp"] = context, cp
    return found


class Fault(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def call(service, name, args, outputs):
    """Runs an action synchronously: the outputs as a dict of texts, or
    raises Fault with the UPnP error code."""
    action = GUPnP.ServiceProxyAction.new_from_list(name, list(args.keys()), list(args.values()))
    try:
        service.call_action(action, None)
        ok, values = action.get_result_list(outputs, [GObject.TYPE_STRING] * len(outputs))
    except GLib.Error as e:
        raise Fault(e.code, e.message)
    if not ok:
        raise Fault(-1, "no result")
    return dict(zip(outputs, values))
