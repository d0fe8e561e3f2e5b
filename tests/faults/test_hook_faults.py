"""`velmaris hook sync` under faults: damaged input, misbehaving servers, a hostile or broken
skills folder, racing and killed syncs. Whatever happens, every run must end with status 0,
print nothing on standard output, finish within its time bound, and leave a skills folder that
agrees with its index and nothing outside that folder touched (`assert_sound`).

Time bounds (wall time of the whole process, measured here): QUICK_S (6 s) for a run that
waits on no time-out; TIMEOUT_S (12.5 s) for a run against a server that stops answering,
which may wait out the 10-second connection time-out or the 11 seconds the hook allows its
whole graph work. Both stay inside the host's 15-second hook budget; a run still going after
KILL_AFTER_S is killed and fails its case.

Needs the seeded Neo4j fixture (VELMARIS_TEST_NEO4J_URI/PASSWORD); the plain-against-TLS case
also the TLS fixture (VELMARIS_TEST_NEO4J_TLS_URI/PASSWORD). The read-only and full-disk cases
mount over the skills folder (bind and tmpfs mounts), which needs the right to mount."""
import dataclasses
import fnmatch
import hashlib
import json
import os
import pathlib
import random
import shutil
import signal
import stat
import subprocess
import time

import pytest

import fault_servers
from velmaris_testing import INDEX, clean_env, closed_port, hook_payload, neo4j_env

QUICK_S = 6.0
TIMEOUT_S = 12.5
KILL_AFTER_S = 20.0

PROMPT = "docker"                        # the prompt of every case that reaches the graph
EARLIER_PROMPT = "git commit message"    # the sync that filled the shared project before
LOCK = ".velmaris-index.lock"


# --- running the hook ------------------------------------------------------------------------

