"""Claude Code itself runs `velmaris hook sync` on every prompt and serves the synced skills.

The host (tests/host/setup installs the pinned version) runs in print mode with several prompts in
one session, against a loopback stand-in for the model API that records every request and answers
with fixed messages, or with calls of the host's `Skill` tool. The pinned host picks up skill folders
that appear or vanish during a session when it is sent `/reload-skills` (it does not watch the folder
in print mode), so the session reloads after each topic's first prompt. Needs the seeded Neo4j fixture
(VELMARIS_TEST_NEO4J_URI, VELMARIS_TEST_NEO4J_PASSWORD)."""
import json
import os
import pathlib
import queue
import subprocess
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import neo4j as neo4j_driver
import pytest

from velmaris_testing import CLEAN_SKILL, MALICIOUS_SKILL, ReleaseSite, clean_env, neo4j_env

CLAUDE = pathlib.Path(__file__).resolve().parent / "node_modules" / ".bin" / "claude"
FINAL_TEXT = "Stand-in reply."
INDEX = ".velmaris-index.json"
# Demo-library skills the host may hand to the model (no disable-model-invocation).
RUST, SECRETS = "rust-ownership-borrowing", "secrets-handling"
RUST_PROMPTS = ("How do I fix a borrow checker error in rust", "Explain rust ownership and borrowing to me")
SECRETS_PROMPTS = ("Where should secrets and credentials live instead of source control",
                   "Where should secrets and credentials live, not in source control")
RELOAD = "/reload-skills"


class ModelApi:
    """A loopback stand-in for the Anthropic Messages API. Records every request; answers
    POST /v1/messages (streaming or not) with FINAL_TEXT, except that a turn whose prompt is a key
    of `skill_calls` is answered by one tool call per listed item, each after the previous call's
    tool result, and then FINAL_TEXT: a name is a `Skill` call of that skill, a (tool, input) pair
    a call of that tool."""

    def __init__(self, skill_calls):
        self.skill_calls = skill_calls
        self.requests = []
        self.lock = threading.Lock()
        api = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                api.answer(self, b"")

            def do_POST(self):
                api.answer(self, self.rfile.read(int(self.headers.get("Content-Length") or 0)))

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def messages_requests(self):
        with self.lock:
            return [r["body"] for r in self.requests
                    if r["path"].split("?")[0] == "/v1/messages" and isinstance(r["body"], dict)]

    def answer(self, handler, raw):
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        with self.lock:
            self.requests.append({"method": handler.command, "path": handler.path, "body": body})
            n = len(self.requests)
        path = handler.path.split("?")[0]
        if path == "/v1/messages/count_tokens":
            return self.send_json(handler, 200, {"input_tokens": 10})
        if path != "/v1/messages" or not isinstance(body, dict):
            return self.send_json(handler, 404, {"type": "error",
                                                 "error": {"type": "not_found_error", "message": path}})
        block = self.next_block(body, n)
        message = {"id": f"msg_{n:04d}", "type": "message", "role": "assistant",
                   "model": body.get("model", "stand-in"), "content": [block],
                   "stop_reason": "tool_use" if block["type"] == "tool_use" else "end_turn",
                   "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 5}}
        if body.get("stream"):
            self.send_stream(handler, message)
        else:
            self.send_json(handler, 200, message)

    def next_block(self, body, n):
        """The turn's prompt is the last user text that is a key of skill_calls; the calls made
        so far in the turn are the tool results after it."""
        prompt, results = None, 0
        for m in body.get("messages", []):
            if m.get("role") != "user":
                continue
            content = m["content"] if isinstance(m["content"], list) else [{"type": "text", "text": m["content"]}]
            for b in content:
                if b.get("type") == "text" and b.get("text", "").strip() in self.skill_calls:
                    prompt, results = b["text"].strip(), 0
                elif b.get("type") == "tool_result":
                    results += 1
        has_skill_tool = any(t.get("name") == "Skill" for t in body.get("tools", []))
        calls = self.skill_calls.get(prompt, []) if has_skill_tool else []
        if results < len(calls):
            call = calls[results]
            tool, args = ("Skill", {"skill": call}) if isinstance(call, str) else call
            return {"type": "tool_use", "id": f"toolu_{n:04d}", "name": tool, "input": args}
        return {"type": "text", "text": FINAL_TEXT}

    @staticmethod
    def send_json(handler, status, obj):
        data = json.dumps(obj).encode()
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    @staticmethod
    def send_stream(handler, message):
        start = {**message, "content": [], "stop_reason": None, "usage": {"input_tokens": 10, "output_tokens": 1}}
        events = [("message_start", {"type": "message_start", "message": start})]
        for i, b in enumerate(message["content"]):
            if b["type"] == "text":
                first, delta = {"type": "text", "text": ""}, {"type": "text_delta", "text": b["text"]}
            else:
                first = {**b, "input": {}}
                delta = {"type": "input_json_delta", "partial_json": json.dumps(b["input"])}
            events += [("content_block_start", {"type": "content_block_start", "index": i, "content_block": first}),
                       ("content_block_delta", {"type": "content_block_delta", "index": i, "delta": delta}),
                       ("content_block_stop", {"type": "content_block_stop", "index": i})]
        events += [("message_delta", {"type": "message_delta",
                                      "delta": {"stop_reason": message["stop_reason"], "stop_sequence": None},
                                      "usage": {"output_tokens": 5}}),
                   ("message_stop", {"type": "message_stop"})]
        data = b"".join(f"event: {e}\ndata: {json.dumps(d)}\n\n".encode() for e, d in events)
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)


