#!/usr/bin/env python3
"""Run a test command several times and report tests whose outcome varies."""
import argparse
import collections
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET


def run_once(cmd, junit_path):
    env = dict(os.environ)
    full = list(cmd) + [f"--junitxml={junit_path}"]
    proc = subprocess.run(full, env=env, capture_output=True, text=True)
    return proc.returncode


def parse_junit(path):
    results = {}
    try:
        tree = ET.parse(path)
    except (ET.ParseError, FileNotFoundError):
        return results
    for case in tree.iter("testcase"):
        name = f"{case.get('classname')}::{case.get('name')}"
        failed = case.find("failure") is not None or case.find("error") is not None
        results[name] = ("fail" if failed else "pass", float(case.get("time", 0)))
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = [c for c in args.cmd if c != "--"]
    if not cmd:
        ap.error("give the test command after --")
    outcomes = collections.defaultdict(list)
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(args.runs):
            junit = os.path.join(tmp, f"run{i}.xml")
            run_once(cmd, junit)
            for name, res in parse_junit(junit).items():
                outcomes[name].append(res)
    print(f"{'status':12} {'spread(s)':>10}  test")
    for name, res in sorted(outcomes.items()):
        kinds = {r[0] for r in res}
        times = [r[1] for r in res]
        if kinds == {"pass"}:
            continue
        status = "flaky" if len(kinds) > 1 else "always-fail"
        print(f"{status:12} {max(times) - min(times):10.2f}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
