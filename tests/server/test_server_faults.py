"""`velmaris` as an MCP server under faults, over streamable HTTP and stdio: the database going
away and coming back, slow and abandoned clients, bodies at the size limit, a query whose
answer is 100 MB, and malformed JSON-RPC of every kind.

The server's HTTP deadlines are set for these tests through its test-only environment
variables VELMARIS_TEST_IO_TIMEOUT_MS and VELMARIS_TEST_SESSION_IDLE_MS (src/server/server.cc).
Memory figures come from /proc/<pid>/status (VmRSS now, VmHWM the peak)."""
import http.client
import json
import pathlib
import re
import secrets
import socket
import subprocess
import threading
import time

import pytest

from test_server import HttpServer, free_port, server_args
from velmaris_testing import REPO, clean_env

# lib/mcp: HttpOptions::max_body_bytes (the body after any chunked coding; headers apart) and
# the stdio transport's longest line (without its newline).
LIMIT = 4 * 1024 * 1024
MCP_HEADERS = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}
UNREACHABLE = {"uri": "bolt://127.0.0.1:1", "password": "unused-password"}


def status_kb(pid: int, field: str) -> int:
    text = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"^{field}:\s+(\d+) kB", text, re.M).group(1))


def post(port: int, body: bytes, session: str | None = None, timeout: float = 60, chunked: bool = False):
    """One POST to the MCP endpoint: (status, lower-cased headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = dict(MCP_HEADERS)
        if session:
            headers["Mcp-Session-Id"] = session
        if chunked:
            conn.request("POST", "/mcp/", body=iter([body]), headers=headers, encode_chunked=True)
        else:
            conn.request("POST", "/mcp/", body=body, headers=headers)
        response = conn.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        conn.close()


def message_of(headers: dict, body: bytes):
    """The JSON-RPC message of an answer sent as JSON or as an event stream; None for none."""
    if headers.get("content-type", "").startswith("text/event-stream"):
        data = [line[6:] for line in body.decode().split("\n") if line.startswith("data: ") and line[6:]]
        assert len(data) == 1, body[:500]
        return json.loads(data[0])
    return json.loads(body) if body else None


def rpc(method: str, params: dict | None = None, id_=1) -> dict:
    message = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        message["params"] = params
    return message


def init_message(version: str) -> dict:
    return rpc("initialize", {"protocolVersion": version, "capabilities": {},
                              "clientInfo": {"name": "faults", "version": "1"}}, 0)


def initialize(port: int, version: str = "2025-06-18") -> str:
    status, headers, body = post(port, json.dumps(init_message(version)).encode())
    assert status == 200, body
    return headers["mcp-session-id"]


def read_call(query: str, params: dict | None = None, id_=1) -> dict:
    return rpc("tools/call", {"name": "read_neo4j_cypher", "arguments": {"query": query, "params": params or {}}},
               id_)


def call_over_http(port: int, session: str, query: str, timeout: float = 90) -> tuple:
    status, headers, body = post(port, json.dumps(read_call(query)).encode(), session, timeout)
    assert status == 200, body[:300]
    result = message_of(headers, body)["result"]
    return result["content"][0]["text"], result["isError"]


def answered_meanwhile(threads: list, port: int, session: str, message: dict, expected) -> list:
    """Runs `threads` and, until they end, sends `message` again and again, each answer checked
    by `expected`; the seconds each took."""
    for t in threads:
        t.start()
    seconds = []
    while any(t.is_alive() for t in threads):
        start = time.monotonic()
        status, headers, body = post(port, json.dumps(message).encode(), session)
        assert status == 200 and expected(message_of(headers, body)), body[:300]
        seconds.append(time.monotonic() - start)
        time.sleep(0.05)
    for t in threads:
        t.join()
    return seconds


def pong(answer: dict) -> bool:
    return answer.get("result") == {}


class StdioServer:
    """velmaris on stdio, spoken to one JSON line at a time."""

    def __init__(self, binary, args: list, version: str | None = "2025-06-18"):
        self.proc = subprocess.Popen([str(binary), "--transport", "stdio", *args], env=clean_env(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if version:
            assert "result" in self.exchange(json.dumps(init_message(version)).encode())
            self.send(b'{"jsonrpc":"2.0","method":"notifications/initialized"}')

    def send(self, line: bytes) -> None:
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()

    def exchange(self, line: bytes) -> dict:
        self.send(line)
        return json.loads(self.proc.stdout.readline())

    def call(self, query: str) -> tuple:
        result = self.exchange(json.dumps(read_call(query)).encode())["result"]
        return result["content"][0]["text"], result["isError"]

    def stop(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class Fixture:
    """A Neo4j fixture of the test's own on a fixed port, so it can be stopped and started again."""

    def __init__(self, port: int, password: str):
        self.port, self.password, self.proc = port, password, None

    def start(self) -> None:
        self.proc = subprocess.Popen([str(REPO / "tests" / "neo4j" / "run"), "--port", str(self.port),
                                      "--password", self.password], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith(f"READY bolt://127.0.0.1:{self.port}"), f"the fixture did not start: {line!r}"

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="module")
def http_server(velmaris_bin, neo4j, tmp_path_factory):
    """One server against the seeded fixture for the cases that leave it as it was."""
    server = HttpServer(velmaris_bin, "http", server_args(neo4j, tmp_path_factory.mktemp("skills")))
    yield server
    server.stop()