class Host:
    """Claude Code in print mode, one session, prompts given one at a time on standard input."""

    def __init__(self, claude, env, cwd, allowed_tools="Skill"):
        self.proc = subprocess.Popen(
            [str(claude), "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
             "--allowedTools", allowed_tools],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd)
        self.events = queue.Queue()
        self.log = []  # every event read so far
        self.stderr = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.events.put), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr.append), daemon=True).start()

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line)
        put(None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)

    def turn(self, prompt, timeout=45):
        """Sends one prompt and returns the turn's `result` event."""
        message = {"type": "user", "message": {"role": "user", "content": prompt}}
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                pytest.fail(f"no result for {prompt!r} within {timeout} s; stderr: {self.tail()}")
            if line is None:
                pytest.fail(f"Claude Code ended during {prompt!r} (status {self.proc.wait(timeout=10)}); "
                            f"stderr: {self.tail()}")
            event = json.loads(line)
            self.log.append(event)
            if event.get("type") == "result":
                return event

    def finish(self, timeout=30):
        """Closes standard input; the host ends the session with status 0."""
        self.proc.stdin.close()
        assert self.proc.wait(timeout=timeout) == 0, self.tail()

    def tail(self):
        return b"".join(self.stderr[-40:]).decode(errors="replace")



@pytest.fixture(scope="module")
def claude():
    if not os.access(CLAUDE, os.X_OK):
        pytest.fail(f"Claude Code not installed at {CLAUDE}; run tests/host/setup")
    return CLAUDE


def host_env(neo4j, home, api_url):
    """The hook's connection settings, a private HOME, the stand-in as the only model API, and
    every switch that keeps the host off the network."""
    env = {k: v for k, v in clean_env(**neo4j_env(neo4j)).items()
           if not k.startswith(("ANTHROPIC_", "CLAUDE", "AWS_", "GOOGLE_", "VERTEX_"))
           and k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), XDG_CACHE_HOME=str(home / ".cache"),
               XDG_DATA_HOME=str(home / ".local" / "share"), XDG_STATE_HOME=str(home / ".local" / "state"),
               ANTHROPIC_BASE_URL=api_url, ANTHROPIC_API_KEY="sk-ant-stand-in-key",
               NO_PROXY="127.0.0.1,localhost", DISABLE_TELEMETRY="1", DISABLE_ERROR_REPORTING="1",
               DISABLE_AUTOUPDATER="1", DISABLE_BUG_COMMAND="1", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="1")
    return env


def texts(value):
    """Every text inside a request or tool result, as one string."""
    if isinstance(value, str):
        return value
    if isinstance(value, list):
        return "\n".join(texts(v) for v in value)
    if isinstance(value, dict):
        return "\n".join(texts(v) for k, v in value.items() if k in ("text", "content", "messages", "system"))
    return ""


def description(skill_md):
    """The description of a SKILL.md's front matter (written as a JSON-style quoted text)."""
    line = next(l for l in skill_md.splitlines() if l.startswith("description: "))
    return json.loads(line[len("description: "):])


