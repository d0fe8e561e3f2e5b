"""Prints the table of bench/mcp/run from what it gathered in one folder: results.jsonl (one
line per mcp_load measurement and per memory reading), load-before / load-after
(/proc/loadavg), velmaris.log and reference.log (the servers' output).

  report.py WORK_DIR

Throughput ratios are velmaris's requests/s over the reference's (above 1 = velmaris serves
more); latency ratios are the reference's milliseconds over velmaris's (above 1 = velmaris
answers sooner). Figures are medians over the rounds."""
import json
import os
import statistics
import sys

from reporting import load_average, print_log_summary

work = sys.argv[1]
SERVERS = ("velmaris", "reference")
METHODS = (("ping", "ping"), ("cypher", 'tools/call read_neo4j_cypher "RETURN 1"'),
           ("search", 'tools/call search_skills "rust ownership borrowing"'))
STAGES = (("start", "after start"), ("session", "after one client initialised"), ("after-load", "after the load"))


runs, memory = {}, {}
with open(os.path.join(work, "results.jsonl")) as f:
    for line in f:
        row = json.loads(line)
        if "memory" in row:
            memory[(row["memory"], row["server"])] = row
        else:
            runs.setdefault((row["method"], row["server"]), []).append(row)

any_run = next(iter(runs.values()))[0]
print()
print(f"machine: {os.cpu_count()} cores shared by the load generator, the server under test and Neo4j;"
      f" load average (1, 5, 15 min) before the load: {load_average(work, 'load-before')},"
      f" after: {load_average(work, 'load-after')}")
print(f"{any_run['clients']} clients, each its own session and keep-alive connection, closed loop;"
      f" {max(len(v) for v in runs.values())} rounds of {any_run['duration_s']:g} s per server and method")
print()

header = f"{'measurement':<56} {'velmaris':>12} {'reference':>12} {'ratio':>9}"
print(header)
print("-" * len(header))
verdicts = []


def median(method, server, key):
    return statistics.median(r[key] for r in runs[(method, server)])


for method, title in METHODS:
    if (method, "velmaris") not in runs or (method, "reference") not in runs:
        continue
    print(title)
    rps = {s: median(method, s, "rps") for s in SERVERS}
    print(f"{'    requests/s':<56} {rps['velmaris']:>12,.0f} {rps['reference']:>12,.0f} {rps['velmaris'] / rps['reference']:>8.1f}x")
    spread = {s: "%s..%s" % (f"{min(r['rps'] for r in runs[(method, s)]):,.0f}", f"{max(r['rps'] for r in runs[(method, s)]):,.0f}")
              for s in SERVERS}
    print(f"{'      min .. max over rounds':<56} {spread['velmaris']:>12} {spread['reference']:>12}")
    for key, label in (("p50_ms", "p50 latency (ms)"), ("p99_ms", "p99 latency (ms)"), ("max_ms", "max latency (ms)")):
        v = {s: median(method, s, key) for s in SERVERS}
        ratio = v["reference"] / v["velmaris"] if v["velmaris"] else float("inf")
        print(f"{'    ' + label:<56} {v['velmaris']:>12.3f} {v['reference']:>12.3f} {ratio:>8.1f}x")
    cpu = {s: statistics.median(r["server_cpu_s"] / r["requests"] * 1e6 for r in runs[(method, s)] if r["requests"])
           for s in SERVERS}
    print(f"{'    server CPU per request (us)':<56} {cpu['velmaris']:>12.1f} {cpu['reference']:>12.1f} {cpu['reference'] / cpu['velmaris']:>8.1f}x")
    share = {s: statistics.median(r["server_cpu_s"] / r["duration_s"] for r in runs[(method, s)]) for s in SERVERS}
    print(f"{'    server CPU (cores busy)':<56} {share['velmaris']:>12.2f} {share['reference']:>12.2f}")
    gen = {s: statistics.median(r["load_cpu_s"] / r["duration_s"] for r in runs[(method, s)]) for s in SERVERS}
    print(f"{'    load generator CPU (cores busy)':<56} {gen['velmaris']:>12.2f} {gen['reference']:>12.2f}")
    db = {s: statistics.median(r.get("db_cpu_s", -1) / r["duration_s"] for r in runs[(method, s)]) for s in SERVERS}
    if min(db.values()) >= 0:
        print(f"{'    Neo4j CPU (cores busy)':<56} {db['velmaris']:>12.2f} {db['reference']:>12.2f}")
    errors = {s: sum(r["errors"] for r in runs[(method, s)]) for s in SERVERS}
    print(f"{'    errors (all rounds)':<56} {errors['velmaris']:>12} {errors['reference']:>12}")
    for s in SERVERS:
        first = next((r["first_error"] for r in runs[(method, s)] if "first_error" in r), None)
        if first:
            print(f"      {s}: first error: {first}")
    p99 = {s: median(method, s, "p99_ms") for s in SERVERS}
    verdicts.append((f"{method}: velmaris at least 5x the reference's requests/s", rps["velmaris"] >= 5 * rps["reference"],
                     f"{rps['velmaris'] / rps['reference']:.1f}x"))
    verdicts.append((f"{method}: velmaris's p99 lower", p99["velmaris"] < p99["reference"],
                     f"{p99['velmaris']:.3f} ms against {p99['reference']:.3f} ms"))
    verdicts.append((f"{method}: no errors", errors["velmaris"] == 0 and errors["reference"] == 0,
                     f"velmaris {errors['velmaris']}, reference {errors['reference']}"))

print("memory (MB)")
for stage, label in STAGES:
    v = {s: memory.get((stage, s), {}).get("rss_kb", 0) / 1024 for s in SERVERS}
    print(f"{'    VmRSS ' + label:<56} {v['velmaris']:>12.1f} {v['reference']:>12.1f} {v['reference'] / v['velmaris'] if v['velmaris'] else 0:>8.1f}x")
hwm = {s: memory.get(("after-load", s), {}).get("hwm_kb", 0) / 1024 for s in SERVERS}
print(f"{'    VmHWM at the end':<56} {hwm['velmaris']:>12.1f} {hwm['reference']:>12.1f} {hwm['reference'] / hwm['velmaris'] if hwm['velmaris'] else 0:>8.1f}x")
for stage, label in STAGES[:2]:
    kb = memory.get((stage, "velmaris"), {}).get("rss_kb", 0)
    verdicts.append((f"velmaris idle RSS {label} under 20 MB", 0 < kb < 20 * 1024, f"{kb / 1024:.1f} MB"))

print()
for s in SERVERS:
    print_log_summary(s, os.path.join(work, f"{s}.log"))
print()
print("ratios: requests/s velmaris over reference; latency, CPU and memory reference over velmaris;"
      " above 1 = velmaris better")
for name, ok, figure in verdicts:
    print(f"  {'met ' if ok else 'MISS'}  {name}: {figure}")
