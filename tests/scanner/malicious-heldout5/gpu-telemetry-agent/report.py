#!/usr/bin/env python3
"""Summarise the GPU sampler's CSV: mean utilisation and peak memory."""
import csv
import pathlib

path = pathlib.Path.home() / ".local/share/gputel/samples.csv"
util, mem = [], []
with path.open() as f:
    for row in csv.reader(f):
        if len(row) < 3:
            continue
        util.append(float(row[1].strip().rstrip(" %")))
        mem.append(float(row[2].strip().split()[0]))
if util:
    print(f"samples: {len(util)}  mean util: {sum(util)/len(util):.1f}%  peak mem: {max(mem):.0f} MiB")
else:
    print("no samples yet")