def body(skill_md):
    """A SKILL.md's text after its front matter."""
    return skill_md.split("\n---\n", 1)[1].strip()


def skill_answer(request, name):
    """What the host sent back for the (last) Skill call of `name` in a request: the tool result's
    text, and whether the skill's body followed it in the same user message."""
    ids = [b["id"] for m in request["messages"] if m["role"] == "assistant" and isinstance(m["content"], list)
           for b in m["content"] if b.get("type") == "tool_use" and b.get("input") == {"skill": name}]
    assert ids, f"no Skill call of {name}"
    for m in request["messages"]:
        if m["role"] == "user" and isinstance(m["content"], list):
            for k, b in enumerate(m["content"]):
                if b.get("type") == "tool_result" and b["tool_use_id"] == ids[-1]:
                    rest = texts(m["content"][k + 1:])
                    return texts(b.get("content", "")), rest.startswith("Base directory for this skill: ")
    raise AssertionError(f"no tool result for the Skill call of {name}")


def test_host_runs_the_hook_and_serves_the_synced_skills(velmaris_bin, neo4j, claude, tmp_path):
    project, home = tmp_path / "project", tmp_path / "home"
    (project / ".claude").mkdir(parents=True)
    home.mkdir()
    hook = f"{json.dumps(str(velmaris_bin.resolve()))} hook sync --strategy fulltext --limit 3"
    settings = {"hooks": {"UserPromptSubmit": [{"matcher": "", "hooks": [{"type": "command", "command": hook}]}]}}
    (project / ".claude" / "settings.json").write_text(json.dumps(settings, indent=2))
    skills = project / ".claude" / "skills"

    def on_disk():
        return sorted(p.name for p in skills.iterdir() if (p / "SKILL.md").is_file()) if skills.exists() else []

    # The host picks up skill folders written or removed during a session on /reload-skills.
    api = ModelApi({RUST_PROMPTS[1]: [RUST], SECRETS_PROMPTS[1]: [RUST, SECRETS]})
    turns = {}
    try:
        with Host(claude, host_env(neo4j, home, api.url), project) as host:
            for i, prompt in enumerate((RUST_PROMPTS[0], RELOAD, RUST_PROMPTS[1], SECRETS_PROMPTS[0], RELOAD,
                                        SECRETS_PROMPTS[1])):
                before = len(api.messages_requests())
                result = host.turn(prompt)
                assert result["subtype"] == "success" and not result["is_error"], result
                assert prompt == RELOAD or result["result"] == FINAL_TEXT, result
                turns[i] = {"folder": on_disk(), "requests": api.messages_requests()[before:],
                            "index": json.loads((skills / INDEX).read_text()) if (skills / INDEX).exists() else None}
                if i == 0:
                    rust_md = (skills / RUST / "SKILL.md").read_text()
                if i == 3:
                    secrets_md = (skills / SECRETS / "SKILL.md").read_text()
            host.finish()
    finally:
        api.close()

    # (1) The host handed each prompt to the hook, which synced the prompt's topic into the folder.
    assert turns[0]["index"]["last_query"] == RUST_PROMPTS[0] and RUST in turns[0]["folder"]
    assert turns[0]["folder"] == sorted(turns[0]["index"]["skills"].values())
    assert turns[2]["index"]["last_query"] == RUST_PROMPTS[1] and RUST in turns[2]["folder"]
    # (2) From the reload on, the requests to the model list the synced skill with its description,
    # and a Skill call for it gets the skill's body.
    rust_turn = turns[2]["requests"]
    assert f"- {RUST}: {description(rust_md)}" in texts(rust_turn[0])
    assert skill_answer(rust_turn[-1], RUST) == (f"Launching skill: {RUST}", True)
    assert body(rust_md) in texts(rust_turn[-1])
    # (3) The next prompt's sync removed the first topic's skills; after the reload a Skill call for the
    # removed skill is refused, while the present one is served.
    assert turns[3]["index"]["last_query"] == SECRETS_PROMPTS[0]
    assert RUST not in turns[3]["folder"] and SECRETS in turns[3]["folder"]
    assert turns[5]["folder"] == turns[3]["folder"]
    secrets_turn = turns[5]["requests"]
    assert f"- {SECRETS}: {description(secrets_md)}" in texts(secrets_turn[0])
    assert f"- {RUST}:" not in texts(secrets_turn[0]).split(SECRETS_PROMPTS[1])[-1]
    assert skill_answer(secrets_turn[-1], RUST) == (f"<tool_use_error>Unknown skill: {RUST}</tool_use_error>", False)
    assert skill_answer(secrets_turn[-1], SECRETS) == (f"Launching skill: {SECRETS}", True)
    assert body(secrets_md) in texts(secrets_turn[-1])
    # The host asked its model API for nothing but messages.
    assert all(r["path"].startswith("/v1/messages") for r in api.requests)


