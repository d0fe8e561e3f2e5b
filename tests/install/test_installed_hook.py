"""`velmaris hook install` from an installation (`cmake --install`), and the command it writes run as
the host runs it: the exact `command` text of the settings file through `sh -c`, in the project,
with no uv on PATH (/usr/bin:/bin), a private HOME, CLAUDE_PROJECT_DIR and the prompt's payload on
standard input. `hook install` finds uv on the PATH of its own call (a folder holding only the
pinned uv) and checks the runner before it writes anything. Needs the seeded Neo4j fixture
(VELMARIS_TEST_NEO4J_URI, VELMARIS_TEST_NEO4J_PASSWORD)."""
import json
import pathlib
import shutil
import subprocess

import pytest

from velmaris_testing import (INDEX, ReleaseSite, host_hook_env, install_velmaris, neo4j_env, prompt_payload,
                              run_as_host)

RUST = "rust-ownership-borrowing"
RUST_PROMPT = "How do I fix a borrow checker error in rust"
SYNC = "run graviloom hook sync"
NOT_STARTED = "The runner does not start Velmaris, so no hook was written"


@pytest.fixture(scope="module")
def uv_dir(uv, tmp_path_factory) -> pathlib.Path:
    """A folder that holds the pinned uv and nothing else, for the PATH of `hook install`."""
    folder = tmp_path_factory.mktemp("uv-only")
    (folder / "uv").symlink_to(uv)
    return folder


@pytest.fixture()
def home(tmp_path):
    path = tmp_path / "home"
    path.mkdir()
    return path


@pytest.fixture()
def project(tmp_path):
    path = tmp_path / "project"
    path.mkdir()
    return path


def hook(d, *args, cwd, home, path):
    """`D/bin/velmaris hook ARGS` with `path` as PATH, as a user runs it in a shell."""
    return subprocess.run([str(d / "bin" / "velmaris"), "hook", *args], capture_output=True, cwd=cwd, timeout=180,
                          env={"PATH": path, "HOME": str(home), "LANG": "C.UTF-8"})


def install(d, *args, cwd, home, uv_dir):
    return hook(d, "install", *args, cwd=cwd, home=home, path=f"{uv_dir}:/usr/bin:/bin")


def commands(settings: pathlib.Path, event: str):
    """The command texts of one event in a settings file."""
    doc = json.loads(settings.read_text())
    return [c["command"] for e in doc.get("hooks", {}).get(event, []) for c in e.get("hooks", [])]


def sync_command(settings: pathlib.Path) -> str:
    [command] = [c for c in commands(settings, "UserPromptSubmit") if SYNC in c]
    return command


def synced(project: pathlib.Path):
    folder = project / ".claude" / "skills"
    return json.loads((folder / INDEX).read_text()), sorted(p.name for p in folder.iterdir() if p.is_dir())


def test_local_install_runs_through_the_runner(installation, uv, uv_dir, neo4j, home, project):
    r = install(installation, cwd=project, home=home, uv_dir=uv_dir)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    settings = project / ".claude" / "settings.json"
    command = sync_command(settings)
    assert command == (f"{uv_dir}/uv --directory {installation.resolve()} {SYNC} "
                       f"--skills-folder {project}/.claude/skills")
    assert command in r.stdout.decode()
    # Again: already there, nothing added.
    again = install(installation, cwd=project, home=home, uv_dir=uv_dir)
    assert again.returncode == 0 and sync_command(settings) == command

    env = host_hook_env(home, project, **neo4j_env(neo4j))
    run = run_as_host(command, project, env, stdin=prompt_payload(RUST_PROMPT, project))
    assert (run.returncode, run.stdout) == (0, b""), run.stderr.decode()
    index, names = synced(project)
    assert index["last_query"] == RUST_PROMPT and RUST in names

    # uninstall drops the sync entry; the settings file stays.
    gone = hook(installation, "uninstall", cwd=project, home=home, path="/usr/bin:/bin")
    assert gone.returncode == 0, gone.stdout.decode()
    assert not [c for c in commands(settings, "UserPromptSubmit") if SYNC in c]


