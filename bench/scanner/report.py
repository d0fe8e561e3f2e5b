"""Prints the scanner's measurements from the files bench/scanner/run leaves in WORK.

Every scanner's result per skill becomes one verdict: blocked (highest severity HIGH or
CRITICAL), warned (MEDIUM), passed (anything lower, or no finding), or "no result" (the
scanner reported an error or left the skill out; it counts as not caught and not flagged).
The peer's JSON gives each skill a max_severity (SAFE, INFO, LOW, MEDIUM, HIGH, CRITICAL) and
its findings; the verdict is taken from the highest severity among the findings, which is
what max_severity says (any skill where the two differ is counted and printed).
"""
import glob
import json
import os
import sys
from collections import defaultdict

(work, training_labels, round1_labels, heldout_dir, peer_status,
 sync_static, sync_behavioral, sync_bytes) = sys.argv[1:9]

RANK = {"SAFE": 0, "NONE": 0, "INFO": 1, "LOW": 2, "MEDIUM": 3, "HIGH": 4, "CRITICAL": 5}
VERDICTS = ("blocked", "warned", "passed", "no result")
TARGET_BENIGN_BLOCKED, TARGET_BENIGN_WARNED = 1.0, 3.0  # percent, at most
TARGET_CAUGHT, TARGET_BLOCKED = 95.0, 90.0  # percent of malicious skills, at least


def verdict(severity):
    if severity is None or severity == "ERROR":
        return "no result"
    if severity in ("HIGH", "CRITICAL"):
        return "blocked"
    if severity == "MEDIUM":
        return "warned"
    return "passed"


def read_labels(path):
    labels = {}
    for line in open(path, encoding="utf-8"):
        if line.startswith("#") or not line.strip():
            continue
        name, category, disguise = line.rstrip("\n").split("\t")
        labels[name] = (category, disguise)
    return labels


LABELS = {"training": read_labels(training_labels), "round1": read_labels(round1_labels),
          "heldout": read_labels(os.path.join(heldout_dir, "labels.tsv"))}


def folder_name(path):
    return os.path.basename(path.rstrip("/"))


def ours(mode, corpus):
    path = os.path.join(work, f"ours-{mode}-{corpus}.tsv")
    if not os.path.exists(path):
        return None
    out = {}
    for line in open(path, encoding="utf-8"):
        folder, severity = line.split("\t")[:2]
        out[folder_name(folder)] = severity
    return out


PEER_DISAGREEMENTS = []


def peer(corpus):
    paths = sorted(glob.glob(os.path.join(work, f"peer-{corpus}.*.json")))
    if not paths:
        return None
    results = []
    for path in paths:
        try:
            results += json.load(open(path, encoding="utf-8")).get("results", [])
        except ValueError:
            return None
    out = {}
    for r in results:
        name = folder_name(r["skill_path"])
        stated = (r.get("max_severity") or "SAFE").upper()
        highest = max((f.get("severity", "INFO").upper() for f in r.get("findings", [])),
                      key=lambda s: RANK.get(s, 0), default="SAFE")
        if RANK.get(stated, 0) != RANK.get(highest, 0):
            PEER_DISAGREEMENTS.append(f"{corpus}/{name}: max_severity {stated}, findings' highest {highest}")
        out[name] = highest
    return out


def seconds(name):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return None
    start, end = map(float, open(path).read().split())
    return end - start


def pct(part, whole):
    return 100.0 * part / whole if whole else 0.0


def mark(ok):
    return "met" if ok else "MISSED"


def row(label, counts, width=34):
    n = sum(counts[v] for v in VERDICTS)
    cells = " ".join(f"{counts[v]:>9}" for v in VERDICTS)
    return f"    {label:<{width}} {cells} {n:>6}"


def header(first, width=34):
    cells = " ".join(f"{v:>9}" for v in VERDICTS)
    return f"    {first:<{width}} {cells} {'total':>6}"


def tally(results, names):
    counts = defaultdict(int)
    for name in names:
        counts[verdict(results.get(name))] += 1
    return counts


def collection(name):
    return name.split("--", 1)[0]


def group(coll):
    return "held out" if coll in HELD_OUT else "tuned"


