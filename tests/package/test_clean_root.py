"""The release archive on a machine that has never seen a compiler. A minimal Debian 12 root
(debootstrap --variant=minbase from Debian's packages) gets python3 and the pinned uv and nothing
else; it is made once and kept in VELMARIS_PACKAGE_ROOT_CACHE (else
${XDG_CACHE_HOME:-~/.cache}/velmaris-package-root), and each run works in a fresh copy of it. The
archive (VELMARIS_PACKAGE_ARCHIVE, else dist/velmaris-<version>-linux-<arch>.tar.gz that
scripts/package writes) is unpacked there by the root's own tar, and every command of these tests
runs inside the root: chroot in a private mount namespace, with an environment of its own and the
host's network, so the Neo4j fixture on loopback answers and every proxy names a closed port.

Needs root (chroot, mount), debootstrap for the first run, and the seeded Neo4j fixture
(VELMARIS_TEST_NEO4J_URI, VELMARIS_TEST_NEO4J_PASSWORD). The key lines of what ran are written to
VELMARIS_PACKAGE_TRANSCRIPT when it is set."""
import json
import os
import pathlib
import platform
import re
import select
import shlex
import shutil
import subprocess
import time
import uuid

import neo4j as bolt
import pytest

from velmaris_testing import (CLEAN_SKILL, INDEX, MALICIOUS_SKILL, REPO, closed_port, neo4j_env, prompt_payload,
                              uv_bin)

SUITE = "bookworm"
MIRROR = os.environ.get("VELMARIS_DEBIAN_MIRROR", "http://deb.debian.org/debian")
MODEL = REPO / "lib" / "embedding" / ".cache" / "all-MiniLM-L6-v2"
HOME = "/home/user"
PROJECT = HOME + "/project"
RUST = "rust-ownership-borrowing"
RUST_PROMPT = "How do I fix a borrow checker error in rust"
K8S = "kubernetes-deployments"  # the demo library's skill about pods that keep restarting

transcript: list[str] = []


def pinned_uv_version() -> str:
    text = (REPO / "tests" / "requirements.txt").read_text()
    return re.search(r"(?m)^uv==(\S+)$", text).group(1)


def cache_dir() -> pathlib.Path:
    if os.environ.get("VELMARIS_PACKAGE_ROOT_CACHE"):
        return pathlib.Path(os.environ["VELMARIS_PACKAGE_ROOT_CACHE"])
    base = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return pathlib.Path(base) / "velmaris-package-root"


def version() -> str:
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r'set\(VELMARIS_VERSION "([^"]+)"\)', text).group(1)


def archive_path() -> pathlib.Path:
    if os.environ.get("VELMARIS_PACKAGE_ARCHIVE"):
        return pathlib.Path(os.environ["VELMARIS_PACKAGE_ARCHIVE"])
    return REPO / "dist" / f"velmaris-{version()}-linux-{platform.machine()}.tar.gz"


def make_base(uv: pathlib.Path) -> pathlib.Path:
    """The cached root: Debian 12 minbase, python3, the pinned uv in /usr/local/bin. Its stamp
    names what went in; a root with another stamp (or none, after a broken run) is made again."""
    stamp = f"{SUITE} minbase +python3 uv {pinned_uv_version()}\n"
    base = cache_dir() / SUITE
    if (base / ".velmaris-root").is_file() and (base / ".velmaris-root").read_text() == stamp:
        return base
    if os.geteuid() != 0:
        pytest.fail("the clean-root test needs root (debootstrap, chroot)")
    if not shutil.which("debootstrap"):
        pytest.fail("debootstrap is missing (apt-get install debootstrap)")
    cache_dir().mkdir(parents=True, exist_ok=True)
    work = cache_dir() / f".{SUITE}.{os.getpid()}"
    shutil.rmtree(work, ignore_errors=True)
    r = subprocess.run(["debootstrap", "--variant=minbase", "--include=python3", SUITE, str(work), MIRROR],
                       capture_output=True, timeout=1800)
    if r.returncode != 0:
        shutil.rmtree(work, ignore_errors=True)
        pytest.fail("debootstrap failed:\n" + r.stdout.decode()[-3000:] + r.stderr.decode()[-3000:])
    shutil.copy(uv, work / "usr" / "local" / "bin" / "uv")
    # The downloaded packages are not part of the root.
    for deb in (work / "var" / "cache" / "apt" / "archives").glob("*.deb"):
        deb.unlink()
    (work / ".velmaris-root").write_text(stamp)
    shutil.rmtree(base, ignore_errors=True)
    work.rename(base)
    return base