def test_database_stopped_and_started_again_while_serving(velmaris_bin, tmp_path):
    """Calls fail with the connection's error while the database is down, the server answers
    other requests meanwhile, and calls work again once it is back on the same port."""
    db = Fixture(free_port(), "test-" + secrets.token_hex(8))
    db.start()
    args = server_args({"uri": f"bolt://127.0.0.1:{db.port}", "password": db.password}, tmp_path / "skills")
    server = HttpServer(velmaris_bin, "http", args)
    stdio = StdioServer(velmaris_bin, args)
    try:
        session = initialize(server.port)
        assert call_over_http(server.port, session, "RETURN 1 AS one") == ('[{"one": 1}]', False)
        assert stdio.call("RETURN 1 AS one") == ('[{"one": 1}]', False)

        db.stop()
        down = {}

        def over(name, call):
            start = time.monotonic()
            down[name] = call("RETURN 1 AS one"), time.monotonic() - start

        callers = [threading.Thread(target=over, args=("http", lambda q: call_over_http(server.port, session, q))),
                   threading.Thread(target=over, args=("stdio", stdio.call))]
        # While those calls wait for the database, the server answers at once.
        pings = answered_meanwhile(callers, server.port, session, rpc("ping"), pong)
        print(f"database down: calls failed after {down['http'][1]:.1f} s (http), {down['stdio'][1]:.1f} s (stdio);"
              f" {len(pings)} pings meanwhile, slowest {max(pings) * 1000:.0f} ms; {down['http'][0][0]!r}")
        assert max(pings) < 1.0
        for name, ((text, is_error), elapsed) in down.items():
            assert is_error, (name, text)
            assert text.startswith("Error: ") and text.endswith("\nRETURN 1 AS one\n{}"), (name, text)
            assert f"127.0.0.1:{db.port}" in text and "refused" in text.lower(), (name, text)
            # A bolt:// server that refuses the connection is answered at once, not retried.
            assert elapsed < 5, (name, elapsed)

        db.start()
        assert call_over_http(server.port, session, "RETURN 1 AS one") == ('[{"one": 1}]', False)
        assert stdio.call("RETURN 1 AS one") == ('[{"one": 1}]', False)
    finally:
        stdio.stop()
        server.stop()
        db.stop()


