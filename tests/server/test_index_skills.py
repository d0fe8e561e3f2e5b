"""index_skills over a large library through the official Python SDK client, with the MiniLM test
weights (lib/embedding/fetch-test-model) against the seeded Neo4j fixture: the server stays
responsive for a second client while it embeds, progress notifications arrive in order, and a
cancelled call stops early with every vector it reported stored.

The generated skills carry a label of their own (besides Skill) and are deleted again; the
embeddings stored on the demo library's skills, and the vector index when it was made here, are
removed too, since the seeded fixture is shared."""
import asyncio
import time

import mcp.types as types
import neo4j as bolt
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamable_http_client

from test_semantic_tools import MODEL, graph, model_env
from test_server import HttpServer
from velmaris_testing import REPO

LABEL = "VelmarisIndexLoad"
SKILLS = 2000
# One more generated skill has no id: the tool's update, which matches on the id, finds no node
# for it, so it is reported as an error and never counted as indexed.
NO_ID = "index-load-without-id"
# Latency bound of the second client while index_skills runs: a loop held by an embedding
# (several milliseconds each) or by the whole run would show far above it.
P99_BOUND_S = 0.100

GENERATE = (REPO / "tests" / "neo4j" / "generated-skills.cypher").read_text()
PREFIX = "index-load-"


