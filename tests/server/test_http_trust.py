"""Who may use the HTTP transports of `velmaris`: the server's own address is trusted, an optional
bearer token guards every request, and no local client can lock the others out by holding
sessions or connections. The official Python SDK clients play the legitimate client; no
database is needed (tool lists only)."""
import asyncio
import json
import os
import resource
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest
from mcp import ClientSession
from mcp.client.sse import sse_client
from mcp.client.streamable_http import create_mcp_http_client, streamable_http_client

from velmaris_testing import clean_env

UNREACHABLE = ["--db-url", "bolt://127.0.0.1:9", "--password", "x"]
TOKEN = "vt-" + "7f3a9c2e" * 4
INIT = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "t", "version": "1"}}}).encode()
MCP_HEADERS = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}


def free_port(host: str = "127.0.0.1") -> int:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Server:
    """velmaris on HTTP or SSE at `host`; its standard error is kept in a file."""

    def __init__(self, binary, tmp_path, transport="http", host="127.0.0.1", args=(), env=None, preexec_fn=None):
        self.host = host
        self.port = free_port(host)
        self.log = tmp_path / f"stderr-{self.port}"
        with open(self.log, "w") as err:
            self.proc = subprocess.Popen([str(binary), "--transport", transport, "--server-host", host,
                                          "--server-port", str(self.port), "--skills-folder", str(tmp_path / "skills"),
                                          *UNREACHABLE, *args],
                                         env=clean_env(VELMARIS_NO_UPDATE_CHECK="1", **(env or {})),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                         preexec_fn=preexec_fn)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        deadline = time.monotonic() + 30
        while True:
            assert self.proc.poll() is None, self.stderr()
            try:
                with socket.socket(family) as s:
                    s.settimeout(1)
                    s.connect((host, self.port))
                return
            except OSError:
                assert time.monotonic() < deadline, "velmaris did not listen"
                time.sleep(0.05)

    @property
    def url(self) -> str:
        name = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{name}:{self.port}/mcp/"

    def stderr(self) -> str:
        return self.log.read_text()

    def stop(self) -> str:
        self.proc.terminate()
        self.proc.wait(timeout=10)
        return self.stderr()


