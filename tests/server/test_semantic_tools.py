"""The semantic index tools (index_skills, semantic_search, warmup_semantic) through the official
Python SDK client over stdio, and `hook sync --strategy semantic`, with the MiniLM test weights
(lib/embedding/fetch-test-model) against the seeded Neo4j fixture (VELMARIS_TEST_NEO4J_URI,
VELMARIS_TEST_NEO4J_PASSWORD). The embeddings stored here, and the vector index when it was made
here, are removed again, since the seeded fixture is shared."""
import asyncio
import json
import re
import subprocess

import neo4j as bolt
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

from velmaris_testing import INDEX, REPO, clean_env, hook_payload, neo4j_env

MODEL = REPO / "lib" / "embedding" / ".cache" / "all-MiniLM-L6-v2"
LOCAL_RUNTIME = "the local model (velmaris hook status --warmup)"
PROMPT = "my container keeps dying"
# The container skills of the demo library; the Kubernetes one is about pods that keep restarting.
K8S = "kubernetes-deployments"

TOOLS = {
    "index_skills": {
        "description": "\n".join([
            "Generate embeddings for skills to enable semantic search.", "", "This tool:",
            "1. Finds skills without embeddings (or all if force=True)",
            "2. Generates embedding vectors using " + LOCAL_RUNTIME,
            "3. Stores embeddings on skill nodes in Neo4j", "4. Creates vector index if it doesn't exist", "",
            "Use this to enable semantic search for skills added directly to Neo4j."]),
        "properties": {"limit": {"type": "integer", "default": 100,
                                 "description": "Maximum number of skills to index (default: 100, use -1 for all)"},
                       "force": {"type": "boolean", "default": False,
                                 "description": "Re-index skills that already have embeddings"}},
        "required": None},
    "semantic_search": {
        "description": "\n".join([
            "Search skills using semantic similarity (vector search).", "",
            "This finds skills by meaning, not just keywords. For example:",
            '- "my container keeps dying" finds k8s-debug', '- "make it faster" finds performance-profiling', "",
            "Requires skills to be indexed first (use index_skills tool).",
            "Falls back to keyword search if semantic search unavailable."]),
        "properties": {"query": {"type": "string", "description": "Natural language query for semantic search"},
                       "limit": {"type": "integer", "default": 10,
                                 "description": "Maximum results to return (default: 10)"}},
        "required": ["query"]},
    "warmup_semantic": {
        "description": "\n".join([
            "Load the embedding model for semantic search.", "",
            "Call this to pre-load the model so subsequent semantic searches are fast.",
            "Also reports the current status of the embedding model.", "",
            "Use this when you want semantic search ready without the initial delay."]),
        "properties": {}, "required": None},
}


def model_env(model_dir, home, **extra) -> dict:
    env = clean_env(VELMARIS_NO_UPDATE_CHECK="1", VELMARIS_MODEL_DIR=str(model_dir), HOME=str(home),
                    XDG_CACHE_HOME=str(home / ".cache"), HF_HOME=str(home / "hf"), **extra)
    for name in ("HF_TOKEN", "HUGGINGFACE_TOKEN", "HF_HUB_CACHE"):
        env.pop(name, None)
    return env


async def conversation(binary, db, env, cwd, calls):
    params = StdioServerParameters(command=str(binary),
                                   args=["--transport", "stdio", "--db-url", db["uri"], "--password", db["password"]],
                                   env=env, cwd=str(cwd))
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            tools = {t.name: t.model_dump(mode="json", exclude_none=True) for t in (await session.list_tools()).tools}
            answers = []
            for name, args in calls:
                r = await session.call_tool(name, args)
                assert not r.isError, (name, r.content[0].text)
                answers.append(r.content[0].text)
            return tools, answers


def run(binary, db, env, cwd, calls):
    return asyncio.run(conversation(binary, db, env, cwd, calls))


def graph(db, query):
    """The rows of `query` on the fixture, through the Neo4j Python driver."""
    with bolt.GraphDatabase.driver(db["uri"], auth=("neo4j", db["password"])) as driver:
        return [r.data() for r in driver.execute_query(query).records]


@pytest.fixture(scope="module")
def indexed(velmaris_bin, neo4j, tmp_path_factory):
    """The demo library with every skill embedded by index_skills; the answers of that
    conversation. Leaves the fixture as it found it."""
    if not (MODEL / "model.safetensors").is_file():
        pytest.fail(f"test weights missing in {MODEL}; run lib/embedding/fetch-test-model")
    home = tmp_path_factory.mktemp("home")
    env = model_env(MODEL, home)
    names = {r["name"] for r in graph(neo4j, "MATCH (s:Skill) RETURN s.name AS name")}
    if graph(neo4j, "MATCH (s:Skill) WHERE s.embedding IS NOT NULL RETURN s.name AS name"):
        pytest.fail("skills of the fixture hold embeddings already; use a fixture of your own")
    # Another test may have made the index already (the same one); then it stays.
    had_index = bool(graph(neo4j, "SHOW VECTOR INDEXES YIELD name WHERE name = 'skillEmbeddings' RETURN name"))
    calls = [["index_skills", {"limit": -1}],
             ["index_skills", {}],
             ["index_skills", {"limit": -5}],
             ["semantic_search", {"query": PROMPT, "limit": 3}],
             ["warmup_semantic", {}]]
    try:
        tools, answers = run(velmaris_bin, neo4j, env, home, calls)
        yield {"env": env, "home": home, "tools": tools, "names": names,
               "answers": dict(zip(["index_all", "index_again", "index_negative", "search", "warmup"], answers))}
    finally:
        graph(neo4j, "MATCH (s:Skill) WHERE s.embedding IS NOT NULL REMOVE s.embedding")
        if not had_index:
            graph(neo4j, "DROP INDEX skillEmbeddings IF EXISTS")