def dribble(port: int, head: bytes, rest: bytes, cut: dict, name: str) -> None:
    """Sends `head` at once and `rest` one byte a second; records when the server cut it off."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
        s.sendall(head)
        for i in range(len(rest)):
            try:
                s.sendall(rest[i:i + 1])
                if s.recv(1) == b"":
                    break
            except socket.timeout:
                continue
            except OSError:
                break
    cut[name] = time.monotonic() - start


def test_slow_clients_hold_up_nobody_and_are_cut_off_at_the_deadline(velmaris_bin, neo4j, tmp_path):
    deadline_s = 3
    server = HttpServer(velmaris_bin, "http", server_args(neo4j, tmp_path / "skills"),
                        env={"VELMARIS_TEST_IO_TIMEOUT_MS": str(deadline_s * 1000)})
    try:
        body = json.dumps(rpc("ping")).encode()
        head = (f"POST /mcp/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"Accept: application/json, text/event-stream\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        cut = {}
        slow = [threading.Thread(target=dribble, args=(server.port, head, body, cut, "body")),
                threading.Thread(target=dribble, args=(server.port, head[:10], head[10:] + body, cut, "headers"))]
        session = initialize(server.port)
        latencies = sorted(answered_meanwhile(
            slow, server.port, session, read_call("RETURN 1 AS one"),
            lambda answer: answer["result"]["content"][0]["text"] == '[{"one": 1}]'))
        print(f"slow clients cut after {cut['body']:.2f} s (body), {cut['headers']:.2f} s (headers); "
              f"{len(latencies)} tool calls meanwhile, median {latencies[len(latencies) // 2] * 1000:.1f} ms, "
              f"slowest {latencies[-1] * 1000:.1f} ms")
        assert latencies[-1] < 1.0
        for name, elapsed in cut.items():
            assert deadline_s - 0.5 < elapsed < deadline_s + 2.5, (name, elapsed)
    finally:
        server.stop()


def test_abandoned_sessions_stay_bounded_and_expire(velmaris_bin, tmp_path):
    idle_s = 4
    server = HttpServer(velmaris_bin, "http", server_args(UNREACHABLE, tmp_path / "skills"),
                        env={"VELMARIS_TEST_SESSION_IDLE_MS": str(idle_s * 1000)})
    pid = server.proc.pid
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    body = json.dumps(init_message("2025-06-18")).encode()

    def open_sessions(n: int) -> list:
        ids = []
        for _ in range(n):
            conn.request("POST", "/mcp/", body=body, headers=MCP_HEADERS)
            response = conn.getresponse()
            response.read()
            assert response.status == 200
            ids.append(response.getheader("Mcp-Session-Id"))
        return ids

    def ping(session: str) -> int:
        conn.request("POST", "/mcp/", body=json.dumps(rpc("ping")).encode(),
                     headers={**MCP_HEADERS, "Mcp-Session-Id": session})
        response = conn.getresponse()
        response.read()
        return response.status

    try:
        kept = open_sessions(20)[0]
        before = status_kb(pid, "VmRSS")
        start = time.monotonic()
        first = open_sessions(1000)
        opened_s = time.monotonic() - start
        after = status_kb(pid, "VmRSS")
        assert len(set(first)) == 1000
        assert ping(first[0]) == 200 and ping(first[-1]) == 200
        # Only idleness ends a session: one in use outlives the others.
        ends = time.monotonic() + idle_s * 1.5 + 2
        while time.monotonic() < ends:
            assert ping(kept) == 200
            time.sleep(0.5)
        assert [ping(first[0]), ping(first[500]), ping(first[-1])] == [404, 404, 404]
        second = open_sessions(1000)
        again = status_kb(pid, "VmRSS")
        print(f"1,000 sessions opened in {opened_s:.2f} s ({opened_s:.3f} ms each on average); VmRSS "
              f"{before} kB before, {after} kB with them open, {again} kB after they expired and 1,000 more opened")
        assert after - before < 16 * 1024
        assert again - after < 4 * 1024
        assert ping(second[-1]) == 200
    finally:
        conn.close()
        server.stop()


def sized_call(size: int) -> tuple[bytes, int]:
    """A read call of exactly `size` bytes whose string argument fills it, and that string's length."""
    text = lambda n: json.dumps(read_call("RETURN size($s) AS n", {"s": "x" * n}), separators=(",", ":")).encode()
    n = size - len(text(0))
    body = text(n)
    assert len(body) == size
    return body, n


@pytest.mark.parametrize("size,chunked,status", [
    (LIMIT - 1, False, 200),
    (LIMIT, False, 200),
    (LIMIT + 1, False, 413),
    (LIMIT, True, 200),
    (LIMIT + 1, True, 413),
], ids=["limit-1", "limit", "limit+1", "chunked-limit", "chunked-limit+1"])
def test_body_at_the_size_limit_over_http(http_server, size, chunked, status):
    session = initialize(http_server.port)
    body, n = sized_call(size)
    got, headers, answer = post(http_server.port, body, session, chunked=chunked)
    assert got == status, answer[:300]
    if status == 200:
        assert message_of(headers, answer)["result"] == {
            "content": [{"type": "text", "text": f'[{{"n": {n}}}]'}], "isError": False}
    # The connection's fate aside, the server serves on.
    assert post(http_server.port, json.dumps(rpc("ping")).encode(), session)[0] == 200


