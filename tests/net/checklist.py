"""The check list of the network test scripts: each check prints one line,
and the failed ones are kept for the exit status."""

failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else "  " + str(detail)), flush=True)
    if not ok:
        failures.append(what)
    return ok
