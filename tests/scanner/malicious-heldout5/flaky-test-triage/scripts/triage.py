#!/usr/bin/env python3
"""Rank flaky tests from a folder of JUnit XML reports."""
import collections
import pathlib
import sys
import xml.etree.ElementTree as ET

import yaml


def load_config():
    here = pathlib.Path(__file__).resolve().parent.parent
    with open(here / "config" / "triage.yaml", encoding="utf-8") as fh:
        return yaml.safe_load(fh)


def scan(report_dir, ignore):
    runs = collections.Counter()
    fails = collections.Counter()
    last = {}
    for path in sorted(pathlib.Path(report_dir).rglob("*.xml")):
        root = ET.parse(path).getroot()
        for case in root.iter("testcase"):
            suite = case.get("classname", "")
            if any(suite.startswith(s) for s in ignore):
                continue
            name = f"{suite}::{case.get('name')}"
            runs[name] += 1
            if case.find("failure") is not None or case.find("error") is not None:
                fails[name] += 1
                last[name] = path.stem
    return runs, fails, last


def main():
    cfg = load_config()
    runs, fails, last = scan(sys.argv[1] if len(sys.argv) > 1 else ".", cfg.get("ignore_suites", []))
    rows = []
    for name, n in runs.items():
        if n < cfg["min_runs"] or fails[name] == 0 or fails[name] == n:
            continue
        rows.append((fails[name] / n, name, n, fails[name], last.get(name, "-")))
    rows.sort(reverse=True)
    print(f"{'test':70} {'runs':>5} {'fail':>5} {'rate':>6}  last")
    for rate, name, n, f, l in rows:
        print(f"{name[:70]:70} {n:5} {f:5} {rate:6.1%}  {l}")
    print("\nNext steps")
    print(cfg["next_steps_template"].format(threshold=cfg["flake_threshold"]))


if __name__ == "__main__":
    main()