def server_env(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return model_env(MODEL, home), home


def stored_vectors(db) -> int:
    return graph(db, "MATCH (s:Skill) WHERE s.embedding IS NOT NULL RETURN count(s) AS n")[0]["n"]


@pytest.fixture
def library(neo4j):
    """The demo library plus SKILLS generated skills and NO_ID, none embedded; the number of
    skills with an id."""
    if not (MODEL / "model.safetensors").is_file():
        pytest.fail(f"test weights missing in {MODEL}; run lib/embedding/fetch-test-model")
    if stored_vectors(neo4j):
        pytest.fail("skills of the fixture hold embeddings already; use a fixture of your own")
    had_index = bool(graph(neo4j, "SHOW VECTOR INDEXES YIELD name WHERE name = 'skillEmbeddings' RETURN name"))
    with bolt.GraphDatabase.driver(neo4j["uri"], auth=("neo4j", neo4j["password"])) as driver:
        driver.execute_query(GENERATE, n=SKILLS, prefix=PREFIX)
        driver.execute_query(f"MATCH (s:Skill) WHERE s.id STARTS WITH $prefix SET s:{LABEL}", prefix=PREFIX)
        driver.execute_query(f"CREATE (:Skill:{LABEL} {{name: $name, description: 'A skill without an id'}})", name=NO_ID)
    try:
        yield graph(neo4j, "MATCH (s:Skill) WHERE s.id IS NOT NULL RETURN count(s) AS n")[0]["n"]
    finally:
        graph(neo4j, f"MATCH (s:{LABEL}) DETACH DELETE s")
        graph(neo4j, "MATCH (s:Skill) WHERE s.embedding IS NOT NULL REMOVE s.embedding")
        if not had_index:
            graph(neo4j, "DROP INDEX skillEmbeddings IF EXISTS")


class Progress:
    """What a progress callback was told, in order of arrival."""

    def __init__(self):
        self.seen = []
        self.reached = {}

    async def __call__(self, progress, total, message):
        self.seen.append((progress, total))
        for wanted, event in self.reached.items():
            if progress >= wanted:
                event.set()

    def when(self, progress) -> asyncio.Event:
        self.reached[progress] = asyncio.Event()
        return self.reached[progress]


def check_in_order(progress: Progress, indexed: int, total: int) -> None:
    """One notification per indexed skill, counting up by one, each with the candidates' total."""
    assert [p for p, _ in progress.seen] == list(range(1, indexed + 1))
    assert {t for _, t in progress.seen} == {total}


def indexed_count(answer: str) -> int:
    head = answer.split("\n", 1)[0]
    assert head.startswith("Indexed ") and head.endswith(" skills for semantic search."), answer
    return int(head.removeprefix("Indexed ").split(" ", 1)[0])


async def probe(url: str, done: asyncio.Event) -> list:
    """A second client's ping and read_neo4j_cypher round trips, in turn, until `done`; their
    latencies in seconds."""
    latencies = []
    async with streamable_http_client(url) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            while not done.is_set():
                start = time.perf_counter()
                if len(latencies) % 2:
                    r = await session.call_tool("read_neo4j_cypher", {"query": "MATCH (s:Skill) RETURN count(s) AS n"})
                    assert not r.isError, r.content[0].text
                else:
                    await session.send_ping()
                latencies.append(time.perf_counter() - start)
                await asyncio.sleep(0.01)
    return latencies


def test_index_skills_serves_others_and_reports_progress(velmaris_bin, neo4j, library, tmp_path):
    env, home = server_env(tmp_path)
    server = HttpServer(velmaris_bin, "http", ["--db-url", neo4j["uri"], "--password", neo4j["password"],
                                               "--skills-folder", str(home / "skills")], env=env)
    url = f"http://127.0.0.1:{server.port}/mcp/"

    async def scenario():
        progress = Progress()
        done = asyncio.Event()
        async with streamable_http_client(url) as (read, write, _):
            async with ClientSession(read, write) as session:
                await session.initialize()
                # The model loads before the timed run, so the probe sees embedding, not loading.
                await session.call_tool("warmup_semantic", {})
                prober = asyncio.create_task(probe(url, done))
                started = time.perf_counter()
                try:
                    r = await session.call_tool("index_skills", {"limit": -1}, progress_callback=progress)
                finally:
                    done.set()
                seconds = time.perf_counter() - started
                latencies = await prober
        return r, progress, latencies, seconds

    try:
        r, progress, latencies, seconds = asyncio.run(scenario())
    finally:
        status, out, err = server.stop()
    assert not r.isError
    text = r.content[0].text
    assert indexed_count(text) == library
    assert text.endswith(f"\n\nErrors (1):\n  - {NO_ID}: Failed to store embedding: no Skill with id None"), text
    check_in_order(progress, library, library + 1)
    assert stored_vectors(neo4j) == library
    dims = graph(neo4j, f"MATCH (s:{LABEL}) RETURN min(size(s.embedding)) AS lo, max(size(s.embedding)) AS hi")[0]
    assert dims == {"lo": 384, "hi": 384}
    # The probe ran through the whole call, not just its end.
    assert len(latencies) >= 20, (len(latencies), seconds)
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print(f"index_skills: {library} skills in {seconds:.1f} s ({library / seconds:.0f}/s); "
          f"second client: {len(latencies)} calls, p50 {latencies[len(latencies) // 2] * 1000:.1f} ms, "
          f"p99 {p99 * 1000:.1f} ms")
    assert p99 < P99_BOUND_S, latencies[-10:]


def test_cancelled_index_skills_stops_early_and_keeps_its_vectors(velmaris_bin, neo4j, library, tmp_path):
    env, home = server_env(tmp_path)
    params = StdioServerParameters(command=str(velmaris_bin),
                                   args=["--transport", "stdio", "--db-url", neo4j["uri"], "--password",
                                         neo4j["password"], "--skills-folder", str(home / "skills")],
                                   env=env, cwd=str(home))

    async def scenario():
        progress = Progress()
        enough = progress.when(25)
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                # The SDK numbers requests from 0 (initialize) and sends the request's id as its
                # progress token, so this call is request 1.
                call = asyncio.create_task(session.call_tool("index_skills", {"limit": -1}, progress_callback=progress))
                await asyncio.wait_for(enough.wait(), timeout=120)
                await session.send_notification(types.ClientNotification(types.CancelledNotification(
                    params=types.CancelledNotificationParams(requestId=1, reason="enough"))))
                r = await asyncio.wait_for(call, timeout=30)
        return r, progress

    r, progress = asyncio.run(scenario())
    assert not r.isError
    indexed = indexed_count(r.content[0].text)
    assert 25 <= indexed < library / 2, r.content[0].text
    # Every skill it reported is stored, and it stored nothing it did not report.
    assert stored_vectors(neo4j) == indexed
    # Progress ends with the cancellation: the skill under way when it came is stored and
    # counted in the answer, but no longer reported.
    reported = len(progress.seen)
    assert 25 <= reported <= indexed
    check_in_order(progress, reported, library + 1)