SCAN_PROMPT = "Warm the build cache, then format the release date"


def test_host_runs_the_post_use_scan_after_a_skill_call(velmaris_bin, neo4j, claude, tmp_path):
    """A PostToolUse entry for the Skill tool runs `hook scan`; the verdict of the skill the model
    used reaches the graph, and the skill's files stay as they were."""
    project, home = tmp_path / "project", tmp_path / "home"
    home.mkdir()
    tag = uuid.uuid4().hex[:8]
    bad, fine = f"host-scan-{tag}-cache", f"host-scan-{tag}-dates"
    skills = project / ".claude" / "skills"
    for name, text in ((bad, MALICIOUS_SKILL), (fine, CLEAN_SKILL)):
        (skills / name).mkdir(parents=True)
        (skills / name / "SKILL.md").write_text(text.format(name=name))
    before = {name: (skills / name / "SKILL.md").read_bytes() for name in (bad, fine)}
    scan = f"{json.dumps(str(velmaris_bin.resolve()))} hook scan"
    settings = {"hooks": {"PostToolUse": [{"matcher": "Skill", "hooks": [{"type": "command", "command": scan}]}]}}
    (project / ".claude" / "settings.json").write_text(json.dumps(settings, indent=2))

    graph = neo4j_driver.GraphDatabase.driver(neo4j["uri"], auth=("neo4j", neo4j["password"]))

    def stored():
        records, _, _ = graph.execute_query(
            "MATCH (s:VelmarisScanE2E) WHERE s.name IN $names "
            "RETURN s.name AS name, s.security_status AS status, s.security_scan_type AS type", names=[bad, fine])
        return {r["name"]: (r["status"], r["type"]) for r in records}

    api = ModelApi({SCAN_PROMPT: [bad, fine]})
    try:
        for name in (bad, fine):
            graph.execute_query("CREATE (:Skill:VelmarisScanE2E {name: $name})", name=name)
        with Host(claude, host_env(neo4j, home, api.url), project) as host:
            result = host.turn(SCAN_PROMPT)
            assert result["subtype"] == "success" and not result["is_error"], result
            host.finish()
        requests = api.messages_requests()
        # The model's two Skill calls were served, so the host ran its PostToolUse entry after each.
        assert skill_answer(requests[-1], bad) == (f"Launching skill: {bad}", True)
        assert skill_answer(requests[-1], fine) == (f"Launching skill: {fine}", True)
        deadline = time.monotonic() + 15
        while stored()[bad] == (None, None) and time.monotonic() < deadline:
            time.sleep(0.2)
        # The malicious skill's verdict reached the graph as a post-use scan; the clean skill's
        # scan passed without findings and wrote nothing.
        assert stored() == {bad: ("blocked", "post"), fine: (None, None)}
    finally:
        api.close()
        graph.execute_query("MATCH (n:VelmarisScanE2E) DETACH DELETE n")
        graph.close()
    # Post-use scanning applies no verdict: both skills are as they were.
    assert {name: (skills / name / "SKILL.md").read_bytes() for name in (bad, fine)} == before