def in_root(root, argv, *, env, cwd="/", stdin=b"", timeout=180, popen=False):
    """Runs `argv` inside `root` with exactly `env` (plus nothing of the host's), in `cwd` there."""
    script = 'root=$1; shift; mount -t proc proc "$root/proc" && exec chroot "$root" "$@"'
    command = ["unshare", "--mount", "--propagation", "private", "--fork", "sh", "-c", script, "sh", str(root),
               "/usr/bin/env", "-i", f"--chdir={cwd}", *[f"{k}={v}" for k, v in env.items()], *argv]
    if popen:
        return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return subprocess.run(command, input=stdin, capture_output=True, timeout=timeout)


def note(argv, r, keep=None):
    """Adds the command and its key output lines (those matching `keep`, else all) to the transcript."""
    transcript.append("$ " + (argv if isinstance(argv, str) else shlex.join(argv)))
    for line in (r.stdout + r.stderr).decode(errors="replace").splitlines():
        if keep is None or re.search(keep, line):
            transcript.append("  " + line)
    transcript.append(f"  (exit {r.returncode})")


def host_env(**extra) -> dict:
    """What a host gives a hook in a bare session, inside the root: /usr/bin:/bin, the user's HOME,
    the project, and proxies on a closed loopback port."""
    proxy = f"http://127.0.0.1:{closed_port()}"
    env = {"PATH": "/usr/bin:/bin", "HOME": HOME, "LANG": "C.UTF-8", "CLAUDE_PROJECT_DIR": PROJECT,
           "HTTP_PROXY": proxy, "HTTPS_PROXY": proxy, "ALL_PROXY": proxy, "NO_PROXY": "127.0.0.1,localhost",
           "http_proxy": proxy, "https_proxy": proxy, "all_proxy": proxy, "no_proxy": "127.0.0.1,localhost"}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """A fresh copy of the cached root with the archive unpacked in /opt by the root's tar: (root, D)."""
    archive = archive_path()
    if not archive.is_file():
        pytest.fail(f"no release archive at {archive}; run scripts/package first")
    uv = uv_bin()
    got = subprocess.run([str(uv), "--version"], capture_output=True, text=True).stdout.split()
    assert got[1] == pinned_uv_version(), f"uv {got[1]} is not the pinned {pinned_uv_version()}"
    started = time.monotonic()
    base = make_base(uv)
    transcript.append(f"# root {SUITE} minbase ready in {time.monotonic() - started:.0f} s (cache {base})")
    copy = tmp_path_factory.mktemp("clean-root") / "root"
    subprocess.run(["cp", "-a", str(base), str(copy)], check=True, timeout=600)
    shutil.copy(archive, copy / "tmp" / archive.name)
    (copy / HOME.lstrip("/")).mkdir(parents=True)
    (copy / PROJECT.lstrip("/")).mkdir()
    shutil.copytree(MODEL, copy / "opt" / "model")
    unpack = ["tar", "-xzf", f"/tmp/{archive.name}", "-C", "/opt"]
    r = in_root(copy, unpack, env={"PATH": "/usr/bin:/bin"})
    note(unpack, r)
    assert r.returncode == 0, r.stderr.decode()
    tops = [p.name for p in (copy / "opt").iterdir() if p.name != "model"]
    assert tops == [archive.name.removesuffix(".tar.gz")], tops
    yield copy, f"/opt/{tops[0]}"
    if os.environ.get("VELMARIS_PACKAGE_TRANSCRIPT"):
        pathlib.Path(os.environ["VELMARIS_PACKAGE_TRANSCRIPT"]).write_text("\n".join(transcript) + "\n")
    print("\n" + "\n".join(transcript))


@pytest.fixture()
def graph(neo4j):
    driver = bolt.GraphDatabase.driver(neo4j["uri"], auth=("neo4j", neo4j["password"]))
    yield driver
    driver.close()


def test_the_root_has_no_compiler_and_the_binary_needs_nothing_it_lacks(root):
    r_root, d = root
    for tool in ("cc", "gcc", "g++", "c++", "clang", "ld"):
        assert not any((r_root / p / tool).exists() for p in ("usr/bin", "bin", "usr/local/bin")), tool
    # None of the libraries the program links or opens exists in the root to fall back on; the C++
    # runtime and OpenSSL do, for apt, and the binary must not need them.
    lib = r_root / "usr" / "lib" / "x86_64-linux-gnu"
    for name in ("libyara.so*", "libutf8proc.so*", "libyaml-cpp.so*", "libopenblas*", "libgfortran*",
                 "libcurl.so*"):
        assert not list(lib.glob(name)), name
    for target in (f"{d}/bin/velmaris", f"{d}/lib/libopenblas.so.0"):
        r = in_root(r_root, ["ldd", target], env={"PATH": "/usr/bin:/bin"})
        note(["ldd", target], r)
        assert r.returncode == 0 and b"not found" not in r.stdout, r.stdout.decode() + r.stderr.decode()
        assert not re.search(rb"libstdc\+\+|libssl|libcrypto", r.stdout), r.stdout.decode()
        for line in r.stdout.decode().splitlines():
            if "=>" in line:
                resolved = line.split("=>")[1].split()[0]
                assert resolved.startswith((f"{d}/lib/", "/lib/", "/usr/lib/")), line
    openblas = in_root(r_root, ["ldd", f"{d}/lib/libopenblas.so.0"], env={"PATH": "/usr/bin:/bin"}).stdout.decode()
    assert f"libgfortran.so.5 => {d}/lib/libgfortran.so.5" in openblas
    r = in_root(r_root, [f"{d}/bin/velmaris", "--version"], env={"PATH": "/usr/bin:/bin"})
    note([f"{d}/bin/velmaris", "--version"], r)
    assert (r.returncode, r.stdout.decode()) == (0, f"velmaris {version()}\n")


