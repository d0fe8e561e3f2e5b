"""Checks of the Neo4j test fixture from the outside, with the official Python driver.

Each started launcher costs seconds, so the checks are grouped per instance: one plain
instance with the demo seed (module scope), one with TLS, one without APOC, and one whose
seed fails.
"""
import json
import pathlib
import queue
import re
import secrets
import signal
import subprocess
import tempfile
import threading
import time

import neo4j
import pytest
from neo4j.exceptions import AuthError, ClientError, ServiceUnavailable

HERE = pathlib.Path(__file__).resolve().parent
RUN = HERE / "run"
DEMO_SEED = HERE / "demo-skills.cypher"
READY_TIMEOUT_S = 120
STOP_TIMEOUT_S = 20
READY_RE = re.compile(r"READY bolt://127\.0\.0\.1:(\d+)")


class Launcher:
    """One `run` process: started with port 0, stopped by closing its standard input."""

    def __init__(self, *args: str, password: str | None = None):
        self.password = password or "pw-" + secrets.token_hex(8)
        self._stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [str(RUN), "--port", "0", "--password", self.password, *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr)
        self.stdout_lines: queue.Queue = queue.Queue()
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._reader.start()
        self.port: int | None = None

    def _read_stdout(self) -> None:
        for raw in self.proc.stdout:
            self.stdout_lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.stdout_lines.put(None)

    def stderr(self) -> str:
        self._stderr.seek(0)
        return self._stderr.read().decode("utf-8", "replace")

    def wait_ready(self) -> "Launcher":
        try:
            line = self.stdout_lines.get(timeout=READY_TIMEOUT_S)
        except queue.Empty:
            line = "(nothing within the timeout)"
        match = READY_RE.fullmatch(line or "")
        if not match:
            self.kill()
            pytest.fail(f"fixture did not become ready; stdout: {line!r}\nstderr:\n{self.stderr()}")
        self.port = int(match.group(1))
        return self

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def data_dir(self) -> pathlib.Path:
        """The temporary home the launcher announced on stderr."""
        match = re.search(r"starting Neo4j in (\S+)", self.stderr())
        assert match, self.stderr()
        return pathlib.Path(match.group(1))

    def close_stdin_and_wait(self) -> float:
        """Closes stdin and returns the seconds until the process ended."""
        start = time.monotonic()
        self.proc.stdin.close()
        self.proc.wait(timeout=STOP_TIMEOUT_S)
        return time.monotonic() - start

    def rest_of_stdout(self) -> list[str]:
        """Lines written to stdout after READY (call after the process ended)."""
        self._reader.join(timeout=5)
        lines = []
        while (line := self.stdout_lines.get_nowait()) is not None:
            lines.append(line)
        return lines

    def kill(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=STOP_TIMEOUT_S)
            except (subprocess.TimeoutExpired, OSError):
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="session")
def built() -> None:
    result = subprocess.run([str(HERE / "build")], capture_output=True, text=True)
    if result.returncode != 0:
        pytest.fail(f"tests/neo4j/build failed:\n{result.stdout}\n{result.stderr}")


@pytest.fixture(scope="module")
def seeded(built):
    launcher = Launcher("--seed", str(DEMO_SEED)).wait_ready()
    yield launcher
    launcher.kill()


def test_authentication_is_enforced(seeded):
    with neo4j.GraphDatabase.driver(f"bolt://{seeded.address}", auth=("neo4j", "wrong-password")) as d:
        with pytest.raises(AuthError):
            d.verify_connectivity()
    with neo4j.GraphDatabase.driver(f"bolt://{seeded.address}", auth=("neo4j", seeded.password)) as d:
        assert d.execute_query("RETURN 1 AS one").records[0]["one"] == 1
        # The launcher's own checks leave nothing behind.
        leftovers = d.execute_query(
            "SHOW INDEXES YIELD name, type WHERE type = 'VECTOR' RETURN name").records
        assert leftovers == []


