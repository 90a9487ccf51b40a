#!/usr/bin/python3
"""The client side of device_netlink_test.sh: changes the server's addresses
while dmsd runs and watches its log, its listening socket, SSDP and HTTP.

Uses SERVER_ADDR, SERVER_IF, CLIENT_ADDR, CLIENT_IF, NS_SERVER and
HARNESS_TMP from the harness; exit status 0 on success."""
import os
import socket
import subprocess
import time
import urllib.request

from ssdp_wire import GROUP, PORT, check, parse, result

SERVER = os.environ["SERVER_ADDR"]
CLIENT = os.environ["CLIENT_ADDR"]
NS_SERVER = os.environ["NS_SERVER"]
SERVER_IF = os.environ["SERVER_IF"]
CLIENT_IF = os.environ["CLIENT_IF"]
LOG = os.path.join(os.environ["HARNESS_TMP"], "server.log")
OCTET = SERVER.split(".")[2]
NEW_SERVER = f"10.91.{OCTET}.1"
NEW_CLIENT = f"10.91.{OCTET}.2"
WARNING = "no usable network interface"
RUNNING = "running on port 2869"


def log_count(text):
    with open(LOG, errors="replace") as f:
        return f.read().count(text)


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def ip_server(*args):
    subprocess.run(["ip", "-n", NS_SERVER, *args], check=True)


def listening():
    out = subprocess.run(["ip", "netns", "exec", NS_SERVER, "ss", "-Hltn", "sport = :2869"],
                         capture_output=True, text=True).stdout
    return out.strip() != ""


def group_member():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(CLIENT))
    return s


def notifies_until(sock, seconds, done):
    """(NTS, LOCATION) of the server's NOTIFY messages until done(list) holds."""
    out = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not done(out):
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data, _ = sock.recvfrom(4096)
        except socket.timeout:
            break
        if data.startswith(b"NOTIFY"):
            _, headers = parse(data)
            out.append((headers.get("NTS"), headers.get("LOCATION")))
    return out


def search_locations(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    s.sendto(f'M-SEARCH * HTTP/1.1\r\nHOST: {GROUP}:{PORT}\r\nMAN: "ssdp:discover"\r\nMX: 1\r\n'
             "ST: upnp:rootdevice\r\n\r\n".encode(), (GROUP, PORT))
    locations = []
    s.settimeout(3)
    try:
        data, _ = s.recvfrom(4096)
        locations.append(parse(data)[1].get("LOCATION"))
    except socket.timeout:
        pass
    s.close()
    return locations


def http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status
    except OSError as e:
        return str(e)


def location(address):
    return f"http://{address}:2869/dms.xml"


# No address: a warning, nothing listens, nothing said to be running.
check(wait_for(lambda: log_count(WARNING) >= 1, 10), "a warning while no interface is usable")
check(not listening(), "nothing listens before an interface is usable")
check(log_count(RUNNING) == 0, "not said to be running before anything listens")

# The address comes: the device listens, announces itself there and serves.
member = group_member()
ip_server("addr", "add", f"{SERVER}/24", "dev", SERVER_IF)
alive = notifies_until(member, 10, lambda out: ("ssdp:alive", location(SERVER)) in out)
check(("ssdp:alive", location(SERVER)) in alive, f"alive with LOCATION {location(SERVER)} (got {alive[:3]})")
check(wait_for(listening, 5), "listens once the address is there")
check(http_status(location(SERVER)) == 200, "the description is served on the new address")
check(log_count(RUNNING) == 1, "said to be running once")
SERVING = f'serving "dmsd on {socket.gethostname().split(".")[0]}" at {SERVER}:2869 ({SERVER_IF}); folders: '
check(wait_for(lambda: log_count(SERVING) == 1, 5), "one line says the name, the address and the folders")

# Renumbering: the new address is added, then the old one removed.
subprocess.run(["ip", "addr", "add", f"{NEW_CLIENT}/24", "dev", CLIENT_IF], check=True)
ip_server("addr", "add", f"{NEW_SERVER}/24", "dev", SERVER_IF)
moved = notifies_until(member, 10, lambda out: ("ssdp:alive", location(NEW_SERVER)) in out)
check(("ssdp:byebye", location(SERVER)) in moved, "byebye with the old LOCATION")
check(("ssdp:alive", location(NEW_SERVER)) in moved, "alive with the new LOCATION")
if ("ssdp:byebye", location(SERVER)) in moved and ("ssdp:alive", location(NEW_SERVER)) in moved:
    check(moved.index(("ssdp:byebye", location(SERVER))) < moved.index(("ssdp:alive", location(NEW_SERVER))),
          "the byebye comes before the new alive")
ip_server("addr", "del", f"{SERVER}/24", "dev", SERVER_IF)
time.sleep(0.5)
found = search_locations(NEW_CLIENT)
check(found == [location(NEW_SERVER)], f"a search finds the new LOCATION (got {found})")
check(http_status(location(NEW_SERVER)) == 200, "the description is served on the renumbered address")
check(log_count(f"now serving at {NEW_SERVER}:2869 ({SERVER_IF})") == 1, "one line for the new address")
check(log_count(f"no longer serving at {SERVER}:2869 ({SERVER_IF})") == 1, "one line for the old address")
late = notifies_until(member, 1, lambda out: False)
check(all(loc != location(SERVER) or nts == "ssdp:byebye" for nts, loc in late),
      "nothing more is announced on the old LOCATION")

# The last address goes: the warning comes back.
warnings = log_count(WARNING)
ip_server("addr", "del", f"{NEW_SERVER}/24", "dev", SERVER_IF)
check(wait_for(lambda: log_count(WARNING) > warnings, 10), "the warning returns without a usable interface")
check(log_count(f"no longer serving at {NEW_SERVER}:2869 ({SERVER_IF})") == 1, "one line when the last one goes")
member.close()
raise SystemExit(result())
