"""Prints what bench/soak/run gathered in one folder and its verdict: soak.json (mcp_load's
line), load-before / load-after (/proc/loadavg) and velmaris.log (the server's output).
Exits 1 when the verdict fails.

  report.py WORK_DIR [SETTLE_SECONDS]

The RSS verdict compares the largest sample taken after SETTLE seconds (60 by default) with
the sample taken at SETTLE seconds: at most 10% more passes."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mcp"))
from reporting import load_average, print_log_summary  # noqa: E402

GROWTH_LIMIT = 0.10
KIND_ORDER = ("ping", "read RETURN 1", "read MATCH skills", "write MERGE", "write CREATE DELETE", "get_neo4j_schema",
              "initialize", "DELETE session")

work = sys.argv[1]
settle = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
run = json.load(open(os.path.join(work, "soak.json")))
kinds = run["kinds"]
names = [k for k in KIND_ORDER if k in kinds] + sorted(k for k in kinds if k not in KIND_ORDER)

print()
print(f"machine: {os.cpu_count()} cores shared by the load generator, the server and Neo4j;"
      f" load average (1, 5, 15 min) before the soak: {load_average(work, 'load-before')},"
      f" after: {load_average(work, 'load-after')}")
print(f"{run['clients']} clients for {run['duration_s']:g} s, each going round ping, the read tool (RETURN 1,"
      f" a MATCH on the skills), the write tool (MERGE, CREATE and DELETE) and get_neo4j_schema;"
      f" sessions opened {run['sessions_opened']}, closed {run['sessions_closed']}")
print()
header = f"{'kind':<22} {'requests':>10} {'errors':>8} {'p50 ms':>9} {'p99 ms':>9}"
print(header)
print("-" * len(header))
for name in names:
    k = kinds[name]
    print(f"{name:<22} {k['requests']:>10,} {k['errors']:>8,} {k['p50_ms']:>9.2f} {k['p99_ms']:>9.2f}")
total_requests = sum(k["requests"] for k in kinds.values())
total_errors = sum(k["errors"] for k in kinds.values())
print(f"{'all':<22} {total_requests:>10,} {total_errors:>8,}")
print(f"tool and ping requests/s over the run: {run['rps']:,.0f}")
for name in names:
    if "first_error" in kinds[name]:
        print(f"  {name}: first error: {kinds[name]['first_error']}")
print()

samples = run.get("rss_kb", [])
every = samples[1][0] - samples[0][0] if len(samples) > 1 else 0
step = round(every) if every else 1
print(f"VmRSS of the server (MB), sampled every {step} s; the row gives the time of its first column")
per_row = 6
print(f"{'time (s)':>8} " + " ".join(f"{'+' + str(i * step):>7}" for i in range(per_row)))
for row in range(0, len(samples), per_row):
    cells = " ".join(f"{kb / 1024:>7.1f}" for _, kb in samples[row:row + per_row])
    print(f"{row * step:>8} {cells}")
if "hwm_kb" in run:
    print(f"VmHWM at the end: {run['hwm_kb'] / 1024:.1f} MB")
print()
print_log_summary("velmaris", os.path.join(work, "velmaris.log"))
print()

verdicts = []
# The sample taken at SETTLE seconds is the first one within half a period of it.
at_settle = next((kb for t, kb in samples if t >= settle - every / 2), None)
later = [kb for t, kb in samples if t > settle + every / 2]
if at_settle and at_settle > 0 and later and min(later) > 0:
    growth = max(later) / at_settle - 1
    verdicts.append((f"RSS growth after {settle:g} s within {GROWTH_LIMIT:.0%}", growth <= GROWTH_LIMIT,
                     f"max {max(later) / 1024:.1f} MB after {settle:g} s against {at_settle / 1024:.1f} MB"
                     f" at {settle:g} s ({growth:+.1%})"))
else:
    verdicts.append((f"RSS growth after {settle:g} s within {GROWTH_LIMIT:.0%}", False,
                     f"not measured: {len(samples)} samples, none after {settle:g} s"))
verdicts.append(("no errors", total_errors == 0, f"{total_errors}"))
probes = run.get("probe_nodes_deleted", -1)
verdicts.append(("writes did not accumulate: one probe node per client at most, deleted at the end",
                 0 <= probes <= run["clients"],
                 f"{probes} deleted" if probes >= 0 else f"not deleted: {run.get('probe_delete_error', '?')}"))
for name, ok, figure in verdicts:
    print(f"  {'met ' if ok else 'MISS'}  {name}: {figure}")
passed = all(ok for _, ok, _ in verdicts)
print(f"verdict: {'PASS' if passed else 'FAIL'}")
sys.exit(0 if passed else 1)
