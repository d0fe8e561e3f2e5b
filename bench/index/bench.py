"""The index_skills bench, driven by bench/index/run: velmaris's `index_skills` tool (through the
official Python SDK client over stdio, the model warmed up first by `warmup_semantic`) against
bench/index/peer.py doing the same work in Python, on one Neo4j fixture holding SKILLS generated
skills (tests/neo4j/generated-skills.cypher). Rounds alternate which side goes first; before each side every embedding is removed, so
both index the same skills. Prints each measurement as a JSON line on standard error and the
medians with their ratio.

  bench.py VELMARIS MODEL_DIR PEER_PYTHON URI PASSWORD SKILLS ROUNDS"""
import asyncio
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from neo4j import GraphDatabase

HERE = pathlib.Path(__file__).resolve().parent
GENERATE = (HERE.parent.parent / "tests" / "neo4j" / "generated-skills.cypher").read_text()


async def velmaris_once(binary, model_dir, uri, password, skills_folder):
    env = {"PATH": "/usr/bin:/bin", "HOME": skills_folder, "VELMARIS_MODEL_DIR": model_dir,
           "VELMARIS_NO_UPDATE_CHECK": "1"}
    params = StdioServerParameters(command=binary, args=["--transport", "stdio", "--db-url", uri, "--password",
                                                         password, "--skills-folder", skills_folder + "/skills"],
                                   env=env, cwd=skills_folder)
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            warm = await session.call_tool("warmup_semantic", {})
            if not warm.content[0].text.startswith("Embedding ready!"):
                raise SystemExit("velmaris: no embedding backend: " + warm.content[0].text)
            start = time.perf_counter()
            r = await session.call_tool("index_skills", {"limit": -1})
            seconds = time.perf_counter() - start
    head = r.content[0].text.split("\n", 1)[0]
    if not head.startswith("Indexed ") or "Errors (" in r.content[0].text:
        raise SystemExit("velmaris: " + r.content[0].text[:500])
    return {"skills": int(head.split()[1]), "seconds": seconds}


def main():
    binary, model_dir, peer_python, uri, password = sys.argv[1:6]
    skills, rounds = int(sys.argv[6]), int(sys.argv[7])
    with GraphDatabase.driver(uri, auth=("neo4j", password)) as driver:
        def reset():
            driver.execute_query("MATCH (s:Skill) WHERE s.embedding IS NOT NULL REMOVE s.embedding")

        driver.execute_query("MATCH (s:Skill) DETACH DELETE s")
        driver.execute_query(GENERATE, n=skills, prefix="bench-")
        rates = {"velmaris": [], "python": []}
        with tempfile.TemporaryDirectory() as folder:
            for round_ in range(rounds):
                order = ["velmaris", "python"] if round_ % 2 == 0 else ["python", "velmaris"]
                for side in order:
                    reset()
                    if side == "velmaris":
                        got = asyncio.run(velmaris_once(binary, model_dir, uri, password, folder))
                    else:
                        out = subprocess.run([peer_python, str(HERE / "peer.py"), model_dir, uri, password],
                                             check=True, capture_output=True, text=True).stdout
                        got = json.loads(out.strip().splitlines()[-1])
                    if got["skills"] != skills:
                        raise SystemExit(f"{side} indexed {got['skills']} of {skills} skills")
                    stored = driver.execute_query(
                        "MATCH (s:Skill) WHERE size(s.embedding) = 384 RETURN count(s) AS n").records[0]["n"]
                    if stored != skills:
                        raise SystemExit(f"{side} left {stored} of {skills} vectors stored")
                    rate = got["skills"] / got["seconds"]
                    rates[side].append(rate)
                    print(json.dumps({"round": round_ + 1, "side": side, "skills": got["skills"],
                                      "seconds": round(got["seconds"], 3), "skills_per_s": round(rate, 1)}),
                          file=sys.stderr)
        reset()
        driver.execute_query("MATCH (s:Skill) DETACH DELETE s")
    v, p = statistics.median(rates["velmaris"]), statistics.median(rates["python"])
    print(f"index_skills over {skills} skills, {rounds} rounds (medians, skills/s):")
    print(f"  velmaris  {v:8.1f}")
    print(f"  python    {p:8.1f}   (sentence-transformers on torch, 1 thread; official neo4j driver)")
    print(f"  ratio     {v / p:8.2f}x  (target: at least 5x)")


if __name__ == "__main__":
    main()