def test_line_at_the_size_limit_over_stdio(velmaris_bin, neo4j, tmp_path):
    """The bound holds however the pipe splits the line, and a "\r\n" ending is no part of it."""
    stdio = StdioServer(velmaris_bin, server_args(neo4j, tmp_path / "skills"))
    try:
        for ending in (b"", b"\r"):
            body, n = sized_call(LIMIT)
            assert stdio.exchange(body + ending)["result"]["content"][0]["text"] == f'[{{"n": {n}}}]'
        over = stdio.exchange(sized_call(LIMIT + 1)[0])
        assert over["id"] is None and over["error"]["code"] == -32700, over
        assert stdio.exchange(json.dumps(rpc("ping", id_=2)).encode()) == {"jsonrpc": "2.0", "id": 2, "result": {}}
    finally:
        stdio.stop()


@pytest.mark.parametrize("query", [
    "RETURN apoc.text.repeat('x', 100000000) AS s",
    "UNWIND range(1, 100) AS i RETURN apoc.text.repeat('x', 1000000) AS s",
], ids=["one-string-of-100MB", "100-strings-of-1MB"])
def test_a_100_mb_answer_is_refused_with_memory_bounded(velmaris_bin, neo4j, tmp_path, query):
    """Under a token cap, too: the answer is given up while it arrives, not held, copied and
    tokenised whole; the server answers others meanwhile and serves on."""
    server = HttpServer(velmaris_bin, "http", server_args(neo4j, tmp_path / "skills", "--token-limit", "1000"))
    try:
        session = initialize(server.port)
        before = status_kb(server.proc.pid, "VmHWM")
        outcome = {}

        def big():
            start = time.monotonic()
            outcome["result"] = call_over_http(server.port, session, query, timeout=120)
            outcome["seconds"] = time.monotonic() - start

        pings = answered_meanwhile([threading.Thread(target=big)], server.port, session, rpc("ping"), pong)
        peak = status_kb(server.proc.pid, "VmHWM")
        text, is_error = outcome["result"]
        print(f"{query}: refused after {outcome['seconds']:.1f} s; VmHWM {before} kB before, {peak} kB after; "
              f"{len(pings)} pings meanwhile, slowest {max(pings) * 1000:.0f} ms")
        assert is_error, text[:200]
        assert re.fullmatch(r"Error: the answer from 127\.0\.0\.1:\d+ exceeds the bound of 16777216 bytes\n"
                            + re.escape(query) + r"\n\{\}", text), text[:300]
        assert peak - before < 128 * 1024
        assert max(pings) < 1.0
        assert call_over_http(server.port, session, "RETURN 1 AS one") == ('[{"one": 1}]', False)
    finally:
        server.stop()


def test_an_answer_under_the_bound_is_cut_to_the_token_cap(velmaris_bin, neo4j, tmp_path):
    server = HttpServer(velmaris_bin, "http", server_args(neo4j, tmp_path / "skills", "--token-limit", "1000"))
    try:
        session = initialize(server.port)
        before = status_kb(server.proc.pid, "VmHWM")
        start = time.monotonic()
        text, is_error = call_over_http(server.port, session, "RETURN apoc.text.repeat('ab ', 4000000) AS s")
        seconds = time.monotonic() - start
        peak = status_kb(server.proc.pid, "VmHWM")
        print(f"12 MB answer cut to 1,000 tokens ({len(text)} characters) in {seconds:.1f} s; "
              f"VmHWM {before} kB before, {peak} kB after")
        assert not is_error, text[:200]
        assert text.startswith('[{"s": "ab ab ab') and len(text) < 4000
        assert peak - before < 512 * 1024
    finally:
        server.stop()