def test_hook_install_then_the_installed_command_syncs_as_the_host_runs_it(root, neo4j):
    r_root, d = root
    # As a user runs it in the project: PATH without uv (hook install finds /usr/local/bin/uv).
    install = [f"{d}/bin/velmaris", "hook", "install"]
    r = in_root(r_root, install, env={"PATH": "/usr/bin:/bin", "HOME": HOME, "LANG": "C.UTF-8"}, cwd=PROJECT)
    note(install, r)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    settings = json.loads((r_root / PROJECT.lstrip("/") / ".claude" / "settings.json").read_text())
    [command] = [c["command"] for e in settings["hooks"]["UserPromptSubmit"] for c in e["hooks"]
                 if "run graviloom hook sync" in c["command"]]
    assert command.startswith(f"/usr/local/bin/uv --directory {d} run graviloom hook sync")
    r = in_root(r_root, ["sh", "-c", command], env=host_env(**neo4j_env(neo4j)), cwd=PROJECT,
                stdin=prompt_payload(RUST_PROMPT, pathlib.PurePosixPath(PROJECT)))
    note(f"sh -c {shlex.quote(command)}   # prompt: {RUST_PROMPT}", r)
    assert r.returncode == 0 and r.stdout == b"", r.stderr.decode()
    folder = r_root / PROJECT.lstrip("/") / ".claude" / "skills"
    assert (folder / RUST / "SKILL.md").is_file()
    index = json.loads((folder / INDEX).read_text())
    assert index["last_query"] == RUST_PROMPT
    transcript.append(f"  synced: {sorted(index['skills'].values())}")


