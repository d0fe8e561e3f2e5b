"""Prints the table of bench/bolt/run from the outputs it gathered in one folder:
a-<pass>.txt (process_bench), <bench>-<language>.txt (bolt_bench SAMPLE / CHECK / RSS lines),
load-* (/proc/loadavg at each stage).

  report.py WORK_DIR B_QUERIES C_ROWS

Ratios are how many times faster ours is than the other (their median time over ours), so
above 1 means ours is faster."""
import glob
import os
import statistics
import sys

work, b_queries, c_rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])


def read(name):
    with open(os.path.join(work, name)) as f:
        return f.read().splitlines()


def load(name):
    path = os.path.join(work, name)
    return open(path).read().split()[:3] if os.path.exists(path) else ["?"] * 3


# --- (a) -------------------------------------------------------------------------------
passes = []
for path in sorted(glob.glob(os.path.join(work, "a-*.txt"))):
    rows = {}
    for line in read(os.path.basename(path)):
        parts = line.split()
        if len(parts) >= 6 and parts[0] in ("ours", "python", "js"):
            rows[parts[0]] = {"min": float(parts[1]), "median": float(parts[2]), "max": float(parts[3]),
                              "rss_kb": int(parts[4]), "pair_ratio": float(parts[5])}
    passes.append(rows)

# --- (b), (c) --------------------------------------------------------------------------
samples, cpu, checks, rss = {}, {}, {}, {}
for bench in ("queries", "stream"):
    for lang in ("ours", "python", "js"):
        for line in read(f"{bench}-{lang}.txt"):
            parts = line.split()
            if parts[0] == "SAMPLE":
                samples.setdefault((bench, parts[2]), []).append(float(parts[3]))
                cpu.setdefault((bench, parts[2]), []).append(float(parts[4]))
            elif parts[0] == "CHECK":
                checks.setdefault(bench, {}).setdefault(" ".join(parts[3:]), set()).add(parts[2])
            elif parts[0] == "RSS":
                rss[(bench, lang)] = max(rss.get((bench, lang), 0), int(parts[1]))

OURS = (("sync", "SyncDriver.run"), ("async", "Driver.run"),
        ("sync-stream", "SyncSession.stream"), ("async-stream", "Driver.stream"))

print()
print(f"machine: {os.cpu_count()} cores; load average (1, 5, 15 min) before: {' '.join(load('load-before'))}", end="")
for i in range(1, len(passes) + 1):
    print(f"; after (a) pass {i}: {' '.join(load(f'load-a-{i}'))}", end="")
print(f"; after (b): {' '.join(load('load-queries'))}; after (c): {' '.join(load('load-stream'))}")
print()

header = f"{'benchmark':<44} {'ours':>12} {'Python':>12} {'JS':>12} {'vs Python':>10} {'vs JS':>8}"
print(header)
print("-" * len(header))

verdicts = []

# (a): one row per pass, then the median of the pass medians.
for i, rows in enumerate(passes, 1):
    o, p, j = rows["ours"], rows["python"], rows["js"]
    print(f"{f'(a) whole process, pass {i} (ms)':<44} {o['median']:>12.2f} {p['median']:>12.2f} {j['median']:>12.2f}"
          f" {p['median'] / o['median']:>9.1f}x {j['median'] / o['median']:>7.1f}x")
    spread = ["%.1f..%.1f" % (r["min"], r["max"]) for r in (o, p, j)]
    print(f"{'      min .. max (ms)':<44} {spread[0]:>12} {spread[1]:>12} {spread[2]:>12}")
    print(f"{'      pair-by-pair median ratio':<44} {'':>12} {p['pair_ratio']:>11.1f}x {j['pair_ratio']:>11.1f}x")
if passes:
    med = {k: statistics.median(r[k]["median"] for r in passes) for k in ("ours", "python", "js")}
    peak = {k: max(r[k]["rss_kb"] for r in passes) for k in ("ours", "python", "js")}
    print(f"{'(a) median of passes (ms)':<44} {med['ours']:>12.2f} {med['python']:>12.2f} {med['js']:>12.2f}"
          f" {med['python'] / med['ours']:>9.1f}x {med['js'] / med['ours']:>7.1f}x")
    print(f"{'(a) peak RSS (MB)':<44} {peak['ours'] / 1024:>12.1f} {peak['python'] / 1024:>12.1f} {peak['js'] / 1024:>12.1f}")
    verdicts.append(("(a) at least 5x faster than Python", med["python"] / med["ours"] >= 5,
                     f"{med['python'] / med['ours']:.1f}x"))
    verdicts.append(("(a) peak RSS under 10 MB", peak["ours"] < 10 * 1024, f"{peak['ours'] / 1024:.1f} MB"))


def rate_rows(bench, label, count, unit):
    med = {v: statistics.median(t) for (b, v), t in samples.items() if b == bench}
    rates = {v: count / t for v, t in med.items()}
    best_peer = max(rates.get("python", 0), rates.get("js", 0))
    print(f"{label} ({unit})")
    for variant, name in OURS:
        if variant not in rates:
            continue
        r = rates[variant]
        print(f"{f'    ours = {name}':<44} {r:>12,.0f} {rates['python']:>12,.0f} "
              f"{rates['js']:>12,.0f} {r / rates['python']:>9.2f}x {r / rates['js']:>7.2f}x")
        verdicts.append((f"{label}, {name}: no slower than the faster official driver", r >= best_peer,
                         f"{r / best_peer:.2f}x the faster one's rate"))
    agreed = checks.get(bench, {})
    if len(agreed) != 1:
        print(f"      checksums differ between languages: {agreed}")
    details.append((label, bench))


def detail(label, bench):
    print(f"{label}: per repetition, seconds (wall median, min, max; process CPU median)")
    for variant, name in OURS + (("python", "Python driver"), ("js", "JavaScript driver")):
        if (bench, variant) not in samples:
            continue
        wall, used = samples[(bench, variant)], cpu[(bench, variant)]
        print(f"    {name:<20} wall {statistics.median(wall):8.3f} {min(wall):8.3f} {max(wall):8.3f}"
              f"   CPU {statistics.median(used):7.3f}   ({len(wall)} samples)")
    print(f"    peak RSS of the process (MB): ours {rss.get((bench, 'ours'), 0) / 1024:.1f}, "
          f"Python {rss.get((bench, 'python'), 0) / 1024:.1f}, JS {rss.get((bench, 'js'), 0) / 1024:.1f}")


details = []
rate_rows("queries", f"(b) {b_queries:,} queries", b_queries, "queries/s")
rate_rows("stream", f"(c) {c_rows:,} rows", c_rows, "rows/s")

print()
for label, bench in details:
    detail(label, bench)
print()
print("ratios: how many times faster ours is (their median time / ours); above 1 = ours faster;"
      " (b) and (c) in queries or rows per second from the median repetition")
for name, ok, figure in verdicts:
    print(f"  {'met ' if ok else 'MISS'}  {name}: {figure}")