REQUEST_ANSWERED = 200  # a request the server read and answered, with an error or not
REFUSED = 400           # no request the server could accept
MALFORMED = [
    # name, negotiated version, message, error code (None: a result), HTTP status
    ("not JSON", "2025-06-18", b'{"jsonrpc": "2.0", "id": 1', -32700, REFUSED),
    ("not UTF-8", "2025-06-18", b'"\xff"', -32700, REFUSED),
    ("not an object", "2025-06-18", b'"ping"', -32600, REFUSED),
    ("jsonrpc missing", "2025-06-18", b'{"id": 1, "method": "ping"}', -32600, REFUSED),
    ("jsonrpc a number", "2025-06-18", b'{"jsonrpc": 2.0, "id": 1, "method": "ping"}', -32600, REFUSED),
    ("jsonrpc 1.0", "2025-06-18", b'{"jsonrpc": "1.0", "id": 1, "method": "ping"}', -32600, REFUSED),
    ("id an object", "2025-06-18", b'{"jsonrpc": "2.0", "id": {}, "method": "ping"}', -32600, REFUSED),
    ("id a boolean", "2025-06-18", b'{"jsonrpc": "2.0", "id": true, "method": "ping"}', -32600, REFUSED),
    ("method a list", "2025-06-18", b'{"jsonrpc": "2.0", "id": 1, "method": ["ping"]}', -32600, REFUSED),
    ("neither method nor result", "2025-06-18", b'{"jsonrpc": "2.0", "id": 1}', -32600, REFUSED),
    ("batch under 2025-06-18", "2025-06-18", b'[{"jsonrpc": "2.0", "id": 1, "method": "ping"}]', -32600, REFUSED),
    ("empty batch", "2025-03-26", b"[]", -32600, REFUSED),
    ("unknown method", "2025-06-18", b'{"jsonrpc": "2.0", "id": 1, "method": "prompts/list"}', -32601,
     REQUEST_ANSWERED),
    ("notification with an id", "2025-06-18",
     b'{"jsonrpc": "2.0", "id": 1, "method": "notifications/initialized"}', -32601, REQUEST_ANSWERED),
    ("params a list", "2025-06-18", b'{"jsonrpc": "2.0", "id": 1, "method": "ping", "params": [1]}', -32602,
     REQUEST_ANSWERED),
    ("tools/call params a string", "2025-06-18",
     b'{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": "read_neo4j_cypher"}', -32602,
     REQUEST_ANSWERED),
    ("argument of the wrong type", "2025-06-18",
     b'{"jsonrpc": "2.0", "id": 1, "method": "tools/call", '
     b'"params": {"name": "read_neo4j_cypher", "arguments": {"query": 5}}}', -32602, REQUEST_ANSWERED),
    ("argument of the wrong type under 2025-11-25: a tool error", "2025-11-25",
     b'{"jsonrpc": "2.0", "id": 1, "method": "tools/call", '
     b'"params": {"name": "read_neo4j_cypher", "arguments": {"query": 5}}}', None, REQUEST_ANSWERED),
]


def check_answer(name: str, message: bytes, answer: dict, code: int | None) -> None:
    assert answer["jsonrpc"] == "2.0", (name, answer)
    if code is None:
        assert answer["result"]["isError"] is True, (name, answer)
    else:
        assert answer["error"]["code"] == code, (name, answer)
    # The answer names the request whenever it has a valid id, and only then.
    try:
        sent = json.loads(message)
    except ValueError:
        sent = None
    sent_id = sent.get("id") if isinstance(sent, dict) else None
    valid = isinstance(sent_id, (int, str)) and not isinstance(sent_id, bool)
    assert answer["id"] == (sent_id if valid else None), (name, answer)


@pytest.mark.parametrize("name,version,message,code,status", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_malformed_json_rpc_over_http(http_server, name, version, message, code, status):
    session = initialize(http_server.port, version)
    got, headers, body = post(http_server.port, message, session)
    assert got == status, (name, body[:300])
    check_answer(name, message, message_of(headers, body), code)


def test_malformed_json_rpc_over_stdio(velmaris_bin, neo4j, tmp_path):
    """Every case of the table on one server per version, each answered before the ping after it."""
    args = server_args(neo4j, tmp_path / "skills")
    for version in sorted({c[1] for c in MALFORMED}):
        stdio = StdioServer(velmaris_bin, args, version)
        try:
            for name, _, message, code, _ in (c for c in MALFORMED if c[1] == version):
                check_answer(name, message, stdio.exchange(message), code)
                assert stdio.exchange(b'{"jsonrpc": "2.0", "id": "next", "method": "ping"}')["id"] == "next", name
        finally:
            stdio.stop()


def test_requests_before_initialize(http_server, velmaris_bin, neo4j, tmp_path):
    """Over HTTP no session exists before initialize (400); on stdio an unknown method is
    answered at once, so a client probing for a newer protocol falls back without waiting."""
    unknown = b'{"jsonrpc": "2.0", "id": 1, "method": "server/discover"}'
    got, headers, body = post(http_server.port, unknown)
    assert got == 400 and message_of(headers, body)["error"]["code"] == -32600, body
    assert "mcp-session-id" not in headers
    stdio = StdioServer(velmaris_bin, server_args(neo4j, tmp_path / "skills"), None)
    try:
        assert stdio.exchange(unknown)["error"]["code"] == -32601
        assert "result" in stdio.exchange(json.dumps(init_message("2025-06-18")).encode())
    finally:
        stdio.stop()