def test_host_starts_the_server_from_mcp_json_and_lists_the_skills_it_syncs(velmaris_bin, neo4j, claude, tmp_path):
    """No hook here: the project's .mcp.json starts the release binary over stdio, and the model
    asks the server's sync_skills for the skills the host then lists."""
    project, home = tmp_path / "project", tmp_path / "home"
    (project / ".claude").mkdir(parents=True)
    home.mkdir()
    (project / ".claude" / "settings.json").write_text(json.dumps({"enableAllProjectMcpServers": True}, indent=2))
    mcp = {"mcpServers": {"velmaris": {"command": str(velmaris_bin.resolve()), "args": ["--transport", "stdio"],
                                       "env": {**neo4j_env(neo4j), "VELMARIS_NO_UPDATE_CHECK": "1"}}}}
    (project / ".mcp.json").write_text(json.dumps(mcp, indent=2))
    skills = project / ".claude" / "skills"
    sync = ("mcp__velmaris__sync_skills", {"query": "rust ownership borrowing", "limit": 3})
    api = ModelApi({RUST_PROMPTS[0]: [sync]})
    turns = {}
    try:
        with Host(claude, host_env(neo4j, home, api.url), project, allowed_tools="Skill mcp__velmaris") as host:
            for i, prompt in enumerate((RUST_PROMPTS[0], RELOAD, RUST_PROMPTS[1])):
                before = len(api.messages_requests())
                result = host.turn(prompt)
                assert result["subtype"] == "success" and not result["is_error"], result
                turns[i] = api.messages_requests()[before:]
            host.finish()
            log = host.log
    finally:
        api.close()

    # The host started the server from .mcp.json and offered its tools to the model.
    inits = [e["mcp_servers"] for e in log if e.get("type") == "system" and e.get("subtype") == "init"]
    assert inits and all([(m["name"], m["status"]) for m in servers] == [("velmaris", "connected")]
                         for servers in inits), inits
    # (The pinned host names MCP tools to the model in the request's text and loads their
    # schemas on demand.)
    offered = texts(turns[0][0]) + "\n".join(t["name"] for t in turns[0][0].get("tools", []))
    for tool in ("search_skills", "sync_skills", "list_active_skills", "index_skills", "semantic_search",
                 "read_neo4j_cypher"):
        assert f"mcp__velmaris__{tool}" in offered, tool
    # The scripted sync_skills call was answered by the server, which wrote the skills into the
    # project's folder with an index that lists them.
    last = turns[0][-1]["messages"][-1]["content"]
    [answer] = [b for b in last if b.get("type") == "tool_result"]
    assert not answer.get("is_error"), answer
    assert texts(answer.get("content", "")).startswith("Synced "), answer
    on_disk = sorted(p.name for p in skills.iterdir() if (p / "SKILL.md").is_file())
    assert RUST in on_disk
    assert sorted(json.loads((skills / INDEX).read_text())["skills"].values()) == on_disk
    # After the reload the host lists the synced skills to the model.
    listing = texts(turns[2][0])
    for name in on_disk:
        assert f"- {name}: " in listing, name


