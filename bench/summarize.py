#!/usr/bin/env python3
"""Turns the figures that bench/run.sh collected into the summary table.

Usage: summarize.py RESULTS REPORT

RESULTS holds lines "run KEY VALUE" (one per measured run), "meta KEY TEXT" and "cmd TEXT". The
table goes to standard output; in REPORT the part between the two result markers is replaced (the
rest of the file, such as the notes, is kept), or the file is created.
"""

import statistics
import sys

BEGIN = "<!-- results: written by bench/run.sh, do not edit by hand -->"
END = "<!-- end of results -->"


def load(path):
    runs, meta, cmds = {}, {}, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            kind, _, rest = line.partition(" ")
            if kind == "run":
                key, _, value = rest.partition(" ")
                runs.setdefault(key, []).append(float(value))
            elif kind == "meta":
                key, _, value = rest.partition(" ")
                meta[key] = value
            elif kind == "cmd":
                cmds.append(rest)
    return runs, meta, cmds


def fmt(v, unit):
    if v is None:
        return "n/a"
    if unit == "req/s" or unit == "changes/s":
        return f"{v:,.0f} {unit}"
    if unit == "ms":
        return f"{v:.2f} ms"
    if unit == "us":
        return f"{v:.1f} µs"
    if unit == "KiB":
        return f"{v:.2f} KiB"
    return f"{v:g} {unit}"


