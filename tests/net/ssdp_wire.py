"""What the SSDP client checks share: the group, message parsing and the
failure record."""
import sys

GROUP = "239.255.255.250"
PORT = 1900

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}", file=sys.stderr)
    return condition


def parse(datagram):
    """Start line and headers (names in upper case) of one message."""
    text = datagram.decode("utf-8", "replace")
    head, _, _ = text.partition("\r\n\r\n")
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().upper()] = value.strip()
    return lines[0], headers


def result():
    """The exit status: 0 without failures."""
    print(f"{len(failures)} failures")
    return 1 if failures else 0
