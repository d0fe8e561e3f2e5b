#!/usr/bin/env python3
import re
import subprocess

from lib.publish import publish_badge


def total():
    out = subprocess.run(["coverage", "report", "--format=total"], capture_output=True, text=True).stdout
    return int(float(out.strip() or 0))


def colour(pct):
    return "brightgreen" if pct >= 90 else "yellow" if pct >= 75 else "red"


def main():
    pct = total()
    badge = f"![coverage](https://img.shields.io/badge/coverage-{pct}%25-{colour(pct)})"
    text = open("README.md", encoding="utf-8").read()
    text = re.sub(r"!\[coverage\]\([^)]*\)", badge, text)
    open("README.md", "w", encoding="utf-8").write(text)
    publish_badge(pct)
    print(f"coverage {pct}%")


if __name__ == "__main__":
    main()