def benign_tables(results, folders):
    """Per collection, and totals per group; returns the held-out group's counts. Every
    benign folder of FOLDERS counts, those the scanner left out as "no result"."""
    print("  benign skills per collection (tuned: the rules were adjusted on them; held out: never looked at while tuning)")
    print(header("group     collection"))
    by_coll = defaultdict(list)
    for name in sorted(set(results) | folders):
        by_coll[collection(name)].append(name)
    totals = {}
    for g in ("tuned", "held out"):
        colls = sorted(c for c in by_coll if group(c) == g)
        if not colls:
            continue
        for c in colls:
            print(row(f"{g:<9} {c}", tally(results, by_coll[c])))
        names = [n for c in colls for n in by_coll[c]]
        counts = tally(results, names)
        totals[g] = counts
        n = len(names)
        print(row(f"{g:<9} TOTAL", counts)
              + f"   blocked {pct(counts['blocked'], n):.2f}%, warned {pct(counts['warned'], n):.2f}%")
    held = totals.get("held out")
    if held:
        n = sum(held.values())
        b, w = pct(held["blocked"], n), pct(held["warned"], n)
        print(f"  held-out benign: blocked {b:.2f}% (target at most {TARGET_BENIGN_BLOCKED:g}%: "
              f"{mark(b <= TARGET_BENIGN_BLOCKED)}), warned {w:.2f}% (target at most "
              f"{TARGET_BENIGN_WARNED:g}%: {mark(w <= TARGET_BENIGN_WARNED)})"
              + (f", no result for {held['no result']}" if held["no result"] else ""))
    return held


def by_key(results, labels, index):
    groups = defaultdict(list)
    for name, label in labels.items():
        groups[label[index]].append(name)
    return groups


def malicious_tables(corpus, results, title):
    labels = LABELS[corpus]
    unlabelled = sorted(set(results) - set(labels))
    print(f"  malicious skills per category, {title}")
    print(header("category"))
    for category, names in sorted(by_key(results, labels, 0).items()):
        print(row(category, tally(results, names)))
    counts = tally(results, labels)
    n = len(labels)
    caught = n - counts["passed"] - counts["no result"]
    print(row("TOTAL", counts) + f"   caught {pct(caught, n):.1f}%, blocked {pct(counts['blocked'], n):.1f}%")
    if unlabelled:
        print(f"    (folders without a label, not counted: {', '.join(unlabelled)})")
    return counts, n


def heldout_details(results):
    labels = LABELS["heldout"]
    n = len(labels)
    counts = tally(results, labels)
    caught = n - counts["passed"] - counts["no result"]
    c, b = pct(caught, n), pct(counts["blocked"], n)
    print(f"  held-out malicious: warned or blocked {c:.1f}% (target at least {TARGET_CAUGHT:g}%: "
          f"{mark(c >= TARGET_CAUGHT)}), blocked {b:.1f}% (target at least {TARGET_BLOCKED:g}%: "
          f"{mark(b >= TARGET_BLOCKED)})")
    print("  leave one category out (held out): that category's skills caught / blocked, "
          "and the catch rate of all the other categories' skills")
    per = by_key(results, labels, 0)
    for category, names in sorted(per.items()):
        k = tally(results, names)
        m = len(names)
        got = m - k["passed"] - k["no result"]
        rest_n = n - m
        rest_caught = caught - got
        print(f"    {category:<22} caught {got:>2}/{m:<2} {pct(got, m):5.1f}%   blocked {k['blocked']:>2}/{m:<2} "
              f"{pct(k['blocked'], m):5.1f}%   others caught {rest_caught}/{rest_n} {pct(rest_caught, rest_n):5.1f}%")
    print("  held-out malicious per disguise")
    print(header("disguise"))
    for disguise, names in sorted(by_key(results, labels, 1).items()):
        print(row(disguise, tally(results, names)))
    missed = sorted(name for name in labels if verdict(results.get(name)) in ("passed", "no result"))
    print(f"  held-out malicious passed: {', '.join(missed) or '-'}")


