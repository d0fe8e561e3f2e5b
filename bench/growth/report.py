"""Reads bench/growth/run's JSON lines on standard input; prints the medians by prompt and size,
and each command's growth from the smallest size to the largest (the ratio of the medians)."""
import json
import sys

rows = [json.loads(line) for line in sys.stdin if line.startswith("{")]
for load in (r for r in rows if r["kind"] == "load"):
    print(f"loaded {load['skills']:>6} skills into {load['fixture']:<12} in {load['seconds']:>4} s, store {load['store_mb']} MB")
timed = [r for r in rows if r["kind"] in ("hook", "mcp")]
sizes = sorted({int(r["fixture"].split("/")[0]) for r in timed})
keys = sorted({(r["kind"], r["binary"], r["fixture"].split("/", 1)[1], r["prompt"]) for r in timed})
print()
print(f"{'what':<44}" + "".join(f"{s:>10}" for s in sizes) + f"{'growth':>9}")
for kind, binary, cache, prompt in keys:
    med = {}
    for r in timed:
        size, c = r["fixture"].split("/", 1)
        if (r["kind"], r["binary"], c, r["prompt"]) == (kind, binary, cache, prompt):
            med[int(size)] = r["median_ms"]
    name = f"{kind} {binary} {cache} {prompt}"
    cells = "".join(f"{med[s]:>10.1f}" if s in med else f"{'-':>10}" for s in sizes)
    growth = med[sizes[-1]] / med[sizes[0]] if sizes[0] in med and sizes[-1] in med else float("nan")
    print(f"{name:<44}{cells}{growth:>8.2f}x")
