"""Times whole-process `velmaris hook sync` and the MCP `search_skills` tool on the growth
bench's libraries, the prompt kinds interleaved, driven by bench/growth/run.

  bench.py hook RUNS LABEL=BINARY... -- FIXTURE=URI=PASSWORD...
      each round spawns every binary for every fixture and prompt kind in turn (posix_spawn,
      the project's .env naming the fixture); prints one JSON line per command with its median
  bench.py mcp RUNS LABEL=BINARY... -- FIXTURE=URI=PASSWORD...
      one stdio server per binary and fixture (official Python SDK client); each round calls
      search_skills (limit 10) with every prompt kind on every server in turn
  bench.py prompts   prints the prompt kinds

The sentence and the long prompt match no skill's name or description, so the smart search
answers them with the fulltext search; "pdf" is in the names of about one skill in 80."""
import asyncio
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "sync"))
from bench import spawn  # noqa: E402  (bench/sync/bench.py: spawn to reap on the monotonic clock)

SENTENCE = ("Please help me review the docker deploy pipeline and fix the failing integration test "
            "before we merge the release branch tonight")
_LONG = ("We are moving our billing service from a single python server to a small kubernetes cluster, "
         "and I need a plan for the whole migration. The service reads invoice data from postgres, "
         "writes a csv export every night, sends webhook events to the payment gateway and keeps a "
         "redis cache of session tokens. First, review the current docker image and the helm chart "
         "we started, and tell me what is missing for a safe deploy: health checks, resource limits, "
         "secrets handled by the cluster rather than environment files, and a rollback that works. "
         "Second, look at the test suite: the integration tests depend on a live database and fail "
         "at random, so suggest how to mock the payment client and run the database in a container "
         "for each run. Third, the logs are plain text today; we want json logs with a trace id per "
         "request, shipped to our monitor, and a dashboard with latency and error metrics for each "
         "endpoint. Fourth, the release process is manual: write a pipeline that builds the image, "
         "scans it for security problems, signs it, runs the tests and deploys to staging before "
         "production, with an approval step in between. Finally, list the risks you see in this "
         "plan and the order in which you would do the work over the next two weeks, with checks "
         "after each step so that we can stop early if something goes wrong during the change")
LONG = " ".join(_LONG.split()[:207])
PROMPTS = {"pdf": "pdf", "sentence": SENTENCE, "long": LONG}
assert len(SENTENCE.split()) == 21 and len(LONG.split()) == 207


def pairs(args):
    split = args.index("--")
    binaries = [a.split("=", 1) for a in args[:split]]
    fixtures = [a.split("=", 2) for a in args[split + 1:]]
    return binaries, fixtures


def hook(runs, binaries, fixtures, warmup=2):
    work = pathlib.Path(tempfile.mkdtemp(prefix="velmaris-growth-"))
    for var in ("NEO4J_URI", "NEO4J_URL", "NEO4J_USERNAME", "NEO4J_PASSWORD", "NEO4J_DATABASE",
                "VELMARIS_TELEMETRY", "TELEMETRY_API_URL"):
        os.environ.pop(var, None)
    if os.environ.get("GROWTH_SCAN") != "1":
        os.environ["VELMARIS_SCAN_PRE"] = "false"
    commands = []
    for kind, prompt in PROMPTS.items():
        payload = work / f"{kind}.json"
        payload.write_text(json.dumps({"prompt": prompt}))
        for fixture, uri, password in fixtures:
            for label, binary in binaries:
                project = work / f"{fixture}-{label}-{kind}".replace("/", "-")
                project.mkdir()
                (project / ".env").write_text(f"NEO4J_URI={uri}\nNEO4J_PASSWORD={password}\n")
                commands.append({"binary": label, "fixture": fixture, "prompt": kind, "payload": str(payload),
                                 "cwd": str(project), "argv": [binary, "hook", "sync", "--strategy", "smart"],
                                 "wall": []})
    for c in commands:  # every command once, and a look at what it wrote
        spawn(c["argv"], c["payload"], c["cwd"])
        index = json.loads((pathlib.Path(c["cwd"]) / ".claude/skills/.velmaris-index.json").read_text())
        c["hits"] = len(index["skills"])
    for i in range(warmup + runs):
        for c in commands:
            wall = spawn(c["argv"], c["payload"], c["cwd"])
            if i >= warmup:
                c["wall"].append(wall)
    for c in commands:
        print(json.dumps({"kind": "hook", "binary": c["binary"], "fixture": c["fixture"], "prompt": c["prompt"],
                          "hits": c["hits"], "median_ms": round(statistics.median(c["wall"]), 2),
                          "min_ms": round(min(c["wall"]), 2), "wall": [round(w, 2) for w in c["wall"]]}), flush=True)


async def mcp(runs, binaries, fixtures, warmup=2):
    from contextlib import AsyncExitStack
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client
    work = tempfile.mkdtemp(prefix="velmaris-growth-mcp-")
    async with AsyncExitStack() as stack:
        servers = []
        for fixture, uri, password in fixtures:
            for label, binary in binaries:
                params = StdioServerParameters(
                    command=binary, args=["--transport", "stdio", "--db-url", uri, "--password", password,
                                          "--skills-folder", work + "/skills"],
                    env={"PATH": "/usr/bin:/bin", "HOME": work, "VELMARIS_NO_UPDATE_CHECK": "1"}, cwd=work)
                read, write = await stack.enter_async_context(stdio_client(params))
                session = await stack.enter_async_context(ClientSession(read, write))
                await session.initialize()
                servers.append({"binary": label, "fixture": fixture, "session": session,
                                "wall": {k: [] for k in PROMPTS}})
        for i in range(warmup + runs):
            for s in servers:
                for kind, prompt in PROMPTS.items():
                    start = time.perf_counter()
                    r = await s["session"].call_tool("search_skills", {"query": prompt, "limit": 10})
                    wall = (time.perf_counter() - start) * 1000
                    text = r.content[0].text
                    if r.isError or text.startswith("Error"):
                        raise SystemExit(f"{s['binary']} {s['fixture']} {kind}: {text[:300]}")
                    if i >= warmup:
                        s["wall"][kind].append(wall)
                    s.setdefault("found", {})[kind] = text.split("\n", 1)[0]
        for s in servers:
            for kind, walls in s["wall"].items():
                print(json.dumps({"kind": "mcp", "binary": s["binary"], "fixture": s["fixture"], "prompt": kind,
                                  "answer": s["found"][kind][:40], "median_ms": round(statistics.median(walls), 2),
                                  "min_ms": round(min(walls), 2)}), flush=True)


def main(args):
    if args[0] == "prompts":
        print(json.dumps(PROMPTS, indent=2))
        return
    mode, runs = args[0], int(args[1])
    binaries, fixtures = pairs(args[2:])
    if mode == "hook":
        hook(runs, binaries, fixtures)
    else:
        asyncio.run(mcp(runs, binaries, fixtures))


if __name__ == "__main__":
    main(sys.argv[1:])