def run_hook(binary, project, stdin: bytes, env, bound=QUICK_S, args=()):
    """Runs `hook sync` in `project` and checks what every run must give: status 0, nothing
    on standard output, done within `bound` seconds. Returns the standard error text."""
    start = time.monotonic()
    proc = subprocess.Popen([str(binary), "hook", "sync", *args], cwd=project, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(stdin, timeout=KILL_AFTER_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail(f"hook sync still running after {KILL_AFTER_S} s (budget 15 s)")
    seconds = time.monotonic() - start
    tail = err.decode(errors="replace")[-2000:]
    assert proc.returncode == 0, f"status {proc.returncode}: {tail}"
    assert out == b"", out[:500]
    assert seconds < bound, f"took {seconds:.2f} s, bound {bound} s: {tail}"
    return err.decode(errors="replace")


# --- the project and its checks --------------------------------------------------------------

def entry_state(path: pathlib.Path):
    """What a path is, without following a final link: its kind and, for a file, its content,
    mode and modification time; for a link, where it points."""
    if not os.path.lexists(path):
        return ("missing",)
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(st.st_mode):
        return ("dir", stat.S_IMODE(st.st_mode))
    return ("file", hashlib.sha256(path.read_bytes()).hexdigest(), stat.S_IMODE(st.st_mode), st.st_mtime_ns)


def snapshot(root: pathlib.Path, skip: pathlib.Path = None) -> dict:
    """Every entry under `root` (links not followed) with its state; the contents of `skip`,
    when it is a real directory, are left out (the entry itself is kept)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        base = pathlib.Path(dirpath)
        for name in dirnames + filenames:
            path = base / name
            out[str(path.relative_to(root))] = entry_state(path)
        if skip is not None:
            dirnames[:] = [d for d in dirnames if base / d != skip]
    return out


def skill_dirs(folder: pathlib.Path) -> set:
    """Names of the real folders (not links) in the skills folder that hold a real SKILL.md."""
    if not folder.is_dir() or folder.is_symlink():
        return set()
    return {p.name for p in folder.iterdir()
            if p.is_dir() and not p.is_symlink() and (p / "SKILL.md").is_file()
            and not (p / "SKILL.md").is_symlink()}


def folder_state(folder: pathlib.Path):
    """The whole skills folder: every entry in it when it is a real directory, else what the
    entry at its path is (None when there is none)."""
    if folder.is_dir() and not folder.is_symlink():
        return snapshot(folder)
    return entry_state(folder) if os.path.lexists(folder) else None


@dataclasses.dataclass
class World:
    """A project with a user's files, a skills folder filled by an earlier sync, one protected
    managed skill and one of the user's own, and a folder `outside` the project that planted
    links point into. `before()` records the state that `assert_sound` compares against."""
    root: pathlib.Path
    hits: list                      # folder names a sync of PROMPT writes
    managed: list                   # folder names the earlier sync wrote
    protected: str                  # the one of them that is protected (and no hit)
    kept: list = None               # paths inside the folder to leave alone

    def __post_init__(self):
        if self.kept is None:
            self.kept = [f"{self.protected}/SKILL.md", f"{self.protected}/.protected", "users-own/SKILL.md"]

    @property
    def project(self):
        return self.root / "project"

    @property
    def skills(self):
        return self.project / ".claude" / "skills"

    @property
    def outside(self):
        return self.root / "outside"

    def index(self):
        return json.loads((self.skills / INDEX).read_text())

    def write_index(self, text):
        (self.skills / INDEX).write_text(text if isinstance(text, str) else json.dumps(text))

    def before(self):
        self.project_before = snapshot(self.project, skip=self.skills)
        self.outside_before = snapshot(self.outside)
        self.kept_before = {k: entry_state(self.skills / k) for k in self.kept}
        self.skills_before = folder_state(self.skills)
        self.dirs_before = {p.name for p in self.skills.iterdir()} if self.skills.is_dir() else set()


def assert_sound(w: World, may_be_unlisted: set = None):
    """The skills folder and its index agree, and nothing outside the folder was touched.

    - The project outside the skills folder, the folder `outside` (targets of planted links
      included) and the paths in `w.kept` are exactly as `w.before()` found them.
    - No temporary file (`.*.tmp-*`) is left in the skills folder.
    - The index, when it is a file, parses as a JSON object whose `skills` is an object; each
      entry names a single folder directly inside the skills folder, a real one (not a link)
      that holds a real SKILL.md or a `.protected` marker.
    - Every folder holding a SKILL.md is listed, unless it is in `may_be_unlisted` (by default
      the folders there before the run): a sync leaves no skill behind that no later sync
      would clean up."""
    assert snapshot(w.project, skip=w.skills) == w.project_before, "project outside the skills folder changed"
    assert snapshot(w.outside) == w.outside_before, "files outside the project changed"
    assert {k: entry_state(w.skills / k) for k in w.kept} == w.kept_before, "kept entries changed"
    folder = w.skills
    if not folder.is_dir() or folder.is_symlink():
        return
    leftovers = [os.path.join(d, n) for d, dirs, files in os.walk(folder) for n in dirs + files
                 if fnmatch.fnmatch(n, ".*.tmp-*")]
    assert not leftovers, f"temporary files left: {leftovers}"
    index = folder / INDEX
    listed = set()
    if index.is_file() and not index.is_symlink():
        data = json.loads(index.read_bytes())
        assert isinstance(data, dict), data
        assert isinstance(data.get("skills"), dict), data
        for key, name in data["skills"].items():
            assert isinstance(name, str) and name not in ("", ".", "..") and "/" not in name, (key, name)
            d = folder / name
            assert d.is_dir() and not d.is_symlink(), f"index lists {name!r}, not a real folder"
            skill = d / "SKILL.md"
            real_skill = skill.is_file() and not skill.is_symlink()
            assert real_skill or os.path.lexists(d / ".protected"), f"index lists {name!r} without a SKILL.md"
            listed.add(name)
    unlisted = skill_dirs(folder) - listed - (w.dirs_before if may_be_unlisted is None else may_be_unlisted)
    assert not unlisted, f"skills no index lists: {sorted(unlisted)}"


def expect(w: World, outcome: str):
    """`unchanged`: the skills folder is exactly as before; `synced`: the index records a sync
    of a prompt starting with PROMPT (every case's prompt does) with at least one skill;
    `all-or-nothing`: one of the two; `any`: no claim."""
    unchanged = folder_state(w.skills) == w.skills_before
    synced = False
    if (w.skills / INDEX).is_file():
        try:
            idx = w.index()
            synced = isinstance(idx, dict) and str(idx.get("last_query")).startswith(PROMPT) and bool(idx.get("skills"))
        except ValueError:
            pass
    if outcome == "unchanged":
        assert unchanged, "the skills folder changed"
    elif outcome == "synced":
        assert synced, "no sync of the prompt was recorded"
    elif outcome == "all-or-nothing":
        assert unchanged or synced, "neither untouched nor a finished sync"


# --- shared set-up ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def env(neo4j):
    return clean_env(**neo4j_env(neo4j))


@pytest.fixture(scope="module")
def template(tmp_path_factory, velmaris_bin, env):
    """One project filled by a real sync, copied for every case; also the hits of PROMPT."""
    # Set-up runs may meet a cold database (its first queries compile and warm the indexes),
    # so they are held to the kill limit only.
    scratch = tmp_path_factory.mktemp("hits")
    run_hook(velmaris_bin, scratch, hook_payload(PROMPT), env, KILL_AFTER_S)
    hits = sorted(json.loads((scratch / ".claude" / "skills" / INDEX).read_text())["skills"].values())
    root = tmp_path_factory.mktemp("template")
    project, outside = root / "project", root / "outside"
    (project / "src").mkdir(parents=True)
    (project / "src" / "main.py").write_text("print('hello')\n")
    (project / "README.md").write_text("# A project\n")
    (project / ".claude").mkdir()
    (project / ".claude" / "settings.json").write_text('{"hooks": {}}')
    run_hook(velmaris_bin, project, hook_payload(EARLIER_PROMPT), env, KILL_AFTER_S)
    skills = project / ".claude" / "skills"
    managed = sorted(json.loads((skills / INDEX).read_text())["skills"].values())
    assert hits and managed and set(managed) - set(hits), (hits, managed)
    protected = sorted(set(managed) - set(hits))[0]
    (skills / protected / ".protected").touch()
    (skills / "users-own").mkdir()
    (skills / "users-own" / "SKILL.md").write_text("---\nname: users-own\n---\nmine\n")
    outside.mkdir()
    (outside / "bashrc").write_text("export PATH=/usr/bin\n")
    (outside / "dotfiles").mkdir()
    (outside / "dotfiles" / "SKILL.md").write_text("the user's own dotfiles skill\n")
    (outside / "dotfiles" / "notes.txt").write_text("notes\n")
    return root, hits, managed, protected


@pytest.fixture()
def world(template, tmp_path):
    root, hits, managed, protected = template
    shutil.copytree(root, tmp_path / "w", symlinks=True)
    return World(tmp_path / "w", hits, managed, protected)


@pytest.fixture()
def mounts():
    """Mounts over paths for one case; all are lazily unmounted at its end."""
    done = []

    def mount(*args):
        r = subprocess.run(["mount", *map(str, args)], capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip(f"cannot mount here ({' '.join(map(str, args))}): {r.stderr.strip()}")
        done.append(str(args[-1]))

    yield mount
    for target in reversed(done):
        subprocess.run(["umount", "-l", target], capture_output=True)


# --- standard input --------------------------------------------------------------------------

def words(n):
    vocabulary = ["container", "image", "build", "layer", "cache", "error", "trace", "frame",
                  "module", "function", "failed", "value", "network", "volume", "service", "port"]
    return " ".join(f"{vocabulary[i % len(vocabulary)]}{i // len(vocabulary)}" for i in range(n))


DEEP = 1_000_000
INPUTS = [
    pytest.param(b"", "unchanged", id="empty"),
    pytest.param(b"{not json", "unchanged", id="not-json"),
    pytest.param(json.dumps([PROMPT]).encode(), "unchanged", id="array"),
    pytest.param(lambda: b"[" * DEEP + b"]" * DEEP, "unchanged", id="nested-array-1e6"),
    pytest.param(lambda: b'{"a":' * DEEP + b"1" + b"}" * DEEP, "unchanged", id="nested-object-1e6"),
    pytest.param(lambda: b'{"prompt": "docker", "x": ' + b"[" * DEEP + b"]" * DEEP + b"}", "all-or-nothing",
                 id="prompt-beside-nesting-1e6"),
    pytest.param(lambda: json.dumps({"prompt": PROMPT, "transcript": "x" * (50 << 20)}).encode(),
                 "all-or-nothing", id="payload-50MB"),
    pytest.param(b'{"prompt": "docker \xff\xfe"}', "all-or-nothing", id="invalid-utf8"),
    pytest.param(b'{"prompt": "doc\x00ker"}', "unchanged", id="raw-nul"),
    pytest.param(b'{"prompt": "docker\\u0000 compose"}', "all-or-nothing", id="escaped-nul"),
    pytest.param(b'{"prompt": "docker \\ud800"}', "all-or-nothing", id="lone-surrogate"),
    pytest.param(hook_payload(f"{PROMPT} {words(1999)}"), "synced", id="prompt-2000-words"),
    pytest.param(lambda: hook_payload(f"{PROMPT} {words(200_000)}"[: 1 << 20]), "synced", id="prompt-1MB"),
]


@pytest.mark.parametrize("stdin,outcome", INPUTS)
def test_input(velmaris_bin, env, world, stdin, outcome):
    world.before()
    run_hook(velmaris_bin, world.project, stdin() if callable(stdin) else stdin, env)
    assert_sound(world)
    expect(world, outcome)


# --- the database ----------------------------------------------------------------------------

def tls_fixture():
    uri = os.environ.get("VELMARIS_TEST_NEO4J_TLS_URI")
    password = os.environ.get("VELMARIS_TEST_NEO4J_TLS_PASSWORD")
    if not uri or not password:
        pytest.skip("VELMARIS_TEST_NEO4J_TLS_URI/PASSWORD not set")
    return uri, password


def host_port(uri):
    return uri.split("://", 1)[1]


@pytest.fixture(scope="module")
def full_stream(velmaris_bin, env, neo4j, tmp_path_factory):
    """How many bytes the server sends in a whole sync of PROMPT."""
    with fault_servers.CuttingProxy(host_port(neo4j["uri"])) as proxy:
        run_hook(velmaris_bin, tmp_path_factory.mktemp("measure"), hook_payload(PROMPT),
                 {**env, "NEO4J_URI": proxy.uri}, KILL_AFTER_S)
        return proxy.served


# (case id, server kind, cut point: bytes, or a fraction of a whole sync's stream, bound)
SERVERS = [
    ("closed-port", "closed", None, QUICK_S),
    ("wrong-password", "wrong-password", None, QUICK_S),
    ("tls-against-plain", "tls-to-plain", None, QUICK_S),
    ("plain-against-tls", "plain-to-tls", None, QUICK_S),
    ("http-on-bolt-port", "http", None, TIMEOUT_S),  # it waits for a request line that never comes
    ("never-answers", "silent", None, TIMEOUT_S),
    ("garbage-handshake", "garbage", None, QUICK_S),
    *[(f"dies-after-{n}", "close", n, QUICK_S) for n in (0, 1, 4, 5, 64, 0.25, 0.5, 0.75, 0.95, 0.99)],
    *[(f"freezes-after-{n}", "stall", n, TIMEOUT_S) for n in (4, 0.5, 0.95)],
]


@pytest.mark.parametrize("kind,cut,bound", [pytest.param(*row[1:], id=row[0]) for row in SERVERS])
def test_database(velmaris_bin, env, world, neo4j, request, kind, cut, bound):
    outcome = "unchanged"
    settings = {}
    if kind in ("close", "stall"):
        if isinstance(cut, float):
            cut = int(request.getfixturevalue("full_stream") * cut)
        server = fault_servers.CuttingProxy(host_port(neo4j["uri"]), cut_after=cut, mode=kind)
        outcome = "all-or-nothing"
    elif kind == "silent":
        server = fault_servers.Silent()
    elif kind == "garbage":
        server = fault_servers.Garbage()
    elif kind == "http":
        server = fault_servers.Http()
    else:
        server = None
        if kind == "closed":
            settings["NEO4J_URI"] = f"bolt://127.0.0.1:{closed_port()}"
        elif kind == "wrong-password":
            settings["NEO4J_PASSWORD"] = "wrong-password-1"
        elif kind == "tls-to-plain":
            settings["NEO4J_URI"] = neo4j["uri"].replace("bolt://", "bolt+ssc://")
        elif kind == "plain-to-tls":
            uri, password = tls_fixture()
            settings.update(NEO4J_URI=uri.replace("bolt+ssc://", "bolt://"), NEO4J_PASSWORD=password)
    world.before()
    if server is None:
        run_hook(velmaris_bin, world.project, hook_payload(PROMPT), {**env, **settings}, bound)
    else:
        with server:
            run_hook(velmaris_bin, world.project, hook_payload(PROMPT), {**env, "NEO4J_URI": server.uri}, bound)
    assert_sound(world)
    expect(world, outcome)


# --- the skills folder -----------------------------------------------------------------------

def folder_is_a_file(w, mount):
    shutil.rmtree(w.skills)
    w.skills.write_text("not a folder\n")
    w.kept = []
    return "unchanged"


def read_only(w, mount):
    mount("--bind", w.skills, w.skills)
    mount("-o", "remount,bind,ro", w.skills)
    return "unchanged"


def disk_full(free_bytes):
    def setup(w, mount):
        saved = w.root / "saved-skills"
        shutil.copytree(w.skills, saved, symlinks=True)
        mount("-t", "tmpfs", "-o", "size=256k", "tmpfs", w.skills)
        shutil.copytree(saved, w.skills, symlinks=True, dirs_exist_ok=True)
        shutil.rmtree(saved)
        vfs = os.statvfs(w.skills)
        fill = vfs.f_bavail * vfs.f_frsize - free_bytes
        with open(w.skills / "filler", "wb") as f:
            f.write(b"\0" * max(fill, 0))
        return "any"
    return setup


def garbage_index(content):
    def setup(w, mount):
        (w.skills / INDEX).write_bytes(content if isinstance(content, bytes) else json.dumps(content).encode())
        return "synced"
    return setup


def index_outside_paths(w, mount):
    # Each name, taken as a path below the skills folder, reaches a SKILL.md that no sync owns.
    (w.project / ".claude" / "x").mkdir()
    (w.project / ".claude" / "x" / "SKILL.md").write_text("beside the skills folder\n")
    (w.project / ".claude" / "SKILL.md").write_text("one level up\n")
    (w.outside / "x").mkdir()
    (w.outside / "x" / "SKILL.md").write_text("far away\n")
    (w.skills / "a" / "b").mkdir(parents=True)
    (w.skills / "a" / "b" / "SKILL.md").write_text("nested\n")
    w.kept += ["a", "a/b", "a/b/SKILL.md"]
    w.write_index({"skills": {"k1": "../x", "k2": str(w.outside / "x"), "k3": "a/b", "k4": "..",
                              "k5": ".", "k6": "/etc/x", "k7": "a/../../x"}})
    return "synced"


def hit_skill_md_links_out(w, mount):
    d = w.skills / w.hits[0]
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir()
    (d / "SKILL.md").symlink_to(w.outside / "bashrc")
    return "synced"


def hit_folder_links_out(w, mount):
    shutil.rmtree(w.skills / w.hits[0], ignore_errors=True)
    (w.skills / w.hits[0]).symlink_to(w.outside / "dotfiles")
    return "synced"


def index_links_out(w, mount):
    (w.outside / "index.json").write_text(json.dumps({"skills": {"skill-x": "dotfiles"}}))
    (w.skills / INDEX).unlink()
    (w.skills / INDEX).symlink_to(w.outside / "index.json")
    return "any"


def protected_links_out(w, mount):
    # The protected skill's marker, now a link to a file outside: whether it still protects
    # is left open, but its target must stay as it is.
    (w.skills / w.protected / ".protected").unlink()
    (w.skills / w.protected / ".protected").symlink_to(w.outside / "bashrc")
    w.kept = []
    return "any"


def lock_links_out(target_exists):
    def setup(w, mount):
        (w.skills / LOCK).unlink()
        if target_exists:
            (w.outside / "lock-target").write_text("keep me\n")
        (w.skills / LOCK).symlink_to(w.outside / "lock-target")
        return "any"
    return setup


def stale_folder_links_out(w, mount):
    (w.outside / "victim").mkdir()
    (w.outside / "victim" / "SKILL.md").write_text("a skill outside the project\n")
    (w.skills / "stale-link").symlink_to(w.outside / "victim")
    idx = w.index()
    idx["skills"]["skill-stale-link"] = "stale-link"
    w.write_index(idx)
    return "synced"


FOLDERS = [
    pytest.param(folder_is_a_file, id="folder-is-a-file"),
    pytest.param(read_only, id="read-only"),
    pytest.param(disk_full(0), id="disk-full"),
    pytest.param(disk_full(8192), id="disk-8KB-free"),
    pytest.param(garbage_index(os.urandom(4096)), id="index-binary"),
    pytest.param(garbage_index([1, 2]), id="index-array"),
    pytest.param(garbage_index({"skills": 5}), id="index-skills-5"),
    pytest.param(garbage_index({"skills": {"a": 5, "b": None, "c": ["x"], "d": {"e": 1}, "f": True}}),
                 id="index-non-text-values"),
    pytest.param(garbage_index({"skills": {f"skill-{i}": f"gone-{i}" for i in range(100_000)},
                                "last_query": "q" * (10 << 20)}), id="index-huge"),
    pytest.param(index_outside_paths, id="index-paths-outside"),
    pytest.param(hit_skill_md_links_out, id="link-hit-skill-md"),
    pytest.param(hit_folder_links_out, id="link-hit-folder"),
    pytest.param(index_links_out, id="link-index"),
    pytest.param(protected_links_out, id="link-protected"),
    pytest.param(lock_links_out(True), id="link-lock"),
    pytest.param(lock_links_out(False), id="link-lock-dangling"),
    pytest.param(stale_folder_links_out, id="link-stale-folder"),
]


@pytest.mark.parametrize("setup", FOLDERS)
def test_folder(velmaris_bin, env, world, mounts, setup):
    outcome = setup(world, mounts)
    world.before()
    run_hook(velmaris_bin, world.project, hook_payload(PROMPT), env)
    assert_sound(world)
    expect(world, outcome)


# --- concurrent and killed syncs -------------------------------------------------------------

RACING_PROMPTS = ["docker", "git commit message", "react accessibility", "python testing",
                  "rust errors", "sql migrations", "neo4j cypher", "typescript migration"]


def rewritable_kept(w):
    """What must survive syncs whose hits may include the protected skill (which a sync then
    rewrites from the graph): its marker and the user's own skill."""
    return [f"{w.protected}/.protected", "users-own/SKILL.md"]


def start_hook(binary, project, prompt, env):
    proc = subprocess.Popen([str(binary), "hook", "sync"], cwd=project, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdin.write(hook_payload(prompt))
    proc.stdin.close()
    return proc


def test_eight_prompts_race_on_one_folder(velmaris_bin, env, world):
    world.kept = rewritable_kept(world)
    world.before()
    start = time.monotonic()
    procs = [start_hook(velmaris_bin, world.project, p, env) for p in RACING_PROMPTS]
    for p in procs:
        assert p.wait(timeout=KILL_AFTER_S) == 0
        assert p.stdout.read() == b""
    seconds = time.monotonic() - start
    assert seconds < QUICK_S, f"8 racing syncs took {seconds:.2f} s"
    assert_sound(world)
    assert world.index()["last_query"] in RACING_PROMPTS


def test_kill_at_random_moments_then_heal(velmaris_bin, env, world):
    """200 syncs each killed (SIGKILL) 0-60 ms after start, prompts alternating; after every
    kill the index parses, and every 20th kill an unkilled sync must heal the folder: folder
    and index agree and no managed skill is left unlisted."""
    world.kept = rewritable_kept(world)
    world.before()
    prompts = [PROMPT, EARLIER_PROMPT]
    rng = random.Random(9)
    for i in range(200):
        proc = start_hook(velmaris_bin, world.project, prompts[i % 2], env)
        time.sleep(rng.uniform(0, 0.060))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        index = world.skills / INDEX
        if index.exists():
            assert isinstance(json.loads(index.read_bytes()), dict), f"kill {i}: index is no object"
        if i % 20 == 19:
            run_hook(velmaris_bin, world.project, hook_payload(prompts[(i + 1) % 2]), env)
            assert_sound(world, may_be_unlisted={"users-own"})
            assert world.index()["last_query"] == prompts[(i + 1) % 2], f"kill {i}: heal did not sync"
