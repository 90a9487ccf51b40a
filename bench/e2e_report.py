#!/usr/bin/python3
"""Turns the figures of bench/e2e_bench.sh (one key=value file per server in
RESULTS) into markdown tables and a plot of requests/s against connections:
prints the tables and writes results.md and rps.png into OUT.

usage: e2e_report.py RESULTS OUT SECONDS"""
import os
import shlex
import sys

SERVERS = ["dmsd", "minidlna", "gerbera"]
PEERS = ["minidlna", "gerbera"]


def load(path):
    figures, rows = {}, []
    with open(path) as f:
        for line in f:
            words = shlex.split(line)
            if not words:
                continue
            pairs = dict(w.split("=", 1) for w in words[1:] if "=" in w) if words[0] == "row" else None
            if pairs is not None:
                rows.append(pairs)
            else:
                figures.update(w.split("=", 1) for w in words if "=" in w)
    return figures, rows


def num(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    results, out, seconds = sys.argv[1:]
    data = {}
    for s in SERVERS:
        stalls = sorted(n[len(s):-4] for n in os.listdir(results) if n.startswith(s + "-stall-"))
        for suffix in ["", "-big"] + stalls:
            p = os.path.join(results, s + suffix + ".txt")
            if os.path.exists(p):
                f, r = load(p)
                d = data.setdefault(s, ({}, []))
                d[0].update(f)
                d[1].extend(r)
    servers = [s for s in SERVERS if s in data]

    def fig(s, key):
        return data[s][0].get(key) if s in data else None

    # The track counts of the larger libraries' stall rows.
    stall_sizes = sorted({k.split("_")[1] for s in servers for k in data[s][0]
                          if k.startswith("stall_") and k.endswith("_browse_p99_ms") and k.split("_")[1].isdigit()},
                         key=int)

    if os.path.exists(os.path.join(results, "limit.txt")):
        data["limit"] = load(os.path.join(results, "limit.txt"))

    def row(s, name, close, conns):
        """The row of the median rate among its repetitions, with "spread"
        (the lowest and highest rate) and "reps" added."""
        reps = [r for r in data.get(s, ({}, []))[1]
                if r.get("name") == name and r.get("close") == close and r.get("conns") == str(conns)]
        if not reps:
            return None
        reps.sort(key=lambda r: num(r.get("rps")) or 0)
        r = dict(reps[(len(reps) - 1) // 2])
        r["reps"] = str(len(reps))
        if len(reps) > 1:
            r["spread"] = "%s-%s" % (reps[0].get("rps", "?"), reps[-1].get("rps", "?"))
        return r

    lines = []
    lines.append("wrk rows of %s s each; server CPU in ms per 1000 requests (utime+stime of the server process "
                 "and its children); wait: ms per 1000 requests that the server's threads waited for a processor "
                 "while runnable; %d cores, load average %s." % (seconds, os.cpu_count(),
                                                                 open("/proc/loadavg").read().split()[0]))
    lines.append("")
    lines.append("| figure | " + " | ".join(servers) + " |")
    lines.append("|---|" + "---|" * len(servers))

    def add(label, cells):
        lines.append("| %s | %s |" % (label, " | ".join(c if c not in (None, "") else "-" for c in cells)))

    def mib(v):
        return "%.1f MiB" % (num(v) / 1024) if num(v) is not None else None

    add("files indexed (of 2000)", [fig(s, "items") for s in servers])
    add("scan until browsable, s", [fig(s, "scan_s") for s in servers])
    add("RSS after the scan", [mib(fig(s, "rss_kb")) for s in servers])
    names = {"browse": "Browse 100 of 600", "meta": "BrowseMetadata", "range": "64 KiB Range GET"}
    for name, closes, conns_list in [("browse", ["no", "yes"], [1, 8, 64]), ("meta", ["no", "yes"], [1, 8, 64]),
                                     ("range", ["no"], [8, 64])]:
        for close in closes:
            for c in conns_list:
                cells = []
                for s in servers:
                    r = row(s, name, close, c)
                    if not r:
                        cells.append(None)
                        continue
                    text = "%s/s (%s), p99 %s ms, cpu %s, wait %s" % (
                        r.get("rps", "?"), r.get("spread", "1 run"), r.get("p99", "?"), r.get("cpu", "?"),
                        r.get("wait", "?"))
                    if r.get("bad", "0") != "0" or r.get("errors", "none") not in ("none", ""):
                        text += " (failed %s, errors %s)" % (r.get("bad", "?"), r.get("errors", "?"))
                    cells.append(text)
                add("%s, %s, %d conn" % (names[name], "close" if close == "yes" else "keep-alive", c), cells)
    for c in (8, 64):
        r = row("limit", "range", "no", c)
        if r:
            add("64 KiB Range GET, %d conn: the epoll + sendfile limit server" % c,
                ["%s/s (%s)" % (r.get("rps", "?"), r.get("spread", "1 run")) if s == "dmsd" else None
                 for s in servers])
    add("idle server CPU over %s s, per mille of one core" % os.environ.get("BENCH_IDLE_SECONDS", "60"),
        [fig(s, "idle_cpu_permille") for s in servers])
    add("another client's Browse p99, ms, while 4 clients loop on a 64-term Search",
        [("%s (%s probes, %s searches)" % (fig(s, "stall_browse_p99_ms"), fig(s, "stall_probes"),
                                           fig(s, "stall_searches")))
         if fig(s, "stall_browse_p99_ms") else None for s in servers])
    add("another client's GET first byte p99, ms, same load", [fig(s, "stall_get_p99_ms") for s in servers])
    for n in stall_sizes:
        add("the same over %s tracks: Browse p99, ms (probes, searches); GET first byte p99, ms; longest, ms" % n,
            [("%s (%s, %s); %s; %s" % (fig(s, "stall_%s_browse_p99_ms" % n), fig(s, "stall_%s_probes" % n),
                                       fig(s, "stall_%s_searches" % n), fig(s, "stall_%s_get_p99_ms" % n),
                                       fig(s, "stall_%s_max_ms" % n)))
             if fig(s, "stall_%s_browse_p99_ms" % n) else None for s in servers])
    for n in stall_sizes:
        add("over %s tracks, while one client has 200 Searches pipelined: Browse p99, ms (probes); "
            "GET first byte p99, ms; longest, ms; the 200 answered in, s" % n,
            [("%s (%s); %s; %s; %s" % (fig(s, "flood_%s_browse_p99_ms" % n), fig(s, "flood_%s_probes" % n),
                                       fig(s, "flood_%s_get_p99_ms" % n), fig(s, "flood_%s_max_ms" % n),
                                       fig(s, "flood_%s_s" % n)))
             if fig(s, "flood_%s_browse_p99_ms" % n) else None for s in servers])
    add("Browse p99, ms, while 6 clients ask for first copies of 8192 x 8192 photos (probes, copies made); "
        "GET first byte p99, ms; longest, ms",
        [("%s (%s, %s); %s; %s" % (fig(s, "photo_browse_p99_ms"), fig(s, "photo_probes"), fig(s, "photo_copies"),
                                   fig(s, "photo_get_p99_ms"), fig(s, "photo_max_ms")))
         if fig(s, "photo_browse_p99_ms") else None for s in servers])
    add("1 GiB GET, MB/s (the sendfile server by turns)",
        [("%s (%s)" % (fig(s, "get1g_mbs"), fig(s, "sendfile_get1g_mbs"))) if fig(s, "get1g_mbs") else None
         for s in servers])
    add("first byte of a small GET, median ms (p90; the sendfile server's median)",
        [("%s (%s; %s)" % (fig(s, "ttfb_ms"), fig(s, "ttfb_p90_ms"), fig(s, "sendfile_ttfb_ms")))
         if fig(s, "ttfb_ms") else None for s in servers])
    add("M-SEARCH answer, median ms (p90, answered)",
        [("%s (%s, %s)" % (fig(s, "msearch_ms"), fig(s, "msearch_p90_ms"), fig(s, "msearch_answered")))
         if fig(s, "msearch_ms") else None for s in servers])
    if any(fig(s, "big_scan_s") for s in servers):
        add("100,000 files: files indexed", [fig(s, "big_items") for s in servers])
        add("100,000 files: scan until browsable, s", [fig(s, "big_scan_s") for s in servers])
        add("100,000 files: RSS after the scan", [mib(fig(s, "big_rss_kb")) for s in servers])
        add("100,000 files: Search by title, ms (matches)",
            [("%s (%s)" % (fig(s, "big_search_ms"), fig(s, "big_search_matches") or 0))
             if fig(s, "big_search_ms") else None for s in servers])
        add("100,000 files: restart until browsable, s", [fig(s, "restart_scan_s") for s in servers])
        add("100,000 files: RSS after the restart", [mib(fig(s, "restart_rss_kb")) for s in servers])

    # Ours against the best peer.
    def rps(s, name, c, close="no"):
        r = row(s, name, close, c)
        return num(r.get("rps")) if r and r.get("bad", "0") == "0" else None

    def cpu(s, name, c, close="no"):
        r = row(s, name, close, c)
        return num(r.get("cpu")) if r else None

    def ratio_row(label, ours, peer_values, higher_better, goal, goal_met):
        peers = [(p, v) for p, v in peer_values if v is not None and v > 0]
        if ours is None or not peers:
            lines.append("| %s | %s | - | - | %s | - |" % (label, ours if ours is not None else "-", goal))
            return
        best = max(peers, key=lambda e: e[1]) if higher_better else min(peers, key=lambda e: e[1])
        r = ours / best[1] if higher_better else best[1] / ours if ours > 0 else float("inf")
        lines.append("| %s | %g | %g (%s) | %.2f | %s | %s |" % (
            label, ours, best[1], best[0], r, goal, "yes" if goal_met(r) else "no"))

    present_peers = [p for p in PEERS if p in data]
    lines.append("")
    lines.append("| figure | dmsd | best peer | ratio | goal | met |")
    lines.append("|---|---|---|---|---|---|")
    ratio_row("Browse 100 of 600, req/s, 8 conn keep-alive", rps("dmsd", "browse", 8),
              [(p, rps(p, "browse", 8)) for p in present_peers], True, "5x or more", lambda r: r >= 5)
    ratio_row("Browse 100 of 600, req/s, 8 conn close", rps("dmsd", "browse", 8, "yes"),
              [(p, rps(p, "browse", 8, "yes")) for p in present_peers], True, "5x or more", lambda r: r >= 5)
    ratio_row("Browse 100 of 600, CPU ms per 1000, 8 conn (peer / ours)", cpu("dmsd", "browse", 8),
              [(p, cpu(p, "browse", 8)) for p in present_peers if rps(p, "browse", 8)], False,
              "5x less or better", lambda r: r >= 5)
    ratio_row("BrowseMetadata, req/s, 8 conn keep-alive", rps("dmsd", "meta", 8),
              [(p, rps(p, "meta", 8)) for p in present_peers], True, "3x or more", lambda r: r >= 3)
    ratio_row("BrowseMetadata, req/s, 8 conn close", rps("dmsd", "meta", 8, "yes"),
              [(p, rps(p, "meta", 8, "yes")) for p in present_peers], True, "3x or more", lambda r: r >= 3)
    ratio_row("64 KiB Range GET, req/s, 64 conn", rps("dmsd", "range", 64),
              [(p, rps(p, "range", 64)) for p in present_peers], True, "1.5x or more", lambda r: r >= 1.5)
    limit = rps("limit", "range", 64)
    ours = rps("dmsd", "range", 64)
    if limit and ours:
        lines.append("| 64 KiB Range GET, req/s, 64 conn, against the limit server | %g | %g (epoll + sendfile) | "
                     "%.2f | 0.8 or more | %s |" % (ours, limit, ours / limit, "yes" if ours / limit >= 0.8 else "no"))
    for name, label in (("browse", "Browse 100 of 600"), ("meta", "BrowseMetadata"), ("range", "64 KiB Range GET")):
        for close in ("no", "yes"):
            for c in (1, 8, 64):
                if not row("dmsd", name, close, c):
                    continue
                ratio_row("%s, CPU us per request, %d conn %s (peer / ours)" % (
                    label, c, "close" if close == "yes" else "keep-alive"), cpu("dmsd", name, c, close),
                    [(p, cpu(p, name, c, close)) for p in present_peers if rps(p, name, c, close)], False,
                    "never above the best peer", lambda r: r >= 1)
    stall_goals = [("stall_browse_p99_ms", "another client's Browse p99 under 4 Search loops, ms"),
                   ("stall_get_p99_ms", "another client's GET first byte p99 under 4 Search loops, ms")]
    for n in stall_sizes:
        stall_goals += [("stall_%s_browse_p99_ms" % n, "the same Browse p99 over %s tracks, ms" % n),
                        ("stall_%s_get_p99_ms" % n, "the same GET first byte p99 over %s tracks, ms" % n)]
    stall_goals += [("photo_browse_p99_ms", "Browse p99 while 6 clients ask for first copies of large photos, ms"),
                    ("photo_get_p99_ms", "GET first byte p99, same load, ms")]
    for key, label in stall_goals:
        v = num(fig("dmsd", key))
        if v is not None:
            lines.append("| %s | %g | - | - | 10 ms or less | %s |" % (label, v, "yes" if v <= 10 else "no"))
    v = num(fig("dmsd", "idle_cpu_permille"))
    if v is not None:
        lines.append("| idle CPU, per mille of one core | %g | - | - | 1 or less | %s |" % (v, "yes" if v <= 1 else "no"))
    ratio_row("scan of the 2000 files, s (peer / ours)", num(fig("dmsd", "scan_s")),
              [(p, num(fig(p, "scan_s"))) for p in present_peers], False, "5x faster or more", lambda r: r >= 5)
    ratio_row("RSS after the scan, KiB (peer / ours)", num(fig("dmsd", "rss_kb")),
              [(p, num(fig(p, "rss_kb"))) for p in present_peers], False, "half or less", lambda r: r >= 2)
    g = num(fig("dmsd", "get1g_mbs"))
    sf = num(fig("dmsd", "sendfile_get1g_mbs"))
    if g and sf:
        lines.append("| 1 GiB GET, MB/s, against the sendfile server by turns | %g | %g (sendfile) | %.2f | 0.95 or more | %s |"
                     % (g, sf, g / sf, "yes" if g / sf >= 0.95 else "no"))
    t = num(fig("dmsd", "ttfb_ms"))
    if t is not None:
        lines.append("| first byte of a small GET, median ms | %g | - | - | 0.3 ms or less | %s |"
                     % (t, "yes" if t <= 0.3 else "no"))
    m = num(fig("dmsd", "msearch_ms"))
    if m is not None:
        lines.append("| M-SEARCH answer, median ms | %g | - | - | 0.5 ms or less | %s |" % (m, "yes" if m <= 0.5 else "no"))

    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(text)

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig_, axes = plt.subplots(1, 2, figsize=(11, 4.5))
    for ax, name in zip(axes, ["browse", "meta"]):
        for s in servers:
            for close, style in (("no", "-o"), ("yes", "--s")):
                xs = [c for c in (1, 8, 64) if rps(s, name, c, close)]
                if xs:
                    ax.plot(xs, [rps(s, name, c, close) for c in xs], style,
                            label="%s %s" % (s, "close" if close == "yes" else "keep-alive"))
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks([1, 8, 64])
        ax.set_xticklabels(["1", "8", "64"])
        ax.set_xlabel("connections")
        ax.set_ylabel("requests/s")
        ax.set_title(names[name])
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig_.tight_layout()
    fig_.savefig(os.path.join(out, "rps.png"), dpi=100)


main()
