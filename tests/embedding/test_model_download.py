"""Getting the local model: `hook status --warmup`, the server's warmup_semantic tool (official
Python SDK client) and --preload-embeddings download config.json, vocab.txt and model.safetensors
from a loopback stand-in of the model hub over HTTPS (a self-signed certificate made by
tests/neo4j/make-cert, trusted through SSL_CERT_FILE), serving the test weights
(lib/embedding/fetch-test-model). Each file is checked against its pinned SHA-256 and written
only when all three are good; the prompt hook never downloads. The server cases and the hook case
need the seeded Neo4j fixture (VELMARIS_TEST_NEO4J_URI, VELMARIS_TEST_NEO4J_PASSWORD)."""
import asyncio
import hashlib
import http.server
import os
import pathlib
import pty
import ssl
import subprocess
import threading

import pytest

from velmaris_testing import REPO, clean_env, hook_payload, neo4j_env, server_session

MODEL = REPO / "lib" / "embedding" / ".cache" / "all-MiniLM-L6-v2"
FILES = ("config.json", "vocab.txt", "model.safetensors")
PREFIX = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/"
PINS = dict(line.split("=", 1) for line in (REPO / "lib" / "embedding" / "test-model.lock").read_text().split("\n")
            if line.split("=", 1)[0] in FILES)
NO_BACKEND = ("No embedding backend available. Set HF_TOKEN or install the local model "
              "(velmaris hook status --warmup).")


class Hub:
    """The stand-in hub on 127.0.0.1: serves the test weights under PREFIX, the weights through a
    redirect as the real hub does; `faults` maps a file name to "digest" (one byte changed),
    "cut" (the connection closed halfway through the announced length) or an HTTP status."""

    def __init__(self, cert_dir: pathlib.Path):
        self.faults, self.requests = {}, []
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                hub.requests.append(self.path)
                if self.path == PREFIX + "model.safetensors":
                    self.send_response(302)
                    self.send_header("Location", "/blobs/model.safetensors")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                name = self.path.rsplit("/", 1)[-1]
                if name not in FILES or not (self.path == PREFIX + name or self.path == "/blobs/" + name):
                    self.send_error(404)
                    return
                fault = hub.faults.get(name)
                if isinstance(fault, int):
                    self.send_error(fault)
                    return
                body = (MODEL / name).read_bytes()
                if fault == "digest":
                    body = body[:-1] + bytes([body[-1] ^ 1])
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[: len(body) // 2] if fault == "cut" else body)
                if fault == "cut":
                    self.wfile.flush()
                    self.close_connection = True

        subprocess.run([str(REPO / "tests" / "neo4j" / "make-cert"), str(cert_dir)], check=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_dir / "public.crt", cert_dir / "private.key")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.server.server_address[1]}"
        self.ca = cert_dir / "public.crt"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    if not (MODEL / "model.safetensors").is_file():
        pytest.fail(f"test weights missing in {MODEL}; run lib/embedding/fetch-test-model")
    h = Hub(tmp_path_factory.mktemp("cert"))
    yield h
    h.server.shutdown()


@pytest.fixture
def world(hub, tmp_path):
    """A home without the model, whose hub is the stand-in; the stand-in starts without faults."""
    hub.faults.clear()
    hub.requests.clear()
    home = tmp_path / "home"
    home.mkdir()
    env = clean_env(VELMARIS_NO_UPDATE_CHECK="1", HOME=str(home), XDG_CACHE_HOME=str(home / ".cache"),
                    HF_HOME=str(home / "hf"), VELMARIS_MODEL_HUB_URL=hub.url, SSL_CERT_FILE=str(hub.ca),
                    NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    for name in ("HF_TOKEN", "HUGGINGFACE_TOKEN", "HF_HUB_CACHE", "https_proxy", "HTTPS_PROXY", "all_proxy",
                 "ALL_PROXY"):
        env.pop(name, None)
    return {"home": home, "env": env, "cache": home / ".cache" / "velmaris" / "models" / "all-MiniLM-L6-v2"}


def warmup(binary, world, stderr=subprocess.PIPE, env=None):
    r = subprocess.run([str(binary), "hook", "status", "--warmup"], capture_output=False, stdout=subprocess.PIPE,
                       stderr=stderr, env=env or world["env"], cwd=world["home"], timeout=120)
    assert r.returncode == 0
    out = r.stdout.decode().split("\n")
    return out[out.index("Warming up embedding model...") + 1], r.stderr


def digests(folder: pathlib.Path) -> dict:
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in folder.iterdir()} if folder.is_dir() else {}


def test_warmup_downloads_checks_and_keeps_the_model(velmaris_bin, hub, world):
    line, err = warmup(velmaris_bin, world)
    assert (line, err) == ("  Backend: local", b"")  # no terminal: no progress bar
    assert digests(world["cache"]) == {name: PINS[name] for name in FILES}
    assert hub.requests == [PREFIX + "config.json", PREFIX + "vocab.txt", PREFIX + "model.safetensors",
                            "/blobs/model.safetensors"]
    # Found in our cache the next time: nothing is fetched again.
    hub.requests.clear()
    assert warmup(velmaris_bin, world)[0] == "  Backend: local"
    assert hub.requests == []


def test_a_damaged_file_in_the_cache_is_fetched_again_alone(velmaris_bin, hub, world):
    assert warmup(velmaris_bin, world)[0] == "  Backend: local"
    (world["cache"] / "vocab.txt").write_text("[PAD]\n")
    hub.requests.clear()
    assert warmup(velmaris_bin, world)[0] == "  Backend: local"
    assert hub.requests == [PREFIX + "vocab.txt"]
    assert digests(world["cache"])["vocab.txt"] == PINS["vocab.txt"]