def test_neo4j_uri_routes_to_the_fixture_itself(seeded):
    with neo4j.GraphDatabase.driver(f"neo4j://{seeded.address}", auth=("neo4j", seeded.password)) as d:
        d.verify_connectivity()
        table = d.execute_query("CALL dbms.routing.getRoutingTable({}, 'neo4j') YIELD servers RETURN servers")
        servers = table.records[0]["servers"]
        assert {s["role"] for s in servers} == {"WRITE", "READ", "ROUTE"}
        assert {a for s in servers for a in s["addresses"]} == {seeded.address}
        written = d.execute_query("CREATE (n:RoutingProbe {v: 7}) RETURN n.v AS v",
                                  routing_=neo4j.RoutingControl.WRITE).records[0]["v"]
        read = d.execute_query("MATCH (n:RoutingProbe) RETURN n.v AS v",
                               routing_=neo4j.RoutingControl.READ).records[0]["v"]
        d.execute_query("MATCH (n:RoutingProbe) DELETE n", routing_=neo4j.RoutingControl.WRITE)
        assert (written, read) == (7, 7)


def test_demo_seed_is_loaded(seeded):
    with neo4j.GraphDatabase.driver(f"bolt://{seeded.address}", auth=("neo4j", seeded.password)) as d:
        skills = [r.data() for r in d.execute_query(
            "MATCH (s:Skill) RETURN s {.*} AS s, "
            "[(s)-[:BELONGS_TO]->(x:Subject) | x.name] AS subjects, "
            "[(s)-[:TAGGED_WITH]->(t:Tag) | t.name] AS tags").records]
        assert len(skills) >= 30
        props = [r["s"] for r in skills]
        assert len({p["id"] for p in props}) == len(props)
        assert all(re.fullmatch(r"[a-z0-9]+(-[a-z0-9]+)*", p["name"]) for p in props)
        assert all(p.get("title") and p.get("description") and p.get("content") for p in props)
        assert sum(1 for r in skills if r["subjects"] and r["tags"]) >= 30
        assert any(not r["subjects"] and not r["tags"] for r in skills)

        # The front-matter properties come in every stored form the renderer must accept.
        def kinds(key):
            return {type(p[key]).__name__ for p in props if key in p}
        assert kinds("allowed_tools") == {"str", "list"}
        assert kinds("user_invocable") == {"bool", "str"}
        assert kinds("disable_model_invocation") == {"bool", "str"}
        assert {p[k] for p in props for k in ("user_invocable", "disable_model_invocation")
                if isinstance(p.get(k), str)} <= {"true", "false"}
        hooks = [json.loads(p["hooks"]) for p in props if "hooks" in p]
        assert hooks and all(isinstance(h, dict) and h for h in hooks)
        pre_rendered = [p for p in props if p.get("skill_md")]
        assert len(pre_rendered) == 1
        assert pre_rendered[0]["skill_md"].startswith("---\nname: " + pre_rendered[0]["name"] + "\n")
        assert any(not p[k].isascii() for p in props for k in ("title", "description", "content"))

        # A ';' that ends a line inside a string survives the seed runner's statement split.
        rust = next(p for p in props if p["name"] == "rust-error-handling")
        assert "    Ok(cfg)\n" in rust["content"] and "use thiserror::Error;\n" in rust["content"]

        hits = d.execute_query(
            "CALL db.index.fulltext.queryNodes('skillSearch', $q) YIELD node, score "
            "RETURN node.name AS name, score", q="docker").records
        assert {"dockerfile-best-practices", "docker-compose-local-dev"} <= {h["name"] for h in hits}
        german = d.execute_query(
            "CALL db.index.fulltext.queryNodes('skillSearch', $q) YIELD node RETURN node.name AS name",
            q="Übersetzungen").records
        assert [r["name"] for r in german] == ["i18n-localization"]

        schema = d.execute_query("CALL apoc.meta.schema() YIELD value RETURN value").records[0]["value"]
        assert {"Skill", "Subject", "Tag"} <= set(schema)


def test_tls_instance_accepts_only_tls_and_stops_on_sigterm(built, tmp_path):
    subprocess.run([str(HERE / "make-cert"), str(tmp_path / "cert")], check=True)
    launcher = Launcher("--tls", str(tmp_path / "cert"))
    try:
        launcher.wait_ready()
        with neo4j.GraphDatabase.driver(f"bolt+ssc://{launcher.address}",
                                        auth=("neo4j", launcher.password)) as d:
            assert d.execute_query("RETURN 1 AS one").records[0]["one"] == 1
        with neo4j.GraphDatabase.driver(f"bolt://{launcher.address}", auth=("neo4j", launcher.password),
                                        connection_timeout=5, max_transaction_retry_time=0) as d:
            with pytest.raises(ServiceUnavailable):
                d.verify_connectivity()

        home = launcher.data_dir()
        assert home.is_dir()
        start = time.monotonic()
        launcher.proc.send_signal(signal.SIGTERM)
        launcher.proc.wait(timeout=STOP_TIMEOUT_S)
        assert time.monotonic() - start < 10
        assert not home.exists()
        assert launcher.rest_of_stdout() == []
    finally:
        launcher.kill()


