#!/usr/bin/python3
"""SSDP on two interfaces: the server namespace has two veth links to the
client namespace (the harness's, and vs2/vc2 added by ssdp_two_links.sh).
Announcements on each link come from that link's server address and carry it
in LOCATION; a search sent on a link is answered on that link.

Uses SERVER_ADDR, CLIENT_ADDR, CLIENT_IF and HARNESS from the harness; exit
status 0 on success."""
import os
import socket
import struct
import subprocess
import sys
import time

from ssdp_wire import GROUP, PORT, check, parse, result

HARNESS = os.environ["HARNESS"]
# Linux's number; the socket module of some Python versions lacks the name.
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
OCTET = os.environ["SERVER_ADDR"].split(".")[2]
# client interface -> (client address, server address)
LINKS = {
    os.environ["CLIENT_IF"]: (os.environ["CLIENT_ADDR"], os.environ["SERVER_ADDR"]),
    "vc2": (f"10.91.{OCTET}.2", f"10.91.{OCTET}.1"),
}

def main():
    index_to_if = {socket.if_nametoindex(name): name for name in LINKS}
    member = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    member.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    member.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    member.bind(("", PORT))
    for client_addr, _ in LINKS.values():
        mreq = socket.inet_aton(GROUP) + socket.inet_aton(client_addr)
        member.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)

    # Announcements after a restart, by the link they arrived on.
    check(subprocess.run([HARNESS, "restart"]).returncode == 0, "harness restart")
    seen = {name: [] for name in LINKS}
    deadline = time.monotonic() + 15
    def alive(name):
        return [(h, src) for h, src in seen[name] if h.get("NTS") == "ssdp:alive"]

    while time.monotonic() < deadline and min(len(alive(name)) for name in LINKS) < 25:
        member.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data, anc, _, source = member.recvmsg(4096, socket.CMSG_SPACE(12))
        except socket.timeout:
            break
        if not data.startswith(b"NOTIFY"):
            continue
        ifindex = None
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                ifindex = struct.unpack("I", value[:4])[0]
        name = index_to_if.get(ifindex)
        if name:
            seen[name].append((parse(data)[1], source[0]))
    for name, (_, server_addr) in LINKS.items():
        # The shutdown of the restart withdrew the device on every link.
        byebye = [h for h, _ in seen[name] if h.get("NTS") == "ssdp:byebye"]
        check(len(byebye) >= 10, f"{name}: {len(byebye)} byebye announcements, expected 10 (stop and start)")
        check(len(alive(name)) >= 25, f"{name}: {len(alive(name))} alive announcements, expected 25 (start and burst)")
        for h, src in seen[name]:
            check(src == server_addr, f"{name}: NOTIFY from {src}, expected {server_addr}")
            check(
                h.get("LOCATION") == f"http://{server_addr}:2869/dms.xml",
                f"{name}: LOCATION {h.get('LOCATION')}, expected the address {server_addr}",
            )

    # A search on each link is answered there, with that link's LOCATION: the
    # interface of a searcher is the one whose subnet holds it.
    for name, (client_addr, server_addr) in LINKS.items():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((client_addr, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(client_addr))
        s.sendto(
            f'M-SEARCH * HTTP/1.1\r\nHOST: {GROUP}:{PORT}\r\nMAN: "ssdp:discover"\r\nMX: 1\r\n'
            f"ST: upnp:rootdevice\r\n\r\n".encode(),
            (GROUP, PORT),
        )
        s.settimeout(3)
        try:
            data, source = s.recvfrom(4096)
            location = parse(data)[1].get("LOCATION")
            check(source[0] == server_addr, f"{name}: search answered from {source[0]}, expected {server_addr}")
            check(location == f"http://{server_addr}:2869/dms.xml", f"{name}: answered with LOCATION {location}")
            print(f"{name}: search answered from {source[0]} with LOCATION {location}")
        except socket.timeout:
            check(False, f"{name}: no answer to a search within 3 s")
        s.close()

    return result()


if __name__ == "__main__":
    sys.exit(main())