def test_tools_as_listed(indexed):
    for name, expected in TOOLS.items():
        tool = indexed["tools"][name]
        schema = tool["inputSchema"]
        assert tool["description"] == expected["description"], name
        assert {k: {f: v[f] for f in ("type", "description", "default") if f in v}
                for k, v in schema.get("properties", {}).items()} == expected["properties"], name
        assert schema.get("required") == expected["required"], name


def test_index_skills_embeds_every_skill_once(indexed):
    names = indexed["names"]
    text = indexed["answers"]["index_all"]
    head, _, listing = text.partition("\n\nIndexed:\n")
    assert head == f"Indexed {len(names)} skills for semantic search."
    lines = listing.split("\n")
    assert lines[-1] == f"  ... and {len(names) - 20} more"
    listed = [line.removeprefix("  - ") for line in lines[:-1]]
    assert len(listed) == 20 and set(listed) <= names
    assert indexed["answers"]["index_again"] == "No skills found to index. All skills already have embeddings."
    # A negative limit other than -1 reaches the database, whose refusal is the answer.
    assert indexed["answers"]["index_negative"].startswith("Error indexing skills: ")


def test_semantic_search_finds_by_meaning(indexed):
    text = indexed["answers"]["search"]
    assert text.startswith(f"Semantic search found 3 skills for: {PROMPT}\n\n- **")
    entries = text.removesuffix("\n\n").split("\n\n")[1:]
    found = []
    for entry in entries:
        m = re.fullmatch(r"- \*\*(.+)\*\*: .+\n  .+\n(?:  Tags: .+\n)?  Similarity: (\d\.\d{3})", entry)
        assert m, entry
        found.append(m.group(1))
    assert K8S in found, text


def test_warmup_reports_the_local_model(indexed):
    assert re.fullmatch(r"Embedding ready!\nBackend: local\nModel: .+\nDimensions: 384\nWarmup time: \d+ms\n"
                        r"Status: Ready for semantic search", indexed["answers"]["warmup"])


def test_without_a_model_the_tools_say_so_and_search_by_keywords(velmaris_bin, neo4j, tmp_path):
    empty = tmp_path / "no-model"
    empty.mkdir()
    calls = [["semantic_search", {"query": "docker container", "limit": 4}],
             ["search_skills", {"query": "docker container", "limit": 4}],
             ["index_skills", {}],
             ["warmup_semantic", {}]]
    _, answers = run(velmaris_bin, neo4j, model_env(empty, tmp_path), tmp_path, calls)
    assert answers[0] == answers[1] and answers[1].startswith("Found ")
    assert answers[2] == f"Error: No embedding backend available. Set HF_TOKEN or install {LOCAL_RUNTIME}."
    assert answers[3].startswith("Embedding backend not available.\nSemantic search will fall back to keyword "
                                 "search.\n\nReason: ")
    assert answers[3].endswith(f"\nTo fix: Set HF_TOKEN env var or install {LOCAL_RUNTIME}")


def hook_sync(binary, project, env, *args):
    return subprocess.run([str(binary), "hook", "sync", *args], input=hook_payload(PROMPT), capture_output=True,
                          env=env, cwd=project, timeout=120)


def written(project):
    folder = project / ".claude" / "skills"
    return sorted(json.loads((folder / INDEX).read_text())["skills"].values())


def test_semantic_hook_writes_the_container_skill(velmaris_bin, neo4j, indexed, tmp_path):
    env = {**indexed["env"], **neo4j_env(neo4j)}
    r = hook_sync(velmaris_bin, tmp_path, env, "--strategy", "semantic", "--limit", "3")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert K8S in written(tmp_path)


def test_semantic_hook_without_a_model_falls_back_to_fulltext(velmaris_bin, neo4j, indexed, tmp_path):
    empty = tmp_path / "no-model"
    empty.mkdir()
    env = {**model_env(empty, tmp_path), **neo4j_env(neo4j)}
    semantic, fulltext = tmp_path / "semantic", tmp_path / "fulltext"
    for project, strategy in ((semantic, "semantic"), (fulltext, "fulltext")):
        project.mkdir()
        r = hook_sync(velmaris_bin, project, env, "--strategy", strategy, "--limit", "5")
        assert (r.returncode, r.stdout, r.stderr) == (0, b"", b""), strategy
    assert written(semantic) == written(fulltext)


@pytest.mark.parametrize("with_model,record", [
    pytest.param(True, "Embedding ready via local - semantic search ready", id="model"),
    pytest.param(False, "Embedding not available: ", id="no model"),
])
def test_preload_warms_up_and_the_start_goes_on(velmaris_bin, neo4j, tmp_path, with_model, record):
    empty = tmp_path / "no-model"
    empty.mkdir()
    env = model_env(MODEL if with_model else empty, tmp_path)
    # Standard input closed at once: the server starts, serves nothing and ends.
    r = subprocess.run([str(velmaris_bin), "--transport", "stdio", "--preload-embeddings", "--db-url", neo4j["uri"],
                        "--password", neo4j["password"]], input=b"", capture_output=True, env=env, cwd=tmp_path,
                       timeout=120)
    err = r.stderr.decode()
    preload = err.index("Preloading embedding model (--preload-embeddings flag set)...")
    assert err.index(record, preload) < err.index("Running Velmaris MCP Server with stdio transport..."), err
    if not with_model:
        assert " - will use fulltext search" in err, err
