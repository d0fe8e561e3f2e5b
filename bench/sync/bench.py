"""Whole-process timing of `velmaris hook sync` next to the Python baseline, interleaved.

  bench.py --runs N --warmup N NAME=PAYLOAD_FILE=PROJECT_DIR=COMMAND [ARG...] -- ...

Each command is spawned directly (posix_spawn, no shell) with the payload file on standard
input, standard output and error to /dev/null, in its own project directory, and timed from
spawn to reap on the monotonic clock. The commands run in turn (A B C A B C ...). Prints
min / median / max per command, and each
command's speed-up over the first one (the median of first / this, pair by pair) and the time it
adds to the first (the median of this - first, pair by pair). A run that exits non-zero fails."""
import os
import statistics
import sys
import time


def spawn(argv, payload, cwd):
    stdin = os.open(payload, os.O_RDONLY)
    null = os.open(os.devnull, os.O_WRONLY)
    here = os.getcwd()
    os.chdir(cwd)
    try:
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, null, 1),
                                           (os.POSIX_SPAWN_DUP2, null, 2)])
        _, status = os.waitpid(pid, 0)
        wall_ms = (time.perf_counter_ns() - start) / 1e6
    finally:
        os.chdir(here)
        os.close(stdin)
        os.close(null)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} exited with {os.waitstatus_to_exitcode(status)}")
    return wall_ms


def main(args):
    runs, warmup = 50, 3
    while args and args[0].startswith("--runs") or args and args[0] == "--warmup":
        flag, value = args[0], int(args[1])
        args = args[2:]
        runs, warmup = (value, warmup) if flag == "--runs" else (runs, value)
    commands, current = [], []
    for a in args + ["--"]:
        if a == "--":
            if current:
                name, payload, cwd, exe = current[0].split("=", 3)
                commands.append({"name": name, "payload": payload, "cwd": cwd, "argv": [exe] + current[1:],
                                 "wall": []})
            current = []
        else:
            current.append(a)
    for i in range(warmup + runs):
        for c in commands:
            wall = spawn(c["argv"], c["payload"], c["cwd"])
            if i >= warmup:
                c["wall"].append(wall)
    width = max(34, *(len(c["name"]) for c in commands))
    print(f"{'command':{width}} {'min ms':>9} {'median ms':>10} {'max ms':>9} {'speed-up':>9} {'added ms':>9}")
    base = commands[0]
    for c in commands:
        ratio = statistics.median(b / w for w, b in zip(c["wall"], base["wall"]))
        added = statistics.median(w - b for w, b in zip(c["wall"], base["wall"]))
        print(f"{c['name']:{width}} {min(c['wall']):9.2f} {statistics.median(c['wall']):10.2f} {max(c['wall']):9.2f}"
              f" {ratio:8.1f}x {added:+9.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
