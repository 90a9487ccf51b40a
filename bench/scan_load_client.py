#!/usr/bin/python3
"""The client side of bench/scan_load.sh, in the client namespace: from the
server's start until its first scan has ended (SystemUpdateID above 0), an
M-SEARCH to the group and a GetSystemUpdateID over HTTP every 20 ms, each
waiting at most 2 s for its answer. Prints the answer times; a request
without answer counts as lost from the first answer of its kind on."""
import http.client
import os
import re
import socket
import time

SERVER = os.environ["SERVER_ADDR"]
CLIENT = os.environ["CLIENT_ADDR"]
GROUP, PORT = "239.255.255.250", 1900
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
LIMIT = 900  # seconds: the whole run is bounded

search = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
          "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n").encode()
body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
        f'<u:GetSystemUpdateID xmlns:u="{CDS}"/></s:Body></s:Envelope>').encode()
headers = {"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": f'"{CDS}#GetSystemUpdateID"'}

udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(CLIENT))
udp.bind((CLIENT, 0))


def msearch():
    """Seconds until the first answer, or None."""
    while True:  # drop late answers of earlier searches
        udp.settimeout(0)
        try:
            udp.recvfrom(4096)
        except (BlockingIOError, socket.timeout):
            break
    t0 = time.monotonic()
    udp.sendto(search, (GROUP, PORT))
    udp.settimeout(2)
    try:
        udp.recvfrom(4096)
    except socket.timeout:
        return None
    return time.monotonic() - t0


conn = None


def update_id():
    """(seconds, SystemUpdateID) or (None, None) when no answer came."""
    global conn
    t0 = time.monotonic()
    try:
        if conn is None:
            conn = http.client.HTTPConnection(SERVER, 2869, timeout=2)
        conn.request("POST", "/upnp/control/ContentDirectory", body, headers)
        text = conn.getresponse().read().decode()
    except (OSError, http.client.HTTPException):
        conn = None
        return None, None
    m = re.search(r"<Id>(\d+)</Id>", text)
    return time.monotonic() - t0, int(m.group(1)) if m else None


def summary(name, times, lost):
    times = sorted(times)
    if not times:
        print(f"{name}: no answer ({lost} lost)")
        return
    at = lambda q: times[int(q * (len(times) - 1))] * 1000
    print(f"{name}: {len(times)} answered, {lost} without answer; median {at(0.5):.2f} ms, "
          f"p99 {at(0.99):.2f} ms, longest {times[-1] * 1000:.1f} ms")


start = time.monotonic()
searches, browses = [], []
lost_search = lost_browse = 0
first_http = None
ended = None
while time.monotonic() - start < LIMIT:
    if first_http is None and time.monotonic() - start > 120:
        print("the server did not answer over HTTP within 120 s")
        break
    s = msearch()
    if s is None:
        # Before the first answer the device may not have started on the
        # interface yet.
        if searches:
            lost_search += 1
    else:
        searches.append(s)
    b, uid = update_id()
    if b is None:
        if first_http is not None:
            lost_browse += 1
    else:
        if first_http is None:
            first_http = time.monotonic() - start
        browses.append(b)
        if uid:
            ended = time.monotonic() - start
            break
    time.sleep(0.02)
print(f"first HTTP answer {first_http if first_http is None else round(first_http, 2)} s after the start; "
      f"the first scan ended (SystemUpdateID 1) {ended if ended is None else round(ended, 2)} s after it")
summary("M-SEARCH during the scan", searches, lost_search)
summary("GetSystemUpdateID during the scan", browses, lost_browse)
