"""`velmaris hook name-indexes`: the smart search's TEXT indexes made on the hook's graph, and
a smart `hook sync` that writes the same skills with them as without. Needs the seeded Neo4j
fixture (VELMARIS_TEST_NEO4J_URI, VELMARIS_TEST_NEO4J_PASSWORD)."""
import json
import subprocess

import pytest
from neo4j import GraphDatabase

from velmaris_testing import INDEX, clean_env, hook_payload, neo4j_env

NAMES = ["velmarisSkillDescription", "velmarisSkillName"]


def states(db):
    with GraphDatabase.driver(db["uri"], auth=("neo4j", db["password"])) as d:
        rows = d.execute_query("SHOW INDEXES YIELD name, state WHERE name IN $names RETURN name, state ORDER BY name",
                               names=NAMES).records
    return {r["name"]: r["state"] for r in rows}


@pytest.fixture()
def no_name_indexes(neo4j):
    """The fixture without the name indexes during the test; those it had are made again after."""
    had = states(neo4j)
    with GraphDatabase.driver(neo4j["uri"], auth=("neo4j", neo4j["password"])) as d:
        for name in NAMES:
            d.execute_query(f"DROP INDEX {name} IF EXISTS")
    yield
    with GraphDatabase.driver(neo4j["uri"], auth=("neo4j", neo4j["password"])) as d:
        for name in NAMES:
            d.execute_query(f"DROP INDEX {name} IF EXISTS")
        if had:
            d.execute_query("CREATE TEXT INDEX velmarisSkillName IF NOT EXISTS FOR (s:Skill) ON (s.name)")
            d.execute_query("CREATE TEXT INDEX velmarisSkillDescription IF NOT EXISTS FOR (s:Skill) ON (s.description)")
            d.execute_query("CALL db.awaitIndexes(60)")


def run(binary, project, *args, env, stdin=b""):
    return subprocess.run([str(binary), "hook", *args], input=stdin, capture_output=True, env=env, cwd=project,
                          timeout=120)


def test_indexes_made_and_the_sync_unchanged(velmaris_bin, neo4j, tmp_path, no_name_indexes):
    env = clean_env(**neo4j_env(neo4j))
    synced = {}
    for step in ("scan", "indexed"):
        if step == "indexed":
            for _ in range(2):  # the second run finds both and leaves them as they are
                r = run(velmaris_bin, tmp_path, "name-indexes", env=env)
                assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
                out = r.stdout.decode()
                assert "velmarisSkillName: ONLINE" in out and "velmarisSkillDescription: ONLINE" in out
                assert "32766 bytes" in out and neo4j["password"] not in out
            assert states(neo4j) == {name: "ONLINE" for name in NAMES}
        for n, prompt in enumerate(("git", "Localization", "nothing in any name: quuxfrobnicate")):
            project = tmp_path / f"{step}-{n}"
            project.mkdir()
            r = run(velmaris_bin, project, "sync", "--strategy", "smart", "--no-scan", env=env,
                    stdin=hook_payload(prompt))
            assert r.returncode == 0 and r.stdout == b""
            index = json.loads((project / ".claude" / "skills" / INDEX).read_text())
            synced.setdefault(prompt, []).append(index["skills"])
    for prompt, (scanned, indexed) in synced.items():
        assert indexed == scanned, prompt
    assert synced["git"][0] and synced["Localization"][0]  # the prompts find skills


def test_not_configured(velmaris_bin, tmp_path):
    r = run(velmaris_bin, tmp_path, "name-indexes", env=clean_env())
    assert r.returncode == 1
    assert "Status: Not configured (missing URI or password)" in r.stdout.decode()