def main():
    runs, meta, cmds = load(sys.argv[1])
    report = sys.argv[2]

    def med(key):
        vals = runs.get(key)
        return statistics.median(vals) if vals else None

    def paired(num, den):
        """Median of the run-by-run ratios num[i] / den[i] (runs made next to each other)."""
        a, b = runs.get(num, []), runs.get(den, [])
        ratios = [x / y for x, y in zip(a, b) if y]
        return statistics.median(ratios) if ratios else None

    def verdict(ok):
        if ok is None:
            return "n/a"
        return "met" if ok else "NOT met"

    rows = []  # figure, orvi, reference, target, verdict

    # The poll's targets: at 64 connections a margin over nginx in rate and in CPU per request; at 1000
    # connections nginx's rate, and most of Orvi's own 64-connection rate.
    rate_goal = {"64": 1.2, "1000": 1.0}
    for c in ("64", "1000"):
        o_rps, n_rps = med(f"a{c}_orvi_rps"), med(f"a{c}_nginx_rps")
        o_cpu, n_cpu = med(f"a{c}_orvi_cpu_us"), med(f"a{c}_nginx_cpu_us")
        o_p99, n_p99 = med(f"a{c}_orvi_p99_ms"), med(f"a{c}_nginx_p99_ms")
        r = paired(f"a{c}_orvi_rps", f"a{c}_nginx_rps")
        ratio = f" ({r:.2f}× nginx)" if r else ""
        goal = rate_goal[c]
        rows.append((f"a. 304 polls, {c} conns: rate", fmt(o_rps, "req/s") + ratio, "nginx " + fmt(n_rps, "req/s"),
                     f"≥ {goal:g} × nginx", verdict(None if r is None else r >= goal)))
        r = paired(f"a{c}_orvi_cpu_us", f"a{c}_nginx_cpu_us")
        ratio = f" ({r:.2f}× nginx)" if r else ""
        if c == "64":
            target, judged = "≤ 0.8 × nginx", verdict(None if r is None else r <= 0.8)
        else:
            target, judged = "(recorded)", "-"
        rows.append((f"a. 304 polls, {c} conns: server CPU/request", fmt(o_cpu, "us") + ratio, "nginx " + fmt(n_cpu, "us"),
                     target, judged))
        rows.append((f"a. 304 polls, {c} conns: p99", fmt(o_p99, "ms"), "nginx " + fmt(n_p99, "ms"), "(recorded)", "-"))
    own = paired("a1000_orvi_rps", "a64_orvi_rps")
    rows.append(("a. 304 polls, 1000 conns against Orvi's own 64", f"{own:.2f}×" if own else "n/a", "-", "≥ 0.9 ×",
                 verdict(None if own is None else own >= 0.9)))

    p_o, p_n = med("p_orvi_rps"), med("p_nginx_rps")
    r = paired("p_orvi_rps", "p_nginx_rps")
    ratio = f" ({r:.2f}× nginx)" if r else ""
    page = meta.get("page_bytes", "?")
    rows.append((f"p. page GET / ({page} B), 64 conns: rate", fmt(p_o, "req/s") + ratio, "nginx " + fmt(p_n, "req/s"),
                 "≥ nginx", verdict(None if r is None else r >= 1)))
    r = paired("p_orvi_cpu_us", "p_nginx_cpu_us")
    rows.append(("p. same: server CPU/request", fmt(med("p_orvi_cpu_us"), "us") + (f" ({r:.2f}× nginx)" if r else ""),
                 "nginx " + fmt(med("p_nginx_cpu_us"), "us"), "(recorded)", "-"))

    b_rps, b_p99 = med("b_rps"), med("b_p99_ms")
    body = meta.get("room_body_bytes", "?")
    rows.append((f"b. 200 of the 96-turn room ({body} B), 64 conns", fmt(b_rps, "req/s"), "-", "≥ 10,000 req/s",
                 verdict(None if b_rps is None else b_rps >= 10000)))
    rows.append(("b. same: p99", fmt(b_p99, "ms"), "-", "(recorded)", "-"))

    raw = med("c_raw")
    for n, goal in (("1", 0.8), ("4", 2.0)):
        v = med(f"c{n}_rate")
        r = paired(f"c{n}_rate", "c_raw")
        ratio = f" ({r:.2f}× raw)" if r else ""
        who = "1 client" if n == "1" else f"{n} guests + 1 operator"
        rows.append((f"c. changes, {who}", fmt(v, "changes/s") + ratio, "raw loop " + fmt(raw, "changes/s"),
                     f"≥ {goal:g} × raw", verdict(None if r is None else r >= goal)))

    d_o, d_n = med("d_orvi_kib"), med("d_nginx_kib")
    conns = meta.get("idle_connections", "?")
    rows.append((f"d. RSS growth per idle conn ({conns} open)", fmt(d_o, "KiB"), "nginx " + fmt(d_n, "KiB"), "≤ 2 KiB",
                 verdict(None if d_o is None else d_o <= 2.0)))

    e_busy, e_quiet, a64 = med("e_busy_p99_ms"), med("e_quiet_p99_ms"), med("a64_orvi_p99_ms")
    rate = med("e_busy_changes")
    ref = f"(a) {fmt(a64, 'ms')}; same client, no changes {fmt(e_quiet, 'ms')}"
    rows.append((f"e. 304 polls p99, 64 conns, changes running ({fmt(rate, 'changes/s')})", fmt(e_busy, "ms"), ref,
                 "≤ 2 × (a)", verdict(None if e_busy is None or a64 is None else e_busy <= 2 * a64)))
    e_paced, paced_rate = med("e_paced_p99_ms"), med("e_paced_changes")
    if e_paced is not None:
        rows.append((f"e. same, changes paced ({fmt(paced_rate, 'changes/s')})", fmt(e_paced, "ms"), "-", "(recorded)", "-"))

    # Terminal table.
    heads = ("figure", "Orvi", "reference", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [heads]) for i in range(5)]
    lines = ["  ".join(str(c).ljust(widths[i]) for i, c in enumerate(r)).rstrip() for r in [heads] + rows]
    print("\n".join(lines[:1] + ["-" * len(lines[0])] + lines[1:]))

    # The report's results section.
    out = [BEGIN, "", "## Latest results", ""]
    out.append(f"- Date: {meta.get('date', '?')}")
    out.append(f"- Commit: {meta.get('commit', '?')}")
    out.append(f"- Machine: {meta.get('nproc', '?')} cores ({meta.get('cpu', '?')}), kernel {meta.get('kernel', '?')}, "
               f"{meta.get('memory', '?')} memory")
    out.append(f"- Data directory: {meta.get('data_fs', '?')}")
    out.append(f"- Load average before / after: {meta.get('load_before', '?')} / {meta.get('load_after', '?')}")
    out.append(f"- Tools: {meta.get('wrk', '?')}, {meta.get('nginx', '?')}")
    out.append(f"- Runs: {meta.get('runs', '?')} × {meta.get('seconds', '?')} s for a, p and b, "
               f"{meta.get('disk_runs', '?')} rounds of {meta.get('disk_seconds', '?')} s per loop for c, "
               f"{meta.get('e_runs', '?')} rounds of {meta.get('seconds', '?')} s for e; medians quoted, and for "
               f"ratios the median of the ratios of runs made next to each other")
    out.append(f"- Room: {meta.get('room_body_bytes', '?')} bytes of turns JSON, room file {meta.get('room_file_bytes', '?')} bytes")
    out.append("")
    out.append("| Figure | Orvi | Reference | Target | |")
    out.append("|---|---|---|---|---|")
    for r in rows:
        out.append("| " + " | ".join(str(c) for c in r) + " |")
    out.append("")
    out.append("### Every run")
    out.append("")
    out.append("| Key | Median | Runs |")
    out.append("|---|---|---|")
    for key in runs:
        vals = runs[key]
        out.append(f"| {key} | {statistics.median(vals):.4g} | {', '.join(f'{v:.4g}' for v in vals)} |")
    out.append("")
    extra = {k: v for k, v in meta.items() if k.startswith("info_")}
    if extra:
        out.append("### Other observations")
        out.append("")
        for k, v in extra.items():
            out.append(f"- {k[5:].replace('_', ' ')}: {v}")
        out.append("")
    if cmds:
        out.append("### Commands of this run")
        out.append("")
        out.append("```sh")
        out.extend(cmds)
        out.append("```")
        out.append("")
    out.append(END)
    block = "\n".join(out)

    try:
        with open(report, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    if BEGIN in text and END in text:
        head = text[: text.index(BEGIN)]
        tail = text[text.index(END) + len(END):]
        text = head + block + tail
    else:
        text = "# Benchmark report\n\n" + block + "\n" + text
    with open(report, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