def post(url: str, body: bytes, headers: dict, timeout: float = 10):
    """(status, headers, body) of one POST, error statuses included."""
    request = urllib.request.Request(url, data=body, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


async def tool_names(transport: str, url: str, headers: dict | None = None) -> list:
    if transport == "sse":
        async with sse_client(url, headers=headers) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return [t.name for t in (await session.list_tools()).tools]
    async with create_mcp_http_client(headers=headers) as client:
        async with streamable_http_client(url, http_client=client) as (read, write, _):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return [t.name for t in (await session.list_tools()).tools]


def test_bound_to_ipv6_loopback_its_own_address_is_trusted(velmaris_bin, tmp_path):
    server = Server(velmaris_bin, tmp_path, host="::1")
    try:
        status, _, body = post(server.url, INIT, MCP_HEADERS)
        assert status == 200, body
        assert "sync_skills" in asyncio.run(tool_names("http", server.url))
        # Any other name in Host is still refused.
        status, _, _ = post(server.url, INIT, {**MCP_HEADERS, "Host": "evil.example.com"})
        assert status == 421
    finally:
        err = server.stop()
    assert "not a loopback address" not in err


@pytest.mark.parametrize("transport", ["http", "sse"])
def test_a_server_token_admits_only_requests_that_carry_it(velmaris_bin, tmp_path, transport):
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    server = Server(velmaris_bin, tmp_path, transport=transport, args=["--server-token-file", str(token_file)])
    try:
        for name, headers in [("none", {}), ("wrong", {"Authorization": "Bearer " + TOKEN[:-1] + "x"}),
                              ("basic", {"Authorization": "Basic " + TOKEN})]:
            if transport == "http":
                status, answer_headers, _ = post(server.url, INIT, {**MCP_HEADERS, **headers})
            else:
                request = urllib.request.Request(server.url, headers={"Accept": "text/event-stream", **headers})
                try:
                    urllib.request.urlopen(request, timeout=10).close()
                    status, answer_headers = 200, {}
                except urllib.error.HTTPError as e:
                    status, answer_headers = e.code, dict(e.headers)
            assert status == 401, name
            assert answer_headers.get("WWW-Authenticate") == "Bearer", name
        names = asyncio.run(tool_names(transport, server.url, {"Authorization": "Bearer " + TOKEN}))
        assert "sync_skills" in names
    finally:
        err = server.stop()
    assert TOKEN not in err
    assert "Server token read from" in err


def test_the_token_from_the_environment_and_a_file_others_can_read(velmaris_bin, tmp_path):
    server = Server(velmaris_bin, tmp_path, env={"VELMARIS_SERVER_TOKEN": TOKEN})
    try:
        assert post(server.url, INIT, MCP_HEADERS)[0] == 401
        assert post(server.url, INIT, {**MCP_HEADERS, "Authorization": "Bearer " + TOKEN})[0] == 200
    finally:
        assert TOKEN not in server.stop()

    shared = tmp_path / "shared-token"
    shared.write_text(TOKEN)
    shared.chmod(0o644)
    done = subprocess.run([str(velmaris_bin), "--transport", "http", "--server-port", str(free_port()),
                           "--server-token-file", str(shared), *UNREACHABLE],
                          env=clean_env(VELMARIS_NO_UPDATE_CHECK="1"), capture_output=True, text=True, timeout=30)
    assert done.returncode == 1
    assert (f"The server token file {shared} may be read or written by others (mode 0644); it must be readable "
            f"by its owner only: chmod 600 {shared}") in done.stderr
    assert TOKEN not in done.stderr + done.stdout


def test_a_start_off_loopback_without_a_token_warns(velmaris_bin, tmp_path):
    # 192.0.2.1 (a documentation address) is on no interface here: the bind fails after the warning,
    # so nothing ever listens off loopback.
    def start(*extra, env=None):
        return subprocess.run([str(velmaris_bin), "--transport", "http", "--server-host", "192.0.2.1",
                               "--server-port", str(free_port()), "--skills-folder", str(tmp_path / "skills"),
                               *UNREACHABLE, *extra],
                              env=clean_env(VELMARIS_NO_UPDATE_CHECK="1", **(env or {})), capture_output=True,
                              text=True, timeout=30)

    warning = ("WARNING: Warning: Serving on 192.0.2.1, which is not a loopback address, without a server token: "
               "anyone who can reach it can use every tool. Set VELMARIS_SERVER_TOKEN or --server-token-file.")
    bare = start()
    assert bare.returncode == 1 and warning in bare.stderr, bare.stderr
    guarded = start(env={"VELMARIS_SERVER_TOKEN": TOKEN})
    assert guarded.returncode == 1 and "not a loopback address" not in guarded.stderr, guarded.stderr

    server = Server(velmaris_bin, tmp_path)
    assert "not a loopback address" not in server.stop()


def test_held_connections_lock_nobody_out(velmaris_bin, tmp_path):
    """1,100 connections that send nothing, at a descriptor limit of 1,024: the oldest are shed
    and a real client is served at once."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 1400:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))

    def descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

    server = Server(velmaris_bin, tmp_path, preexec_fn=descriptors)
    held = []
    try:
        for _ in range(1100):
            held.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
        start = time.monotonic()
        status, _, body = post(server.url, INIT, MCP_HEADERS, timeout=15)
        elapsed = time.monotonic() - start
        print(f"answered in {elapsed * 1000:.1f} ms beside 1,100 held connections")
        assert status == 200, body
        assert "sync_skills" in asyncio.run(tool_names("http", server.url))
    finally:
        for s in held:
            s.close()
        server.stop()


def test_abandoned_sessions_make_room_for_a_new_client(velmaris_bin, tmp_path):
    server = Server(velmaris_bin, tmp_path, env={"VELMARIS_TEST_MAX_SESSIONS": "20"})
    try:
        abandoned = []
        for _ in range(25):
            status, headers, _ = post(server.url, INIT, MCP_HEADERS)
            assert status == 200
            abandoned.append(headers["Mcp-Session-Id"])
        assert "sync_skills" in asyncio.run(tool_names("http", server.url))
        ping = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "ping"}).encode()
        assert post(server.url, ping, {**MCP_HEADERS, "Mcp-Session-Id": abandoned[0]})[0] == 404
        assert post(server.url, ping, {**MCP_HEADERS, "Mcp-Session-Id": abandoned[-1]})[0] == 200
    finally:
        server.stop()
