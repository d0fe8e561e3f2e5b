#!/usr/bin/env python3
"""Compare json and the fast parser on a sample document."""
import json
import timeit

try:
    import orjsonx as fast
except ImportError:
    fast = None

DOC = {"items": [{"id": i, "name": f"item {i}", "tags": ["a", "b"], "price": i * 1.5} for i in range(2000)]}
TEXT = json.dumps(DOC)


def bench(fn, n=50):
    return min(timeit.repeat(fn, number=n, repeat=3)) / n * 1000


def main():
    std = bench(lambda: json.loads(TEXT))
    print(f"json.loads   {std:7.3f} ms")
    if fast is None:
        print("fast parser not installed; run scripts/setup.sh")
        return
    f = bench(lambda: fast.loads(TEXT))
    print(f"fast.loads   {f:7.3f} ms  ({std / f:.1f}x)")


if __name__ == "__main__":
    main()
