"""`velmaris` as an MCP server, driven by the official Python and TypeScript SDK clients over
stdio, streamable HTTP and SSE against the seeded Neo4j fixture (VELMARIS_TEST_NEO4J_URI,
VELMARIS_TEST_NEO4J_PASSWORD), and against a fixture without APOC started here."""
import asyncio
import contextlib
import json
import pathlib
import re
import resource
import secrets
import socket
import subprocess
import time
import urllib.request

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.sse import sse_client
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamable_http_client
from mcp.shared.exceptions import McpError

from velmaris_testing import REPO, clean_env

CYPHER = ["get_neo4j_schema", "read_neo4j_cypher", "write_neo4j_cypher"]
# The tools named without the namespace, after the Cypher tools in registration order.
BARE = ["sync_skills", "search_skills", "list_active_skills", "clear_skills", "protect_skill", "unprotect_skill",
        "list_protected_skills", "index_skills", "semantic_search", "warmup_semantic", "install_hook",
        "uninstall_hook", "set_search_strategy", "get_search_strategy", "scan_skill", "improve_skill",
        "check_skill_remote", "check_updates"]
PEERS = REPO / "tests" / "mcp"
NODE = PEERS / "node_modules" / "node" / "bin" / "node"



@pytest.fixture(scope="module")
def no_apoc_neo4j():
    """A fixture instance without APOC, stopped when the module's tests are done."""
    password = "test-" + secrets.token_hex(8)
    proc = subprocess.Popen([str(REPO / "tests" / "neo4j" / "run"), "--port", "0", "--password", password,
                             "--no-apoc"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline()
        match = re.match(r"READY (\S+)", line)
        if not match:
            raise RuntimeError(f"the fixture without APOC did not start: {line!r}")
        yield {"uri": match.group(1), "password": password}
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_args(db: dict, skills: pathlib.Path, *extra: str) -> list:
    return ["--db-url", db["uri"], "--password", db["password"], "--skills-folder", str(skills), *extra]


class HttpServer:
    """velmaris serving HTTP or SSE on a free loopback port."""

    def __init__(self, binary, transport: str, args: list, env: dict | None = None):
        self.port = free_port()
        self.proc = subprocess.Popen([str(binary), "--transport", transport, "--server-host", "127.0.0.1",
                                      "--server-port", str(self.port), *args],
                                     env=clean_env(**(env or {})), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"velmaris ended: {self.proc.stderr.read()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.proc.kill()
        raise RuntimeError("velmaris did not listen")

    def stop(self) -> tuple:
        self.proc.terminate()
        out, err = self.proc.communicate(timeout=10)
        return self.proc.returncode, out, err


@contextlib.contextmanager
def serving(transport: str, binary, args: list):
    """velmaris on HTTP or SSE for the block, checked when it ends; nothing for stdio, where the
    client starts the server itself."""
    if transport == "stdio":
        yield None
        return
    server = HttpServer(binary, transport, args)
    try:
        yield server
    finally:
        status, out, err = server.stop()
        assert out == "", "the server wrote to standard output"
        assert "INFO: Starting Velmaris MCP Server" in err


async def scenario(session: ClientSession, prefix: str, read_only: bool) -> dict:
    seen = {}
    init = await session.initialize()
    seen["server"] = init.serverInfo.name
    seen["protocolVersion"] = init.protocolVersion
    tools = (await session.list_tools()).tools
    seen["names"] = [t.name for t in tools]
    seen["tools"] = {t.name: t.model_dump(mode="json", exclude_none=True) for t in tools}
    read = await session.call_tool(prefix + "read_neo4j_cypher",
                                   {"query": "RETURN $x + 1 AS y, 'é' AS e", "params": {"x": 41}})
    seen["read"] = [read.content[0].text, read.isError]
    refused = await session.call_tool(prefix + "read_neo4j_cypher", {"query": "MATCH (n) DETACH DELETE n"})
    seen["read_refused"] = [refused.content[0].text, refused.isError]
    schema = await session.call_tool(prefix + "get_neo4j_schema", {"sample_size": 100})
    seen["schema"] = [schema.content[0].text, schema.isError]
    if not read_only:
        marker = secrets.token_hex(6)
        wrote = await session.call_tool(prefix + "write_neo4j_cypher",
                                        {"query": "CREATE (n:VelmarisServerE2E {m: $m})", "params": {"m": marker}})
        seen["write"] = [wrote.content[0].text, wrote.isError]
        gone = await session.call_tool(prefix + "write_neo4j_cypher",
                                       {"query": "MATCH (n:VelmarisServerE2E {m: $m}) DELETE n", "params": {"m": marker}})
        seen["delete"] = [gone.content[0].text, gone.isError]
    else:
        with pytest.raises(McpError) as caught:
            await session.call_tool(prefix + "write_neo4j_cypher", {"query": "CREATE ()"})
        seen["write_refused"] = [caught.value.error.code, caught.value.error.message]
    return seen


async def run_client(transport: str, binary, args: list, port=None, prefix="", read_only=False) -> dict:
    if transport == "stdio":
        params = StdioServerParameters(command=str(binary), args=["--transport", "stdio", *args], env=clean_env())
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                return await scenario(session, prefix, read_only)
    if transport == "sse":
        async with sse_client(f"http://127.0.0.1:{port}/mcp/") as (read, write):
            async with ClientSession(read, write) as session:
                return await scenario(session, prefix, read_only)
    async with streamable_http_client(f"http://127.0.0.1:{port}/mcp/") as (read, write, _):
        async with ClientSession(read, write) as session:
            return await scenario(session, prefix, read_only)


CASES = [
    # name, namespace, read only
    ("bare", "", False),
    ("namespace", "prod", False),
    ("namespace_with_hyphen", "prod-", False),
    ("read_only", "", True),
]


def each_case(test):
    """`test` over every transport and case of CASES."""
    test = pytest.mark.parametrize("name,namespace,read_only", CASES, ids=[c[0] for c in CASES])(test)
    return pytest.mark.parametrize("transport", ["stdio", "http", "sse"])(test)


def case_args(db: dict, skills: pathlib.Path, namespace: str, read_only: bool) -> list:
    args = server_args(db, skills, "--namespace", namespace, "--schema-sample-size", "321")
    return args + ["--read-only"] if read_only else args


def tool_prefix(namespace: str) -> str:
    return namespace if namespace.endswith("-") or not namespace else namespace + "-"


def check_scenario(seen: dict, skills: pathlib.Path, prefix: str, read_only: bool) -> None:
    """What either client must have seen in `scenario`, its record in plain JSON values."""
    expected = [prefix + t for t in CYPHER if not (read_only and t == "write_neo4j_cypher")] + BARE
    assert seen["server"] == "mcp-velmaris"
    # Both pinned clients offer 2025-11-25 first; the server must take it.
    assert seen["protocolVersion"] == "2025-11-25"
    assert seen["names"] == expected
    assert skills.is_dir()
    schema_tool = seen["tools"][prefix + "get_neo4j_schema"]
    assert schema_tool["inputSchema"]["properties"]["sample_size"]["default"] == 321
    assert schema_tool["annotations"]["title"] == "Get Neo4j Schema"
    assert schema_tool["description"].split("\n")[2:4] == [
        "", "You should only provide a `sample_size` value if requested by the user, or tuning the retrieval performance."]
    assert seen["tools"][prefix + "read_neo4j_cypher"]["description"] == "Execute a read Cypher query on the neo4j database."
    assert seen["read"] == ['[{"y": 42, "e": "\\u00e9"}]', False]
    assert seen["read_refused"] == ["Only MATCH queries are allowed for read-query", True]
    schema_text, schema_error = seen["schema"]
    assert not schema_error, schema_text
    assert json.loads(schema_text)["Skill"]["type"] == "node"
    if read_only:
        assert seen["write_refused"] == [-32602, f"Unknown tool: {prefix}write_neo4j_cypher"]
    else:
        write_text, write_error = seen["write"]
        assert not write_error, write_text
        counters = json.loads(write_text)
        assert (counters["nodes_created"], counters["labels_added"], counters["properties_set"]) == (1, 1, 1)
        assert json.loads(seen["delete"][0])["nodes_deleted"] == 1


@each_case
def test_python_client(transport, name, namespace, read_only, neo4j, velmaris_bin, tmp_path):
    skills = tmp_path / "new" / "skills"
    args = case_args(neo4j, skills, namespace, read_only)
    prefix = tool_prefix(namespace)
    with serving(transport, velmaris_bin, args) as server:
        seen = asyncio.run(asyncio.wait_for(
            run_client(transport, velmaris_bin, args, server and server.port, prefix, read_only), 90))
    check_scenario(seen, skills, prefix, read_only)


@each_case
def test_typescript_client(transport, name, namespace, read_only, neo4j, velmaris_bin, tmp_path):
    if not NODE.is_file():
        pytest.fail(f"Node 22 not found at {NODE}; run tests/mcp/setup")
    skills = tmp_path / "new" / "skills"
    args = case_args(neo4j, skills, namespace, read_only)
    prefix = tool_prefix(namespace)
    mode = "read-only" if read_only else "read-write"
    with serving(transport, velmaris_bin, args) as server:
        target = [str(velmaris_bin), prefix, mode, *args] if transport == "stdio" else [
            f"http://127.0.0.1:{server.port}/mcp/", prefix, mode]
        done = subprocess.run([str(NODE), str(PEERS / "ts_velmaris_client.mjs"), transport, *target],
                              env=clean_env(), capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    check_scenario(json.loads(done.stdout), skills, prefix, read_only)


def test_schema_without_apoc(no_apoc_neo4j, velmaris_bin, tmp_path):
    async def go():
        params = StdioServerParameters(command=str(velmaris_bin),
                                       args=["--transport", "stdio", *server_args(no_apoc_neo4j, tmp_path / "s")],
                                       env=clean_env())
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return await session.call_tool("get_neo4j_schema", {})
    result = asyncio.run(asyncio.wait_for(go(), 90))
    assert result.isError
    assert result.content[0].text == (
        "Neo4j Client Error: This instance of Neo4j does not have the APOC plugin installed. "
        "Please install and enable the APOC plugin to use the `get_neo4j_schema` tool.")


def test_unknown_transport_fails_after_the_folder_is_made(velmaris_bin, tmp_path):
    skills = tmp_path / "made" / "skills"
    done = subprocess.run([str(velmaris_bin), "--transport", "HTTP", "--skills-folder", str(skills),
                           "--db-url", "bolt://127.0.0.1:1", "--password", "x"],
                          env=clean_env(), capture_output=True, text=True, timeout=30)
    assert done.returncode == 1
    assert done.stdout == ""
    assert "ERROR: Invalid transport: HTTP | Must be either 'stdio', 'sse', or 'http'\n" in done.stderr
    assert skills.is_dir()


def test_out_of_descriptors_the_server_pauses_and_serves_again(velmaris_bin, tmp_path):
    """With its file descriptors used up, accepting fails at once for every waiting connection:
    the server must neither spin nor flood its log, and must serve again once they are free."""
    port = free_port()
    log = tmp_path / "stderr"

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))

    with open(log, "w") as err:
        proc = subprocess.Popen([str(velmaris_bin), "--transport", "http", "--server-host", "127.0.0.1",
                                 "--server-port", str(port), "--db-url", "bolt://127.0.0.1:1", "--password", "x",
                                 "--skills-folder", str(tmp_path / "skills")],
                                env=clean_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                preexec_fn=few_descriptors)
    held = []
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                held.append(socket.create_connection(("127.0.0.1", port), timeout=1))
                break
            except OSError:
                assert proc.poll() is None and time.monotonic() < deadline, log.read_text()
                time.sleep(0.05)
        for _ in range(60):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        time.sleep(1.5)
        for s in held:
            s.close()
        held.clear()
        time.sleep(0.5)
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                           "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                      "clientInfo": {"name": "t", "version": "1"}}}).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{port}/mcp/", data=body, headers={
            "Accept": "application/json, text/event-stream", "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            assert answer.status == 200
    finally:
        for s in held:
            s.close()
        proc.terminate()
        proc.wait(timeout=10)
    failures = [line for line in log.read_text().splitlines() if "accept failed" in line]
    assert 1 <= len(failures) <= 5, f"{len(failures)} lines of accept failures"

