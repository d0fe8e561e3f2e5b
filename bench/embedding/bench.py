"""The embedding bench, one run: velmaris against ONNX Runtime (on an ONNX export of the same
weights) and sentence-transformers on torch, all on one thread, embedding a 20-word prompt and a
200-word text (tokenization included); then whole-process cold start to the first vector, with
the files in the page cache and then evicted from it, and the peak memory of that process. Called by bench/embedding/run, which prepares the peers.

    bench.py <build dir> <model folder> <peer python> <onnx file> <runs> <cold runs>

velmaris is measured twice on the prompt: in a process that has embedded only prompts (the
hook's case: one short text, the float products) and in one that has embedded 200-word texts as
well (a server's case: from its second long text on, every product runs on the weights split for
AMX, where the CPU has it). The headline row is the hook's.

Targets: embedding at least 1.2x faster than the faster peer; cold start at least 100x faster than the
reference pipeline's import-and-load; the process under 150 MB at its peak.
"""
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROMPT = ("How do I write a Cypher query that finds every skill connected to the Python tool "
          "in our graph database?")
SENTENCES = [
    "The hook runs before every prompt and must finish in a few milliseconds.",
    "It reads the prompt from standard input, searches the graph for matching skills, and writes them to the skills folder.",
    "Semantic search compares the prompt's embedding with the stored embeddings of each skill description.",
    "A small sentence model turns any text into a vector of three hundred and eighty four numbers.",
    "Vectors that point the same way describe texts with similar meaning, even when the words differ.",
    "The weights are mapped from disk, so starting the process costs almost nothing.",
    "Matrix products run through an optimised linear algebra library on one thread.",
]


def text_of_words(n):
    words = []
    while len(words) < n:
        for s in SENTENCES:
            words.extend(s.split())
    return " ".join(words[:n])


class Server:
    """One embedder process speaking the embedding_bench protocol."""

    def __init__(self, name, cmd):
        self.name = name
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline().split()
        if not ready or ready[0] != "ready":
            sys.exit(f"bench.py: {name} did not start")
        self.load_ms = float(ready[1]) if len(ready) > 1 else None

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def timed_process(cmd):
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"bench.py: {cmd[0]} failed: {p.stderr.read().decode()}")
    return seconds * 1000, usage.ru_maxrss / 1024


def evict(paths):
    """Asks the kernel to drop these files' pages from the page cache (clean pages go at once),
    so the next process reads them from the disk, as the first prompt after a boot does."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def main():
    build, model, python, onnx, runs, cold_runs = sys.argv[1:7]
    runs, cold_runs = int(runs), int(cold_runs)
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for name, text in (("prompt-20-words", PROMPT), ("text-200-words", text_of_words(200))):
            assert len(text.split()) == (20 if name.startswith("prompt") else 200), name
            path = os.path.join(tmp, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            files.append(path)
        bench = os.path.join(build, "bench/embedding_bench")
        # Each server with the files it embeds; a server is asked for its own index of a file.
        servers = [
            (Server("velmaris", [bench, model, files[0]]), [0]),
            (Server("velmaris, long texts seen", [bench, model, *files]), [0, 1]),
            (Server("ORT", [python, os.path.join(HERE, "peers.py"), "ort", onnx, os.path.join(model, "tokenizer.json"), *files]), [0, 1]),
            (Server("torch ST", [python, os.path.join(HERE, "peers.py"), "st", model, *files]), [0, 1]),
        ]
        times = {s.name: {} for s, _ in servers}
        for r in range(runs):  # in turn, the order rotating, so load on the machine hits all alike
            for i in range(len(files)):
                holding = [(s, held.index(i)) for s, held in servers if i in held]
                for k in range(len(holding)):
                    s, at = holding[(r + k) % len(holding)]
                    times[s.name].setdefault(i, []).append(float(s.ask(str(at))[0]))
        vectors = {s.name: {i: [float(x) for x in s.ask(f"v {held.index(i)}")] for i in held} for s, held in servers}
        load_ms = servers[0][0].load_ms
        for s, _ in servers:
            s.close()

    print(f"velmaris model load (map, vocabulary): {load_ms:.2f} ms")
    print(f"embedding latency, ms, median of {runs} runs taken in turn, one thread, text in -> unit vector out:")
    print(f"{'text':30} {'velmaris':>9} {'ORT':>9} {'torch ST':>9}   {'ORT/ours':>8} {'ST/ours':>8} {'faster/ours':>11}")
    rows = [("prompt-20-words", 0, "velmaris"), ("  the same, long texts seen", 0, "velmaris, long texts seen"),
            ("text-200-words", 1, "velmaris, long texts seen")]
    for label, i, ours in rows:
        o, r, s = (statistics.median(times[n][i]) for n in (ours, "ORT", "torch ST"))
        print(f"{label:30} {o:9.3f} {r:9.3f} {s:9.3f}   {r / o:7.2f}x {s / o:7.2f}x {min(r, s) / o:10.2f}x")
        drift = max(abs(a - b) for a, b in zip(vectors[ours][i], vectors["torch ST"][i]))
        drift_ort = max(abs(a - b) for a, b in zip(vectors["ORT"][i], vectors["torch ST"][i]))
        print(f"{'':30} first 8 values, largest difference from torch ST: velmaris {drift:.1e}, ORT {drift_ort:.1e}")

    once = [os.path.join(build, "bench/embedding_once"), PROMPT, model]
    reference = [python, os.path.join(HERE, "peers.py"), "st-once", model]
    timed_process(once)
    timed_process(reference)
    ours_ms, ours_rss, ref_ms, ref_rss = [], [], [], []
    for i in range(cold_runs):
        ms, rss = timed_process(once)
        ours_ms.append(ms)
        ours_rss.append(rss)
        if i < max(3, cold_runs // 4):
            ms, rss = timed_process(reference)
            ref_ms.append(ms)
            ref_rss.append(rss)
    o, r = statistics.median(ours_ms), statistics.median(ref_ms)
    print(f"cold start to the first vector (whole process, files in the page cache), ms, median:")
    print(f"  velmaris embedding_once   {o:9.2f}   ({len(ours_ms)} runs, min {min(ours_ms):.2f}, max {max(ours_ms):.2f})")
    print(f"  sentence-transformers     {r:9.2f}   ({len(ref_ms)} runs, min {min(ref_ms):.2f}, max {max(ref_ms):.2f})")
    print(f"  ratio: {r / o:.0f}x")
    # Cold from the disk: the model's files and the program evicted from the page cache first.
    files_read = [os.path.join(model, f) for f in os.listdir(model) if os.path.isfile(os.path.join(model, f))]
    files_read.append(os.path.realpath(once[0]))
    disk_ms = []
    for _ in range(cold_runs):
        evict(files_read)
        disk_ms.append(timed_process(once)[0])
    print(f"  velmaris embedding_once, model and program evicted from the page cache first (the first prompt "
          f"after a boot): {statistics.median(disk_ms):.2f} ms ({len(disk_ms)} runs, min {min(disk_ms):.2f}, "
          f"max {max(disk_ms):.2f})")
    print(f"peak resident memory of the process, mapped weights counted: velmaris {max(ours_rss):.1f} MB, "
          f"sentence-transformers {max(ref_rss):.1f} MB")


if __name__ == "__main__":
    main()
