"""The release check across processes: `update`, `--version`, `hook update-check`,
the server's start-up notice and the MCP tool `check_updates`, against a stand-in release site
on 127.0.0.1 and a home folder of the test's own. No Neo4j is needed: the server is pointed at
a closed port, and it connects to nothing at start."""
import asyncio
import contextlib
import http.server
import json
import pathlib
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamable_http_client

from velmaris_testing import clean_env, closed_port

VERSION = "0.5.3a1"
VERSIONS_PATH = "/downloads/velmaris/versions.json"
CACHE = pathlib.Path(".velmaris") / "update-check.json"


def manifest(latest="0.6.0", stable="0.6.0", linux="https://dl.example.test/velmaris-linux", tag=None):
    return {
        "latest": latest,
        "latestStable": stable,
        "updated": "2026-01-02T03:04:05Z",
        "versions": [
            {"tag": "0.5.0", "downloads": {"linux": "https://dl.example.test/old"}},
            {"tag": tag or latest, "downloads": {"macosArm64": "https://dl.example.test/mac-arm",
                                                 "macosX64": "https://dl.example.test/mac-x64",
                                                 "linux": linux, "windows": "https://dl.example.test/win.exe"}},
        ],
    }


class ReleaseSite:
    """A stand-in release site: answers GET requests from `routes` (path -> status, body, delay
    in seconds), records each request, and redirects /moved/... to the same path without it."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self.arrived = threading.Event()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}})
                site.arrived.set()
                if self.path.startswith("/moved/"):
                    self.send_response(302)
                    self.send_header("Location", self.path[len("/moved"):])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status, body, delay = site.routes.get(self.path, (404, b"not found", 0))
                if delay:
                    time.sleep(delay)
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def publish(self, data, status=200, delay=0.0, path=VERSIONS_PATH):
        body = data if isinstance(data, bytes) else json.dumps(data).encode()
        self.routes[path] = (status, body, delay)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def site():
    s = ReleaseSite()
    yield s
    s.close()


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


def env_for(home, site_url=None, **extra):
    env = clean_env(HOME=str(home), **extra)
    if site_url is not None:
        env["VELMARIS_RELEASE_SITE"] = site_url
    return env


def run(binary, *args, env):
    return subprocess.run([str(binary), *args], capture_output=True, text=True, env=env, timeout=30,
                          stdin=subprocess.DEVNULL)


def cache_of(home):
    return json.loads((home / CACHE).read_text())


UPDATE_WITH_DOWNLOAD = (
    f"Current: {VERSION}\n"
    "Latest:  0.6.0\n"
    "\n"
    "To update:\n"
    "  curl -fsSL {site}/downloads/velmaris/install.sh | bash\n"
    "\n"
    "Direct download: https://dl.example.test/velmaris-linux\n")
UP_TO_DATE = f"Current: {VERSION}\nYou are running the latest version.\n"


# --- update ---------------------------------------------------------------------------------

def test_update_with_an_update(velmaris_bin, site, home):
    site.publish(manifest())
    r = run(velmaris_bin, "update", env=env_for(home, site.url))
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == UPDATE_WITH_DOWNLOAD.replace("{site}", site.url)
    assert [q["path"] for q in site.requests] == [VERSIONS_PATH]
    assert site.requests[0]["headers"]["accept"] == "application/json"
    # The cache: one line, Python's json.dumps separators, members in order.
    text = (home / CACHE).read_text()
    match = re.fullmatch(r'\{"update_available": true, "result": (\{.*\}), "checked_at": (\d+\.\d+)\}', text)
    assert match, text
    assert json.loads(match.group(1)) == {
        "latest": "0.6.0", "download_url": "https://dl.example.test/velmaris-linux",
        "install_url": f"{site.url}/downloads/velmaris/install.sh", "updated": "2026-01-02T03:04:05Z"}
    assert abs(float(match.group(2)) - time.time()) < 60


def test_update_without_a_direct_download(velmaris_bin, site, home):
    site.publish(manifest(linux=""))
    r = run(velmaris_bin, "update", env=env_for(home, site.url))
    assert r.returncode == 0
    assert r.stdout == (f"Current: {VERSION}\nLatest:  0.6.0\n\nTo update:\n"
                        f"  curl -fsSL {site.url}/downloads/velmaris/install.sh | bash\n")
    assert cache_of(home)["result"]["download_url"] is None


def test_update_up_to_date(velmaris_bin, site, home):
    site.publish(manifest(latest=VERSION, stable="0.5.2"))
    r = run(velmaris_bin, "update", env=env_for(home, site.url))
    assert (r.returncode, r.stdout, r.stderr) == (0, UP_TO_DATE, "")
    assert cache_of(home)["update_available"] is False


def test_a_leading_v_is_kept_and_matches_the_tag_without_it(velmaris_bin, site, home):
    site.publish(manifest(latest="v0.6.0", stable="v0.6.0", tag="0.6.0"))
    r = run(velmaris_bin, "update", env=env_for(home, site.url))
    assert "Latest:  v0.6.0\n" in r.stdout
    assert "Direct download: https://dl.example.test/velmaris-linux\n" in r.stdout


def test_network_down_is_cached_as_no_update_for_a_day(velmaris_bin, site, home):
    down = f"http://127.0.0.1:{closed_port()}"
    r = run(velmaris_bin, "update", env=env_for(home, down))
    assert (r.returncode, r.stdout, r.stderr) == (0, UP_TO_DATE, "")
    cache = cache_of(home)
    assert list(cache) == ["update_available", "checked_at"]
    assert cache["update_available"] is False
    # The site is reachable now and has a release; within 24 hours nothing is asked.
    site.publish(manifest())
    for args in (["update"], ["--version"], ["hook", "update-check"]):
        r = run(velmaris_bin, *args, env=env_for(home, site.url))
        assert r.returncode == 0
        assert "0.6.0" not in r.stdout + r.stderr
    assert site.requests == []
    # Once the cache is a day old, the next check asks again.
    cache["checked_at"] -= 24 * 3600 + 1
    (home / CACHE).write_text(json.dumps(cache))
    r = run(velmaris_bin, "update", env=env_for(home, site.url))
    assert "Latest:  0.6.0" in r.stdout
    assert len(site.requests) == 1


@pytest.mark.parametrize("status,body", [
    pytest.param(500, json.dumps(manifest()).encode(), id="server error"),
    pytest.param(404, b"missing", id="not found"),
    pytest.param(200, b"<html>not json</html>", id="not JSON"),
    pytest.param(200, b'{"latest": "0.6.0\xff"}', id="not UTF-8"),
])
def test_failed_fetches(velmaris_bin, site, home, status, body):
    site.publish(body, status=status)
    r = run(velmaris_bin, "update", env=env_for(home, site.url))
    assert (r.returncode, r.stdout) == (0, UP_TO_DATE)
    assert cache_of(home)["update_available"] is False


def test_a_redirect_is_followed(velmaris_bin, site, home):
    site.publish(manifest())
    r = run(velmaris_bin, "update", env=env_for(home, site.url + "/moved"))
    assert "Latest:  0.6.0" in r.stdout
    assert [q["path"] for q in site.requests] == ["/moved" + VERSIONS_PATH, VERSIONS_PATH]


def test_a_manifest_of_another_shape(velmaris_bin, site, home):
    site.publish([1, 2, 3])
    r = run(velmaris_bin, "update", env=env_for(home, site.url))
    assert r.returncode == 1
    assert r.stdout == f"Current: {VERSION}\n"
    assert r.stderr == "velmaris: error: the release manifest has an unexpected shape: the release manifest is not an object\n"
    for args in (["--version"], ["hook", "update-check"]):  # swallowed
        r = run(velmaris_bin, *args, env=env_for(home, site.url))
        assert r.returncode == 0
        assert r.stdout == (f"velmaris {VERSION}\n" if args == ["--version"] else "")
        assert r.stderr == ""
    assert not (home / CACHE).exists()


# --- --version and hook update-check ----------------------------------------------------------

def test_version_with_and_without_an_update(velmaris_bin, site, home):
    site.publish(manifest())
    r = run(velmaris_bin, "--version", env=env_for(home, site.url))
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (f"velmaris {VERSION}\n\nUpdate available: 0.6.0\n"
                        f"  curl -fsSL {site.url}/downloads/velmaris/install.sh | bash\n")
    (home / CACHE).unlink()
    site.publish(manifest(latest=VERSION))
    r = run(velmaris_bin, "--version", env=env_for(home, site.url))
    assert (r.returncode, r.stdout, r.stderr) == (0, f"velmaris {VERSION}\n", "")


def test_hook_update_check_with_and_without_an_update(velmaris_bin, site, home):
    site.publish(manifest())
    r = run(velmaris_bin, "hook", "update-check", env=env_for(home, site.url))
    assert (r.returncode, r.stdout) == (0, "")
    assert r.stderr == (f"[Velmaris] Update available: 0.6.0 (current: {VERSION})\n"
                        "           Run: velmaris update\n")
    (home / CACHE).unlink()
    site.publish(manifest(latest=VERSION))
    r = run(velmaris_bin, "hook", "update-check", env=env_for(home, site.url))
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_hook_update_check_with_the_site_down(velmaris_bin, home):
    r = run(velmaris_bin, "hook", "update-check", env=env_for(home, f"http://127.0.0.1:{closed_port()}"))
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert cache_of(home)["update_available"] is False


# --- switched off ---------------------------------------------------------------------------

@pytest.mark.parametrize("value", ["1", " 1 ", "true"])
def test_no_update_check_switches_it_off(velmaris_bin, site, home, value):
    site.publish(manifest())
    for args in (["update"], ["--version"], ["hook", "update-check"]):
        r = run(velmaris_bin, *args, env=env_for(home, site.url, VELMARIS_NO_UPDATE_CHECK=value))
        assert r.returncode == 0
        assert "0.6.0" not in r.stdout + r.stderr
    assert site.requests == []
    assert not (home / ".velmaris").exists()


def test_upper_case_true_does_not_switch_it_off(velmaris_bin, site, home):
    site.publish(manifest())
    r = run(velmaris_bin, "update", env=env_for(home, site.url, VELMARIS_NO_UPDATE_CHECK="TRUE"))
    assert "Latest:  0.6.0" in r.stdout


def test_without_a_release_site_the_check_is_off(velmaris_bin, home):
    assert (velmaris_bin.parent / "release-site").read_text().strip() == "", \
        "the test build is configured without a release site"
    for args in (["update"], ["--version"], ["hook", "update-check"]):
        r = run(velmaris_bin, *args, env=env_for(home))
        assert r.returncode == 0
    assert run(velmaris_bin, "update", env=env_for(home)).stdout == UP_TO_DATE
    assert not (home / ".velmaris").exists()


def test_release_site_from_the_deployment_file(velmaris_bin, site, home, tmp_path):
    install = tmp_path / "install" / "bin"
    install.mkdir(parents=True)
    shutil.copy2(velmaris_bin, install / "velmaris")
    (install / "release-site").write_text(site.url + "\n")
    site.publish(manifest())
    r = run(install / "velmaris", "update", env=env_for(home))
    assert r.stdout == UPDATE_WITH_DOWNLOAD.replace("{site}", site.url)
    # The variable wins over the file.
    other = ReleaseSite()
    try:
        other.publish(manifest(latest="0.7.0", stable="0.7.0"))
        (home / CACHE).unlink()
        r = run(install / "velmaris", "update", env=env_for(home, other.url))
        assert "Latest:  0.7.0" in r.stdout
    finally:
        other.close()


# --- the server -----------------------------------------------------------------------------

def server_args(tmp_path):
    return ["--db-url", f"bolt://127.0.0.1:{closed_port()}", "--password", "unused",
            "--skills-folder", str(tmp_path / "skills")]


def test_start_up_notice(velmaris_bin, site, home, tmp_path):
    # An unknown transport runs the start up to the transport choice, then fails.
    site.publish(manifest())
    r = run(velmaris_bin, "--transport", "none", *server_args(tmp_path), env=env_for(home, site.url))
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    notice = f"INFO: Velmaris update available: 0.6.0 (current: {VERSION})"
    assert notice in lines
    assert lines.index("INFO: Starting Velmaris MCP Server") < lines.index(notice)
    assert lines.index(notice) < next(i for i, line in enumerate(lines) if "Invalid transport" in line)


def test_start_up_without_an_update_or_with_the_site_down(velmaris_bin, home, tmp_path):
    for url in (None, f"http://127.0.0.1:{closed_port()}"):
        r = run(velmaris_bin, "--transport", "none", *server_args(tmp_path), env=env_for(home, url))
        assert r.returncode == 1
        assert "update" not in r.stderr.lower()
        assert "Invalid transport: none" in r.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def http_server(binary, args, env):
    port = free_port()
    proc = subprocess.Popen([str(binary), "--transport", "http", "--server-host", "127.0.0.1",
                             "--server-port", str(port), *args], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while True:
            if proc.poll() is not None:
                raise RuntimeError(f"velmaris ended: {proc.stderr.read()}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        yield f"http://127.0.0.1:{port}/mcp/"
    finally:
        proc.terminate()
        proc.communicate(timeout=15)


DESCRIPTION = ("Check if a newer version of Velmaris is available.\n\n"
               "Compares the running version against the latest release.\n"
               "Uses a 24-hour cache to avoid repeated network calls.")
TOOL_UPDATE = ("Update available!\n"
               f"  Current: {VERSION}\n"
               "  Latest:  0.6.0\n"
               "\n"
               "To update:\n"
               "  curl -fsSL {site}/downloads/velmaris/install.sh | bash\n"
               "\n"
               "Direct download: https://dl.example.test/velmaris-linux")


async def slow_check_while_pinging(url, site):
    async with streamable_http_client(url) as (r1, w1, _), streamable_http_client(url) as (r2, w2, _):
        async with ClientSession(r1, w1) as checker, ClientSession(r2, w2) as other:
            await checker.initialize()
            await other.initialize()
            listed = {t.name: t for t in (await checker.list_tools()).tools}
            site.arrived.clear()
            started = time.monotonic()
            call = asyncio.create_task(checker.call_tool("check_updates", {}))
            # Wait until the check has reached the site, which holds its answer for 2 s.
            while not site.arrived.is_set():
                assert time.monotonic() - started < 10, "the check never reached the site"
                await asyncio.sleep(0.01)
            pings = []
            for _ in range(5):
                t = time.monotonic()
                await other.send_ping()
                pings.append(time.monotonic() - t)
            assert not call.done(), "the check should still be waiting for the site"
            result = await call
            return listed, result, pings, time.monotonic() - started


def test_check_updates_runs_off_the_loop(velmaris_bin, site, home, tmp_path):
    # The start-up notice checks first; its answer is a quick error, cached as no update.
    site.publish(b"down for now", status=503)
    with http_server(velmaris_bin, server_args(tmp_path), env_for(home, site.url)) as url:
        assert cache_of(home)["update_available"] is False
        (home / CACHE).unlink()  # so that the tool fetches
        site.publish(manifest(), delay=2.0)
        listed, result, pings, took = asyncio.run(slow_check_while_pinging(url, site))

    tool = listed["check_updates"].model_dump(mode="json", exclude_none=True)
    assert tool["description"] == DESCRIPTION
    assert tool["annotations"] == {"title": "Check for Updates", "readOnlyHint": True, "destructiveHint": False,
                                   "idempotentHint": True, "openWorldHint": True}
    assert tool["inputSchema"].get("properties", {}) == {}
    assert "required" not in tool["inputSchema"] or tool["inputSchema"]["required"] == []

    assert not result.isError
    assert [c.text for c in result.content] == [TOOL_UPDATE.replace("{site}", site.url)]
    assert took >= 2.0
    assert max(pings) < 0.05, f"pings took {[round(p * 1000, 1) for p in pings]} ms while the check ran"
    assert cache_of(home)["update_available"] is True


async def call_over_stdio(binary, args, env):
    params = StdioServerParameters(command=str(binary), args=["--transport", "stdio", *args], env=env)
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            first = await session.call_tool("check_updates", {})
            second = await session.call_tool("check_updates")
            return [first, second]


@pytest.mark.parametrize("case", ["switched off", "no release site", "site down", "up to date", "bad shape"])
def test_check_updates_up_to_date(velmaris_bin, site, home, tmp_path, case):
    env = env_for(home, site.url)
    if case == "switched off":
        site.publish(manifest())
        env["VELMARIS_NO_UPDATE_CHECK"] = "1"
    elif case == "no release site":
        del env["VELMARIS_RELEASE_SITE"]
    elif case == "site down":
        env["VELMARIS_RELEASE_SITE"] = f"http://127.0.0.1:{closed_port()}"
    elif case == "up to date":
        site.publish(manifest(latest=VERSION, stable="0.5.2"))
    else:
        site.publish({"latest": 6})
    results = asyncio.run(call_over_stdio(velmaris_bin, server_args(tmp_path), env))
    for result in results:
        assert not result.isError
        assert [c.text for c in result.content] == [f"Velmaris {VERSION} is up to date."]
    if case == "switched off":
        assert site.requests == []


def test_stdin_closed_while_check_updates_waits(velmaris_bin, site, home, tmp_path):
    # The check is still waiting for the site when the client goes away: the server ends at
    # once and cleanly, whatever its worker thread is doing.
    site.publish(b"down for now", status=503)  # for the start-up check
    proc = subprocess.Popen([str(velmaris_bin), "--transport", "stdio", *server_args(tmp_path)],
                            env=env_for(home, site.url), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not (home / CACHE).exists():
            assert time.monotonic() < deadline, "the start-up check wrote no cache"
            time.sleep(0.01)
        (home / CACHE).unlink()  # so that the tool asks
        site.publish(manifest(), delay=2.0)
        site.arrived.clear()
        messages = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "t", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "check_updates", "arguments": {}}},
        ]
        proc.stdin.write(b"".join(json.dumps(m).encode() + b"\n" for m in messages))
        proc.stdin.flush()
        assert site.arrived.wait(10), "the tool's check never reached the site"
        started = time.monotonic()
        proc.stdin.close()
        proc.wait(timeout=15)
        out, err = proc.stdout.read(), proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert time.monotonic() - started < 1.5, "the server waited for the check"
    assert b"terminate" not in err and b"pure virtual" not in err and b"Sanitizer" not in err, err
    assert json.loads(out.splitlines()[0])["id"] == 1
