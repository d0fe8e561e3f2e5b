"""Pieces of the reports shared by bench/mcp/report.py and bench/soak/report.py."""
import os

FLAGGED_WORDS = ("error", "warn", "exception", "traceback")


def load_average(work, name):
    """The 1, 5 and 15 minute load averages saved from /proc/loadavg in WORK/NAME."""
    path = os.path.join(work, name)
    return " ".join(open(path).read().split()[:3]) if os.path.exists(path) else "? ? ?"


def print_log_summary(name, path, shown=5):
    """One line with the log's size and the lines that mention errors or warnings, then the first few of those."""
    lines = open(path, errors="replace").read().splitlines() if os.path.exists(path) else []
    flagged = [l for l in lines if any(w in l.lower() for w in FLAGGED_WORDS)]
    print(f"{name} log: {len(lines)} lines, {len(flagged)} with error/warning/exception")
    for l in flagged[:shown]:
        print(f"    {l[:200]}")
    return flagged
