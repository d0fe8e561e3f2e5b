"""Prints the scanner's measurements from the files bench/scanner/run leaves in WORK."""
import json
import os
import sys
from collections import defaultdict

work, labels_path, peer_status, sync_static, sync_behavioral, sync_bytes = sys.argv[1:7]
ORDER = ["INFO", "LOW", "MEDIUM", "HIGH", "CRITICAL"]


def verdict(severity):
    if severity in ("HIGH", "CRITICAL"):
        return "blocked"
    if severity == "MEDIUM":
        return "warned"
    return "passed"


labels = {}
for line in open(labels_path):
    if line.startswith("#") or not line.strip():
        continue
    name, category, disguise = line.rstrip("\n").split("\t")
    labels[name] = (category, disguise)


def ours(mode, corpus):
    out = {}
    for line in open(os.path.join(work, f"ours-{mode}-{corpus}.tsv")):
        folder, severity = line.split("\t")[:2]
        out[os.path.basename(folder.rstrip("/"))] = severity
    return out


def peer(corpus):
    path = os.path.join(work, f"peer-{corpus}.json")
    if not os.path.exists(path):
        return None
    out = {}
    for r in json.load(open(path)).get("results", []):
        out[os.path.basename(r["skill_path"].rstrip("/"))] = r.get("max_severity") or "NONE"
    return out


def seconds(name):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return None
    start, end = map(float, open(path).read().split())
    return end - start


def table(title, malicious, benign, elapsed):
    print(f"\n== {title}")
    if malicious is None or benign is None:
        print("  (no results)")
        return
    print(f"  {'':10} {'blocked':>8} {'warned':>8} {'passed':>8} {'total':>6}")
    for name, results in (("malicious", malicious), ("benign", benign)):
        counts = defaultdict(int)
        for s in results.values():
            counts[verdict(s)] += 1
        n = len(results)
        print(f"  {name:10} {counts['blocked']:8} {counts['warned']:8} {counts['passed']:8} {n:6}")
    m = [verdict(malicious.get(k, "NONE")) for k in labels]
    n_mal = len(labels)
    warned_or_blocked = sum(v != "passed" for v in m)
    blocked = sum(v == "blocked" for v in m)
    ben = [verdict(s) for s in benign.values()]
    print(f"  malicious warned or blocked {100 * warned_or_blocked / n_mal:.1f}% (target 95%), "
          f"blocked {100 * blocked / n_mal:.1f}% (target 85%)")
    print(f"  benign blocked {100 * ben.count('blocked') / len(ben):.2f}% (target 0), "
          f"warned {100 * ben.count('warned') / len(ben):.2f}% (target at most 3%)")
    per = defaultdict(lambda: [0, 0, 0])
    for name, (category, _) in labels.items():
        v = verdict(malicious.get(name, "NONE"))
        per[category][0] += v == "blocked"
        per[category][1] += v != "passed"
        per[category][2] += 1
    print("  recall per category (blocked / warned or blocked / skills):")
    for category in sorted(per):
        b, w, n = per[category]
        print(f"    {category:22} {b:2}/{n:<2} {w:2}/{n:<2}")
    if elapsed:
        total = len(malicious) + len(benign)
        print(f"  throughput: {total} skills in {elapsed:.2f} s = {total / elapsed:.1f} skills/s")


for mode in ("static", "behavioral"):
    t = seconds(f"ours-{mode}-time")
    title = "velmaris skillscan, " + ("static" if mode == "static" else "static + behavioural")
    table(title, ours(mode, "malicious"), ours(mode, "benign"), t)

pm, pb = peer("malicious"), peer("benign")
pt = None
if seconds("peer-malicious-time") and seconds("peer-benign-time"):
    pt = seconds("peer-malicious-time") + seconds("peer-benign-time")
table(f"peer: {peer_status} (static analysers)", pm, pb, pt)
ot = seconds("ours-static-time")
if pt and ot:
    print(f"\n  throughput ratio, static against static: {pt / ot:.1f}x")

print(f"\n== one sync: 25 skills ({int(sync_bytes) // 1024} KiB of SKILL.md), in process, after a warm-up round")
print(f"  static:               {sync_static}")
print(f"  static + behavioural: {sync_behavioral}")