@pytest.mark.parametrize("fault,reason", [
    pytest.param({"model.safetensors": "digest"}, "model.safetensors: SHA-256 mismatch (expected "
                 + PINS["model.safetensors"] + ", got ", id="digest mismatch"),
    pytest.param({"vocab.txt": 404}, "vocab.txt: the model hub answered HTTP 404 for ", id="404"),
    pytest.param({"config.json": 503}, "config.json: the model hub answered HTTP 503 for ", id="503"),
    pytest.param({"model.safetensors": "cut"}, "model.safetensors: download failed: transfer closed with ",
                 id="interrupted transfer"),
])
def test_a_failed_download_writes_nothing_and_says_why(velmaris_bin, hub, world, fault, reason):
    hub.faults.update(fault)
    line, _ = warmup(velmaris_bin, world)
    assert line.startswith(f"  Error: {NO_BACKEND} Model download failed: {reason}"), line
    assert line.endswith("; nothing was written"), line
    assert digests(world["cache"]) == {}


def test_the_hub_must_be_trusted_and_https(velmaris_bin, hub, world):
    untrusted = {k: v for k, v in world["env"].items() if k != "SSL_CERT_FILE"}
    line, _ = warmup(velmaris_bin, world, env=untrusted)
    assert line.startswith(f"  Error: {NO_BACKEND} Model download failed: config.json: download failed: "), line
    assert "certificate" in line, line
    plain = {**world["env"], "VELMARIS_MODEL_HUB_URL": hub.url.replace("https://", "http://")}
    line, _ = warmup(velmaris_bin, world, env=plain)
    assert line == (f"  Error: {NO_BACKEND} Model download failed: the model hub URL must start with https://: "
                    + plain["VELMARIS_MODEL_HUB_URL"])
    assert hub.requests == [] and digests(world["cache"]) == {}


def test_a_folder_the_user_names_is_never_downloaded_into(velmaris_bin, hub, world, tmp_path):
    chosen = tmp_path / "chosen"
    chosen.mkdir()
    line, _ = warmup(velmaris_bin, world, env={**world["env"], "VELMARIS_MODEL_DIR": str(chosen)})
    assert line.startswith(f"  Error: {NO_BACKEND} Model download failed: nothing is downloaded into the folder "
                           "VELMARIS_MODEL_DIR names: "), line
    assert hub.requests == [] and list(chosen.iterdir()) == [] and digests(world["cache"]) == {}


def test_planted_links_are_never_followed(velmaris_bin, world, tmp_path):
    # A link at a file's name is replaced by the file, its target untouched.
    world["cache"].mkdir(parents=True)
    outside = tmp_path / "outside.bin"
    outside.write_bytes(b"keep")
    (world["cache"] / "model.safetensors").symlink_to(outside)
    assert warmup(velmaris_bin, world)[0] == "  Backend: local"
    assert outside.read_bytes() == b"keep"
    assert not (world["cache"] / "model.safetensors").is_symlink()
    # A link in place of a folder of the cache is not entered.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    models = world["home"] / ".cache" / "velmaris" / "models"
    for p in world["cache"].iterdir():
        p.unlink()
    world["cache"].rmdir()
    models.rmdir()
    models.symlink_to(elsewhere)
    line, _ = warmup(velmaris_bin, world)
    assert line.startswith(f"  Error: {NO_BACKEND} Model download failed: cannot open the model folder: "), line
    assert list(elsewhere.iterdir()) == []


def test_on_a_terminal_a_progress_bar_shows_each_file(velmaris_bin, world):
    leader, follower = pty.openpty()
    shown = bytearray()

    def drain():
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                return
            if not chunk:
                return
            shown.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        line, _ = warmup(velmaris_bin, world, stderr=follower)
    finally:
        os.close(follower)
        reader.join(timeout=10)
        os.close(leader)
    assert line == "  Backend: local"
    text = shown.decode()
    for name in FILES:
        assert f"Downloading {name} 100% [" in text, text[-500:]
    assert "90.9/90.9 MB" in text


def test_the_prompt_hook_never_downloads(velmaris_bin, neo4j, hub, world):
    project = world["home"] / "project"
    project.mkdir()
    r = subprocess.run([str(velmaris_bin), "hook", "sync", "--strategy", "semantic"],
                       input=hook_payload("my container keeps dying"), capture_output=True,
                       env={**world["env"], **neo4j_env(neo4j)}, cwd=project, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert hub.requests == [] and not (world["home"] / ".cache" / "velmaris").exists()
    assert (project / ".claude" / "skills").is_dir()  # the fulltext fallback ran


async def warmup_tool(binary, db, env, cwd):
    async with server_session(binary, db, env, cwd) as session:
        return (await session.call_tool("warmup_semantic", {})).content[0].text


def test_the_servers_warmup_tool_and_preload_download(velmaris_bin, neo4j, hub, world):
    answer = asyncio.run(warmup_tool(velmaris_bin, neo4j, world["env"], world["home"]))
    assert "Status: Ready for semantic search" in answer, answer
    assert digests(world["cache"]) == {name: PINS[name] for name in FILES}
    # --preload-embeddings on a home without the model downloads it before the server runs.
    for p in world["cache"].iterdir():
        p.unlink()
    r = subprocess.run([str(velmaris_bin), "--transport", "stdio", "--preload-embeddings", "--db-url", neo4j["uri"],
                        "--password", neo4j["password"]], input=b"", capture_output=True, env=world["env"],
                       cwd=world["home"], timeout=120)
    err = r.stderr.decode()
    assert err.index("Embedding ready via local - semantic search ready") < err.index(
        "Running Velmaris MCP Server with stdio transport..."), err
    assert digests(world["cache"]) == {name: PINS[name] for name in FILES}