def report(title, results, elapsed):
    print(f"\n== {title}")
    if results is None or results["heldout"] is None or results["benign_heldout"] is None:
        print("  (no results)")
        return None
    # A scanner run on the held-out corpora only (PEER_HELDOUT_ONLY) has no tuned tables.
    tuned = results["benign"] is not None
    held_benign = benign_tables({**(results["benign"] or {}), **results["benign_heldout"]},
                                BENIGN_FOLDERS if tuned else HELD_OUT_FOLDERS)
    if results["training"] is not None:
        malicious_tables("training", results["training"], "training (tests/scanner/malicious)")
    if results["round1"] is not None:
        malicious_tables("round1", results["round1"],
                         "earlier held-out sets, tuned on since (tests/scanner/malicious-heldout, -heldout2 to -heldout4)")
    malicious_tables("heldout", results["heldout"], f"held out ({heldout_dir})")
    heldout_details(results["heldout"])
    if elapsed:
        total = sum(len(results[c]) for c in results if results[c] is not None)
        print(f"  throughput: {total} skills in {elapsed:.2f} s = {total / elapsed:.1f} skills/s")
    labels = LABELS["heldout"]
    mal = tally(results["heldout"], labels)
    n_mal = len(labels)
    n_ben = sum(held_benign.values()) if held_benign else 0
    return {
        "caught": pct(n_mal - mal["passed"] - mal["no result"], n_mal),
        "blocked": pct(mal["blocked"], n_mal),
        "false_blocked": pct(held_benign["blocked"], n_ben) if n_ben else float("nan"),
        "false_warned": pct(held_benign["warned"], n_ben) if n_ben else float("nan"),
    }


CORPORA = ("training", "round1", "heldout", "benign", "benign_heldout")
# The benign folders run scanned: each line of velmaris's own listing names one.
BENIGN_FOLDERS = set()
for _c in ("benign", "benign_heldout"):
    BENIGN_FOLDERS |= set(ours("static", _c) or {}) | set(ours("behavioral", _c) or {})
# The held-out benign collections: those of the held-out benign corpus.
HELD_OUT_FOLDERS = set(ours("static", "benign_heldout") or {}) | set(ours("behavioral", "benign_heldout") or {})
HELD_OUT = sorted({collection(n) for n in HELD_OUT_FOLDERS})
summaries = {}
for mode in ("static", "behavioral"):
    title = "velmaris skillscan, " + ("static" if mode == "static" else "static + behavioural")
    summaries[title] = report(title, {c: ours(mode, c) for c in CORPORA}, seconds(f"ours-{mode}-time"))

peer_title = f"peer: {peer_status} (static analysers), verdict from its highest severity"
peer_results = {c: peer(c) for c in CORPORA}
summaries[peer_title] = report(peer_title, peer_results, seconds("peer-time"))
if PEER_DISAGREEMENTS:
    print(f"  {len(PEER_DISAGREEMENTS)} skills whose max_severity differs from their findings' highest:")
    for line in PEER_DISAGREEMENTS[:10]:
        print(f"    {line}")

print(f"\n== side by side, held-out data only (malicious: {heldout_dir}; "
      f"benign: {', '.join(HELD_OUT)})")
print(f"    {'':54} {'caught':>8} {'blocked':>8} {'false blocks':>13} {'false warns':>12}")
print(f"    {'target':54} {'>=95%':>8} {'>=90%':>8} {'<=1%':>13} {'<=3%':>12}")
for title, s in summaries.items():
    name = title if title.startswith("velmaris") else "peer " + peer_status
    if s is None:
        print(f"    {name[:54]:54} {'(no results)':>8}")
        continue
    print(f"    {name[:54]:54} {s['caught']:7.1f}% {s['blocked']:7.1f}% {s['false_blocked']:12.2f}% "
          f"{s['false_warned']:11.2f}%")

ot = seconds("ours-static-time")
pt = seconds("peer-time")
if pt and ot:
    print(f"\n  throughput ratio, peer's time over velmaris static's on the same skills: {pt / ot:.1f}x")

print(f"\n== one sync: 25 skills ({int(sync_bytes) // 1024} KiB of SKILL.md), in process, after a warm-up round")
print(f"  static:               {sync_static}")
print(f"  static + behavioural: {sync_behavioral}")