def test_no_apoc_instance_lacks_apoc_and_stops_when_stdin_closes(built):
    launcher = Launcher("--no-apoc")
    try:
        launcher.wait_ready()
        with neo4j.GraphDatabase.driver(f"bolt://{launcher.address}", auth=("neo4j", launcher.password)) as d:
            with pytest.raises(ClientError) as missing:
                d.execute_query("CALL apoc.meta.schema()")
            assert missing.value.code == "Neo.ClientError.Procedure.ProcedureNotFound"
            assert "apoc.meta.schema" in missing.value.message
            # Without the demo seed there is no skill index: the fixture adds none of its own.
            assert d.execute_query("SHOW FULLTEXT INDEXES YIELD name RETURN name").records == []

        home = launcher.data_dir()
        assert home.is_dir()
        assert launcher.close_stdin_and_wait() < 10
        assert launcher.proc.returncode == 0
        assert not home.exists()
        assert launcher.rest_of_stdout() == []
    finally:
        launcher.kill()


def test_failing_seed_exits_before_ready_with_a_clear_message(built, tmp_path):
    seed = tmp_path / "broken.cypher"
    seed.write_text("CREATE (:Ok {v: 1});\n\nTHIS IS NOT CYPHER;\n")
    launcher = Launcher("--seed", str(seed))
    try:
        launcher.proc.wait(timeout=READY_TIMEOUT_S)
        assert launcher.proc.returncode not in (0, None)
        assert launcher.rest_of_stdout() == []
        err = launcher.stderr()
        assert f"seed {seed}, statement at line 3 failed" in err
        assert not launcher.data_dir().exists()
    finally:
        launcher.kill()


def test_bad_arguments_are_refused_without_starting(built, tmp_path):
    for args, message in [
        (["--password", "long-enough-pw"], "--port is required"),
        (["--port", "0", "--password", "short"], "at least 8 characters"),
        (["--port", "0", "--password", "long-enough-pw", "--tls", str(tmp_path)], "missing private.key"),
        (["--port", "0", "--password", "long-enough-pw", "--bogus"], "unknown argument: --bogus"),
    ]:
        result = subprocess.run([str(RUN), *args], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 2, (args, result.stderr)
        assert result.stdout == ""
        assert message in result.stderr


def test_any_valid_seed_passes_the_self_check(built, tmp_path):
    # The first skill by name has no letters, so a fulltext query for it finds nothing; the
    # self-check must not depend on what the seed holds.
    seed = tmp_path / "symbols.cypher"
    seed.write_text(
        "CREATE (:Skill {id: 's1', name: '---', title: '---', description: '-', content: '-'});\n"
        "CREATE (:Skill {id: 's2', name: 'pdf', title: 'PDF', description: 'Read PDFs', content: 'x'});\n"
        "CREATE FULLTEXT INDEX skillSearch IF NOT EXISTS FOR (s:Skill) "
        "ON EACH [s.name, s.title, s.description, s.content];\n")
    launcher = Launcher("--seed", str(seed))
    try:
        launcher.wait_ready()
        with neo4j.GraphDatabase.driver(f"bolt://{launcher.address}", auth=("neo4j", launcher.password)) as d:
            # The seed is as written, and the check's own probe is gone.
            indexes = d.execute_query("SHOW INDEXES YIELD name, type WHERE type <> 'LOOKUP' "
                                      "RETURN name, type").records
            assert [(r["name"], r["type"]) for r in indexes] == [("skillSearch", "FULLTEXT")]
            labels = d.execute_query("MATCH (n) UNWIND labels(n) AS l RETURN DISTINCT l").records
            assert [r["l"] for r in labels] == ["Skill"]
            assert d.execute_query("MATCH (n) RETURN count(n) AS c").records[0]["c"] == 2
    finally:
        launcher.kill()