def mcp_conversation(r_root, d, env, calls):
    """The MCP server started as a project's .mcp.json starts it (uv, the runner), over stdio:
    initialize, tools/list, then each (name, arguments) of `calls`; the answers by id."""
    server = in_root(r_root, ["/usr/local/bin/uv", "--directory", d, "run", "graviloom"], env=env, cwd=PROJECT,
                     popen=True)
    pending = b""

    def send(message):
        server.stdin.write((json.dumps(message) + "\n").encode())
        server.stdin.flush()

    def answer(id, timeout=300):
        nonlocal pending
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                message = json.loads(line)
                if message.get("id") == id:
                    return message
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([server.stdout], [], [], left)[0]:
                pytest.fail(f"the server gave no answer to {id}")
            chunk = os.read(server.stdout.fileno(), 65536)
            if not chunk:
                pytest.fail(f"the server ended before answering {id}: " + server.stderr.read().decode()[-3000:])
            pending += chunk

    try:
        send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "clean-root", "version": "1"}}})
        answers = {"initialize": answer(1)}
        send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        send({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
        answers["tools/list"] = answer(2)
        for i, (name, args) in enumerate(calls, start=3):
            send({"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": name, "arguments": args}})
            answers[name] = answer(i)
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        server.stdout.close()
        server.stderr.close()
    return answers


def test_mcp_server_and_the_semantic_sync_on_the_carried_openblas(root, neo4j, graph):
    r_root, d = root
    if graph.execute_query("MATCH (s:Skill) WHERE s.embedding IS NOT NULL RETURN count(s) AS n").records[0]["n"]:
        pytest.fail("skills of the fixture hold embeddings already; use a fixture of your own")
    had_index = bool(graph.execute_query("SHOW VECTOR INDEXES YIELD name WHERE name = 'skillEmbeddings' "
                                         "RETURN name").records)
    env = host_env(**neo4j_env(neo4j), VELMARIS_MODEL_DIR="/opt/model", VELMARIS_NO_UPDATE_CHECK="1")
    try:
        answers = mcp_conversation(r_root, d, env, [("index_skills", {"limit": -1})])
        tools = [t["name"] for t in answers["tools/list"]["result"]["tools"]]
        transcript.append(f"$ uv --directory {d} run graviloom   # MCP over stdio: initialize, tools/list, "
                          "tools/call index_skills")
        transcript.append(f"  serverInfo: {answers['initialize']['result']['serverInfo']}")
        transcript.append(f"  tools/list: {len(tools)} tools, {', '.join(tools[:6])}, ...")
        assert {"index_skills", "semantic_search", "warmup_semantic"} <= set(tools), tools
        result = answers["index_skills"]["result"]
        text = result["content"][0]["text"]
        transcript.append("  index_skills: " + text.split("\n", 1)[0])
        assert not result.get("isError") and text.startswith("Indexed") and "Errors (" not in text, text

        # The prompt's words are in no skill's name: only the embedding finds the container skill.
        # LD_DEBUG shows which OpenBLAS the process opened: none for a short prompt (its
        # products run on the embedding's own kernels), the carried one for a long prompt.
        sync = [f"{d}/bin/velmaris", "hook", "sync", "--strategy", "semantic", "--limit", "3",
                "--skills-folder", f"{PROJECT}/semantic"]
        carried = [rf"calling init: {re.escape(d)}/(bin/\.\./)?lib/{name}\n"
                   for name in (r"libopenblas\.so\.0", r"libgfortran\.so\.5")]
        for prompt, opens_openblas in (("my container keeps dying", False),
                                       ("my container keeps dying " * 20, True)):
            r = in_root(r_root, sync, env={**env, "LD_DEBUG": "libs"}, cwd=PROJECT,
                        stdin=prompt_payload(prompt, pathlib.PurePosixPath(PROJECT)))
            note(sync, r, keep=r"calling init: .*(openblas|gfortran)|not found|rror")
            assert r.returncode == 0 and r.stdout == b"", r.stderr.decode()[-3000:]
            if opens_openblas:
                assert all(re.search(c, r.stderr.decode()) for c in carried), r.stderr.decode()[-3000:]
            else:
                assert "openblas" not in r.stderr.decode(), r.stderr.decode()[-3000:]
            written = json.loads((r_root / PROJECT.lstrip("/") / "semantic" / INDEX).read_text())["skills"].values()
            transcript.append(f"  synced: {sorted(written)}")
            assert K8S in written
    finally:
        graph.execute_query("MATCH (s:Skill) WHERE s.embedding IS NOT NULL REMOVE s.embedding")
        if not had_index:
            graph.execute_query("DROP INDEX skillEmbeddings IF EXISTS")


def test_the_sync_scan_blocks_a_malicious_skill(root, neo4j, graph):
    r_root, d = root
    tag = uuid.uuid4().hex[:8]
    bad, good = f"zebracache-{tag}-evil", f"zebracache-{tag}-dates"
    try:
        for i, (name, text) in enumerate(((bad, MALICIOUS_SKILL), (good, CLEAN_SKILL))):
            graph.execute_query(
                "CREATE (:Skill:VelmarisPackageE2E {id: $id, name: $name, title: $name, "
                "description: 'zebracache helper', content: $content})",
                id=f"package-e2e-{tag}-{i}", name=name, content=text.format(name=name))
        sync = [f"{d}/bin/velmaris", "hook", "sync", "--scan", "--debug", "--strategy", "smart",
                "--skills-folder", f"{PROJECT}/scanned"]
        r = in_root(r_root, sync, env=host_env(**neo4j_env(neo4j)), cwd=PROJECT,
                    stdin=prompt_payload(f"zebracache-{tag}", pathlib.PurePosixPath(PROJECT)))
        note(sync, r, keep=r"SECURITY|rror")
        assert r.returncode == 0 and r.stdout == b"", r.stderr.decode()[-3000:]
        err = r.stderr.decode()
        assert f"WARNING: SECURITY: Blocked 1 skills: {bad}\n" in err
        folder = r_root / PROJECT.lstrip("/") / "scanned"
        assert not (folder / bad).exists() and (folder / good / "SKILL.md").is_file()
    finally:
        graph.execute_query("MATCH (n:VelmarisPackageE2E) DETACH DELETE n")


def test_without_libcurl_the_model_download_says_so(root):
    # The archive does not carry libcurl and a minimal root has none: what needs it names it.
    r_root, d = root
    env = {"PATH": "/usr/bin:/bin", "HOME": "/home/nocurl", "XDG_CACHE_HOME": "/home/nocurl/.cache",
           "HF_HOME": "/home/nocurl/hf", "VELMARIS_MODEL_HUB_URL": f"https://127.0.0.1:{closed_port()}"}
    warmup = [f"{d}/bin/velmaris", "hook", "status", "--warmup"]
    r = in_root(r_root, warmup, env=env)
    note(warmup, r, keep=r"libcurl")
    assert "cannot load libcurl: libcurl.so.4: cannot open shared object file" in (r.stdout + r.stderr).decode()
    assert not list((r_root / "home" / "nocurl").rglob("model.safetensors"))