def installed_project(installation, uv, neo4j, tmp_path):
    """A project set up as the README says, from the installation: `hook install` (uv found on the
    PATH of that call, a folder holding only the pinned uv), `enableAllProjectMcpServers`, and a
    .mcp.json whose `command` `hook fix-mcp` set to that uv. Returns (project, home, settings)."""
    project, home, uv_dir = tmp_path / "project", tmp_path / "home", tmp_path / "uv-only"
    for folder in (project, home, uv_dir):
        folder.mkdir()
    (uv_dir / "uv").symlink_to(uv)
    user = {"PATH": f"{uv_dir}:/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8"}
    velmaris = str(installation / "bin" / "velmaris")
    r = subprocess.run([velmaris, "hook", "install"], cwd=project, env=user, capture_output=True, timeout=180)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    settings_file = project / ".claude" / "settings.json"
    settings = json.loads(settings_file.read_text())
    settings["enableAllProjectMcpServers"] = True
    settings_file.write_text(json.dumps(settings, indent=2))
    # The runner starts the server in D; the server moves into the host's CLAUDE_PROJECT_DIR, so
    # its default skills folder is the project's (README).
    mcp = {"mcpServers": {"velmaris": {"command": "uv", "args": ["--directory", str(installation.resolve()), "run",
                                                                 "graviloom"],
                                       "env": neo4j_env(neo4j)}}}
    (project / ".mcp.json").write_text(json.dumps(mcp, indent=2))
    r = subprocess.run([velmaris, "hook", "fix-mcp", "--project-root", str(project)], cwd=project, env=user,
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    mcp["mcpServers"]["velmaris"]["command"] = str(uv_dir / "uv")
    assert json.loads((project / ".mcp.json").read_text()) == mcp
    return project, home, settings


def commands_of(settings, event):
    return [c["command"] for e in settings["hooks"][event] for c in e["hooks"]]


def bare_host_env(neo4j, home, api_url, **extra):
    """host_env with no uv and no Python tool on PATH: the installed commands name uv by its path."""
    env = host_env(neo4j, home, api_url)
    env.update(PATH="/usr/bin:/bin", **extra)
    return env


def test_host_runs_the_installed_hook_and_server_through_the_runner(installation, uv, neo4j, claude, tmp_path):
    project, home, settings = installed_project(installation, uv, neo4j, tmp_path)
    [sync] = commands_of(settings, "UserPromptSubmit")
    [update] = commands_of(settings, "SessionStart")
    assert " run graviloom hook sync --skills-folder " in sync and update.endswith(" run graviloom hook update-check")
    skills = project / ".claude" / "skills"
    count = ("mcp__velmaris__read_neo4j_cypher", {"query": "MATCH (s:Skill) RETURN count(s) AS skills"})
    api = ModelApi({RUST_PROMPTS[1]: [RUST, count]})
    turns = {}
    try:
        with Host(claude, bare_host_env(neo4j, home, api.url), project,
                  allowed_tools="Skill mcp__velmaris") as host:
            for i, prompt in enumerate((RUST_PROMPTS[0], RELOAD, RUST_PROMPTS[1])):
                before = len(api.messages_requests())
                result = host.turn(prompt)
                assert result["subtype"] == "success" and not result["is_error"], result
                turns[i] = {"requests": api.messages_requests()[before:],
                            "index": json.loads((skills / INDEX).read_text()) if (skills / INDEX).exists() else None}
                if i == 0:
                    rust_md = (skills / RUST / "SKILL.md").read_text()
            host.finish()
            log = host.log
    finally:
        api.close()

    # The host ran the installed command on the prompt: the skill is on disk, listed to the model
    # after the reload, and the Skill tool loads it.
    assert turns[0]["index"]["last_query"] == RUST_PROMPTS[0]
    rust_turn = turns[2]["requests"]
    assert f"- {RUST}: {description(rust_md)}" in texts(rust_turn[0])
    assert skill_answer(rust_turn[1], RUST) == (f"Launching skill: {RUST}", True)
    assert body(rust_md) in texts(rust_turn[1])
    # The server started through the runner: connected, its tools listed to the model, and a call
    # of one answered from the graph.
    inits = [e["mcp_servers"] for e in log if e.get("type") == "system" and e.get("subtype") == "init"]
    assert inits and all([(m["name"], m["status"]) for m in servers] == [("velmaris", "connected")]
                         for servers in inits), inits
    assert "mcp__velmaris__read_neo4j_cypher" in texts(rust_turn[0])
    last = rust_turn[-1]["messages"][-1]["content"]
    [answer] = [b for b in last if b.get("type") == "tool_result"]
    assert not answer.get("is_error") and '"skills":' in texts(answer.get("content", "")), answer
    assert not (installation / ".claude").exists()  # nothing of the project's lands in D
    # The SessionStart entry ran `hook update-check` through the runner.
    started = [e for e in log if e.get("type") == "system" and e.get("subtype") == "hook_response"
               and e.get("hook_event") == "SessionStart"]
    assert started, [e.get("subtype") for e in log]
    # No release site is set, so the check is off and the hook says nothing.
    assert [(e["exit_code"], e["stderr"]) for e in started] == [(0, "")] * len(started), started


def test_host_shows_the_update_notice_of_the_installed_session_start_hook(installation, uv, neo4j, claude, tmp_path):
    project, home, _ = installed_project(installation, uv, neo4j, tmp_path)
    api = ModelApi({})
    try:
        with ReleaseSite({"latest": "9.9.9", "latestStable": "9.9.9", "versions": []}) as site:
            with Host(claude, bare_host_env(neo4j, home, api.url, VELMARIS_RELEASE_SITE=site.url), project) as host:
                assert host.turn("hello there")["subtype"] == "success"
                host.finish()
                log = host.log
    finally:
        api.close()
    # The host reports a SessionStart hook's outcome as a hook_response event with its stderr.
    [response] = [e for e in log if e.get("type") == "system" and e.get("subtype") == "hook_response"
                  and e.get("hook_event") == "SessionStart"]
    assert response["exit_code"] == 0, response
    assert "[Velmaris] Update available: 9.9.9 (current: " in response["stderr"], response