def test_global_install_syncs_into_the_hosts_project(installation, uv_dir, neo4j, home, project, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    r = install(installation, "--scope", "global", cwd=elsewhere, home=home, uv_dir=uv_dir)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    settings = home / ".claude" / "settings.json"
    command = sync_command(settings)
    assert "--skills-folder" not in command and command.endswith(SYNC)
    assert not (elsewhere / ".claude" / "settings.json").exists()
    # The hook finds the project from CLAUDE_PROJECT_DIR (the runner starts it in D), and its
    # Neo4j settings in the project's .env.
    (project / ".env").write_text(f"NEO4J_URI={neo4j['uri']}\nNEO4J_PASSWORD={neo4j['password']}\n")
    run = run_as_host(command, project, host_hook_env(home, project), stdin=prompt_payload(RUST_PROMPT, project))
    assert (run.returncode, run.stdout) == (0, b""), run.stderr.decode()
    index, names = synced(project)
    assert index["last_query"] == RUST_PROMPT and RUST in names
    assert not (installation / ".claude").exists()

    gone = hook(installation, "uninstall", "--scope", "global", cwd=elsewhere, home=home, path="/usr/bin:/bin")
    assert gone.returncode == 0, gone.stdout.decode()
    assert not [c for c in commands(settings, "UserPromptSubmit") if SYNC in c]


def test_a_deleted_environment_heals_offline(build_dir, uv_dir, neo4j, home, project, tmp_path):
    d = install_velmaris(build_dir, tmp_path / "velmaris")
    assert install(d, cwd=project, home=home, uv_dir=uv_dir).returncode == 0
    command = sync_command(project / ".claude" / "settings.json")
    shutil.rmtree(d / ".venv")
    # A HOME of its own: uv's cache is cold, every proxy is a closed port.
    cold = tmp_path / "cold-home"
    cold.mkdir()
    run = run_as_host(command, project, host_hook_env(cold, project, **neo4j_env(neo4j)),
                      stdin=prompt_payload(RUST_PROMPT, project))
    assert (run.returncode, run.stdout) == (0, b""), run.stderr.decode()
    assert "Creating virtual environment" in run.stderr.decode()
    assert RUST in synced(project)[1]


def test_installation_under_a_path_with_blanks_and_quotes(build_dir, uv_dir, neo4j, home, tmp_path):
    d = install_velmaris(build_dir, tmp_path / "it's a \"prefix\"" / "velmaris")
    project = tmp_path / "my project's"
    project.mkdir()
    assert install(d, cwd=project, home=home, uv_dir=uv_dir).returncode == 0
    command = sync_command(project / ".claude" / "settings.json")
    run = run_as_host(command, project, host_hook_env(home, project, **neo4j_env(neo4j)),
                      stdin=prompt_payload(RUST_PROMPT, project))
    assert (run.returncode, run.stdout) == (0, b""), run.stderr.decode()
    assert RUST in synced(project)[1]


def damage_pyproject(d):
    (d / "pyproject.toml").write_text("[project\nname = ")


def failing_uv(d, tmp_path):
    folder = tmp_path / "broken-uv"
    folder.mkdir()
    (folder / "uv").write_text("#!/bin/sh\necho 'uv: this uv is broken' >&2\nexit 3\n")
    (folder / "uv").chmod(0o755)
    return folder


@pytest.mark.parametrize("case", ["invalid pyproject.toml", "a uv that fails"])
@pytest.mark.parametrize("existing", [None, '{"permissions": {"allow": ["Bash(ls)"]}}\n'])
def test_a_broken_runner_writes_nothing(build_dir, uv_dir, home, project, tmp_path, case, existing):
    d = install_velmaris(build_dir, tmp_path / "velmaris")
    if case == "invalid pyproject.toml":
        damage_pyproject(d)
        path_dir, detail = uv_dir, "status 2"
    else:
        path_dir, detail = failing_uv(d, tmp_path), "status 3: uv: this uv is broken"
    settings = project / ".claude" / "settings.json"
    if existing is not None:
        settings.parent.mkdir()
        settings.write_text(existing)
    r = install(d, cwd=project, home=home, uv_dir=path_dir)
    out = r.stdout.decode()
    assert r.returncode == 1, out
    assert NOT_STARTED in out and detail in out, out
    assert settings.read_text() == existing if existing is not None else not settings.exists()


def test_a_build_tree_binary_is_not_an_installation(velmaris_bin, uv_dir, home, project):
    r = subprocess.run([str(velmaris_bin), "hook", "install"], capture_output=True, cwd=project, timeout=60,
                       env={"PATH": f"{uv_dir}:/usr/bin:/bin", "HOME": str(home)})
    assert r.returncode == 1 and "not installed with its runner" in r.stdout.decode()
    assert not (project / ".claude" / "settings.json").exists()


def test_session_start_update_check_runs_through_the_runner(installation, uv_dir, home, project):
    assert install(installation, cwd=project, home=home, uv_dir=uv_dir).returncode == 0
    [command] = [c for c in commands(project / ".claude" / "settings.json", "SessionStart")
                 if "hook update-check" in c]
    assert command.endswith("run graviloom hook update-check")
    with ReleaseSite({"latest": "9.9.9", "latestStable": "9.9.9", "versions": []}) as site:
        run = run_as_host(command, project, host_hook_env(home, project, VELMARIS_RELEASE_SITE=site.url),
                          stdin=json.dumps({"hook_event_name": "SessionStart", "source": "startup"}).encode())
    assert run.returncode == 0, run.stderr.decode()
    assert "[Velmaris] Update available: 9.9.9" in run.stderr.decode()
