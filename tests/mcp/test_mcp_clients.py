"""The example server on lib/mcp, driven by the official Python and TypeScript SDK clients over
stdio, HTTP+SSE and streamable HTTP, and by the official conformance suite."""
import asyncio
import json
import pathlib
import re
import subprocess
import time

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.sse import sse_client
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamable_http_client
from mcp.shared.exceptions import McpError

HERE = pathlib.Path(__file__).resolve().parent

TRANSPORTS = ["stdio", "sse", "http"]
OFFERED = ["echo", "add", "slow", "divide", "count"]


def text_of(result) -> str:
    assert len(result.content) == 1
    return result.content[0].text


async def python_scenario(session: ClientSession) -> dict:
    seen = {}
    init = await session.initialize()
    seen["version"] = init.protocolVersion
    seen["server"] = init.serverInfo.name
    tools = (await session.list_tools()).tools
    seen["tools"] = {t.name: t for t in tools}
    seen["order"] = [t.name for t in tools]
    echo = await session.call_tool("echo", {"text": "héllo ✓\nline"})
    seen["echo"] = (text_of(echo), echo.isError)
    seen["add"] = text_of(await session.call_tool("add", {"a": 40}))
    started = time.monotonic()
    finished = {}

    async def timed(name, args, key):
        result = await session.call_tool(name, args)
        finished[key] = time.monotonic() - started
        return text_of(result)

    slow, fast = await asyncio.gather(timed("slow", {"ms": 400}, "slow"), timed("echo", {"text": "x"}, "fast"))
    seen["slow"] = slow
    seen["fast_before_slow"] = finished["fast"] < finished["slow"]
    zero = await session.call_tool("divide", {"a": 1, "b": 0})
    seen["zero"] = (text_of(zero), zero.isError)
    throws = await session.call_tool("divide", {"a": 1, "b": -2})
    seen["throws"] = (text_of(throws), throws.isError)
    for key, name in [("unknown", "nope"), ("hidden", "hidden")]:
        with pytest.raises(McpError) as caught:
            await session.call_tool(name, {})
        seen[key] = (caught.value.error.code, caught.value.error.message)
    reports = []

    async def on_progress(progress, total, message):
        reports.append((progress, total, message))

    counted = await session.call_tool("count", {"n": 5}, progress_callback=on_progress)
    seen["count"] = (text_of(counted), reports)
    await session.send_ping()
    await session.set_logging_level("error")
    return seen


async def run_python(transport: str, example_server, port=None) -> dict:
    if transport == "stdio":
        params = StdioServerParameters(command=str(example_server), args=["stdio"])
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                return await python_scenario(session)
    if transport == "sse":
        async with sse_client(f"http://127.0.0.1:{port}/sse") as (read, write):
            async with ClientSession(read, write) as session:
                return await python_scenario(session)
    async with streamable_http_client(f"http://127.0.0.1:{port}/mcp/") as (read, write, _):
        async with ClientSession(read, write) as session:
            return await python_scenario(session)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_python_client(transport, example_server, request):
    port = None
    if transport != "stdio":
        port = request.getfixturevalue("sse_server" if transport == "sse" else "http_server").port
    seen = asyncio.run(asyncio.wait_for(run_python(transport, example_server, port), 60))
    assert seen["server"] == "example-server"
    assert seen["version"] == "2025-11-25"
    assert seen["order"] == OFFERED
    add = seen["tools"]["add"]
    assert add.inputSchema == {
        "type": "object",
        "properties": {"a": {"type": "integer", "description": "First addend"},
                       "b": {"type": "integer", "description": "Second addend", "default": 0}},
        "required": ["a"]}
    assert add.annotations is None
    assert seen["tools"]["echo"].annotations.title == "Echo"
    assert seen["tools"]["echo"].annotations.readOnlyHint is True
    assert seen["tools"]["divide"].description == ("Divides two integers; dividing by zero is a tool error,\n"
                                                  "a negative divisor throws.")
    assert seen["echo"] == ("héllo ✓\nline", False)
    assert seen["add"] == "40"
    assert seen["slow"] == "waited 400 ms"
    assert seen["fast_before_slow"], "a call during a slow tool had to wait for it"
    assert seen["zero"] == ("division by zero", True)
    assert seen["throws"] == ("Error executing tool divide: negative divisor -2", True)
    assert seen["unknown"] == (-32602, "Unknown tool: nope")
    assert seen["hidden"] == (-32602, "Unknown tool: hidden")
    # Progress notifications reach the SDK's callback, in order, before the answer.
    assert seen["count"] == ("counted to 5", [(k, 5, f"step {k}") for k in range(1, 6)])


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_typescript_client(transport, example_server, node, request):
    if transport == "stdio":
        target = str(example_server)
    elif transport == "sse":
        target = f"http://127.0.0.1:{request.getfixturevalue('sse_server').port}/sse"
    else:
        target = f"http://127.0.0.1:{request.getfixturevalue('http_server').port}/mcp/"
    done = subprocess.run([str(node), str(HERE / "ts_client.mjs"), transport, target], cwd=HERE,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["server"] == {"name": "example-server", "version": "1.0.0"}
    assert [t["name"] for t in seen["tools"]] == OFFERED
    assert seen["echo"] == {"content": [{"type": "text", "text": "héllo ✓"}], "isError": False}
    assert seen["add"]["content"][0]["text"] == "2"
    assert [r["content"][0]["text"] for r in seen["slow"]] == ["waited 300 ms", "fast"]
    assert seen["divideByZero"] == {"content": [{"type": "text", "text": "division by zero"}], "isError": True}
    assert seen["divideThrows"]["isError"] is True
    assert seen["divideThrows"]["content"][0]["text"] == "Error executing tool divide: negative divisor -2"
    assert seen["unknown"]["code"] == -32602 and "Unknown tool: nope" in seen["unknown"]["message"]
    assert seen["hidden"]["code"] == -32602 and "Unknown tool: hidden" in seen["hidden"]["message"]
    # The TypeScript client negotiates 2025-11-25, where refused arguments are a tool error.
    assert seen["badArgs"]["result"]["isError"] is True
    assert "a: expected integer" in seen["badArgs"]["result"]["content"][0]["text"]


MUST_PASS = ["server-initialize", "ping", "logging-set-level", "tools-list", "dns-rebinding-protection",
             "server-sse-multiple-streams"]


def test_conformance_suite(http_server, node, tmp_path):
    done = subprocess.run(
        [str(node), str(HERE / "node_modules" / ".bin" / "conformance"), "server",
         "--url", f"http://127.0.0.1:{http_server.port}/mcp/",
         "--expected-failures", str(HERE / "conformance-expected-failures.yaml"), "-o", str(tmp_path)],
        cwd=HERE, capture_output=True, text=True, timeout=600)
    output = done.stdout + done.stderr
    assert done.returncode == 0, output[-4000:]
    passed = set(re.findall(r"✓ (\S+): \d+ passed, 0 failed", output))
    assert set(MUST_PASS) <= passed, output[-4000:]
