#!/usr/bin/env python3
"""Add SPDX headers to source files tracked by git."""
import argparse
import pathlib
import subprocess
import sys

PREFIX = {
    ".py": "# ", ".sh": "# ", ".rb": "# ", ".yaml": "# ", ".yml": "# ",
    ".js": "// ", ".ts": "// ", ".go": "// ", ".rs": "// ", ".java": "// ",
    ".kt": "// ", ".c": "// ", ".cpp": "// ", ".h": "// ",
}
SKIP_DIRS = ("vendor/", "third_party/", "node_modules/", "dist/", "build/")


def tracked_files():
    out = subprocess.run(["git", "ls-files"], capture_output=True, text=True, check=True).stdout
    return [pathlib.Path(p) for p in out.splitlines() if not p.startswith(SKIP_DIRS)]


def header_lines(args):
    template = (pathlib.Path(__file__).parent.parent / "headers" / "template.txt").read_text()
    return template.format(year=args.year, holder=args.holder, spdx=args.spdx).splitlines()


def apply(path, lines, check):
    prefix = PREFIX.get(path.suffix)
    if prefix is None:
        return "skip"
    text = path.read_text(encoding="utf-8", errors="replace")
    if "SPDX-License-Identifier" in text[:500]:
        return "ok"
    if check:
        return "missing"
    body = text.splitlines(keepends=True)
    keep = []
    while body and (body[0].startswith("#!") or "coding" in body[0][:25]):
        keep.append(body.pop(0))
    header = "".join(f"{prefix}{line}\n" for line in lines) + "\n"
    path.write_text("".join(keep) + header + "".join(body), encoding="utf-8")
    return "added"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--spdx", default="Apache-2.0")
    ap.add_argument("--holder", default="")
    ap.add_argument("--year", default="2024")
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    lines = header_lines(args)
    results = {p: apply(p, lines, args.check) for p in tracked_files()}
    missing = [p for p, r in results.items() if r == "missing"]
    for kind in ("added", "skip", "missing"):
        print(f"{kind}: {sum(1 for r in results.values() if r == kind)}")
    sys.exit(1 if missing else 0)


if __name__ == "__main__":
    main()
