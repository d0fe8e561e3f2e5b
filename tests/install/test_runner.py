"""The installation's runner: `cmake --install` lays out D/bin/velmaris and a small uv project in D
whose `graviloom` command runs it, and `uv --directory D run graviloom ARGS...` (the command the
host runs) passes arguments, standard input and output and the exit status through, builds the
project offline on its first run and heals when its environment is deleted. uv is the pinned PyPI
release (tests/requirements.txt), started by its absolute path with no uv or Python tool on PATH
and a fresh HOME, so its cache starts cold. The Neo4j cases need the seeded fixture
(VELMARIS_TEST_NEO4J_URI, VELMARIS_TEST_NEO4J_PASSWORD)."""
import json
import pathlib
import re
import shlex
import shutil
import subprocess
import tomllib

import pytest

from velmaris_testing import INDEX, host_hook_env, install_velmaris, neo4j_env, prompt_payload, run_as_host

RUST = "rust-ownership-borrowing"
RUST_PROMPT = "How do I fix a borrow checker error in rust"


def runner_command(uv, prefix, *args):
    """The command text a host runs for `velmaris ARGS` through the installation at `prefix`."""
    return shlex.join([str(uv), "--directory", str(prefix), "run", "graviloom", *args])


SOURCE = pathlib.Path(__file__).resolve().parents[2]


def version(binary) -> str:
    out = subprocess.run([str(binary), "--version"], capture_output=True, check=True).stdout.decode()
    return out.split()[-1]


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


def test_layout(installation, velmaris_bin):
    d = installation
    assert (d / "bin" / "velmaris").read_bytes() == velmaris_bin.read_bytes()
    for name in ("THIRD-PARTY-NOTICES", "neo4j-default-password", "release-site", "portal-url"):
        assert (d / "bin" / name).read_bytes() == (velmaris_bin.parent / name).read_bytes()
    assert (d / "bin" / "neo4j-default-password").stat().st_mode & 0o777 == 0o600
    project = tomllib.loads((d / "pyproject.toml").read_text())
    assert project["project"]["name"] == "velmaris-runner"
    assert project["project"]["version"] == version(velmaris_bin)
    assert project["project"]["requires-python"] == ">=3.8"
    assert project["build-system"]["build-backend"] == "uv_build"
    assert project["tool"]["uv"] == {"offline": True, "python-downloads": "manual", "build-backend": {
        "module-name": "velmaris_runner", "data": {"scripts": "runner-bin"}}}
    assert (d / "src" / "velmaris_runner" / "__init__.py").is_file()
    script = d / "runner-bin" / "graviloom"
    assert script.stat().st_mode & 0o111
    assert script.read_text().splitlines()[0] == "#!/bin/sh"
    # The script names no path of this installation: it finds bin/velmaris from its own place.
    assert script.read_bytes() == (SOURCE / "runner" / "graviloom").read_bytes()
    assert str(d) not in script.read_text()


def test_passes_arguments_output_and_status_through(installation, uv, home, project):
    env = host_hook_env(home, project)
    # The first run builds the project into D/.venv (cold cache, offline) and says so on stderr only.
    first = run_as_host(runner_command(uv, installation, "--version"), project, env)
    assert first.returncode == 0, first.stderr.decode()
    assert first.stdout.decode() == f"velmaris {version(installation / 'bin' / 'velmaris')}\n"
    assert (installation / ".venv" / "bin" / "graviloom").is_file() and (installation / "uv.lock").is_file()
    # Warm: nothing from uv at all; an argument with blanks and quotes arrives as one word, and
    # the command line's status (2 for a usage error) is the runner's.
    again = run_as_host(runner_command(uv, installation, "--version"), project, env)
    assert (again.returncode, again.stdout, again.stderr) == (0, first.stdout, b"")
    odd = "a b'c \"$HOME\""
    usage = run_as_host(runner_command(uv, installation, "hook", odd), project, env)
    assert usage.returncode == 2 and usage.stdout == b""
    assert odd in usage.stderr.decode()
    direct = subprocess.run([str(installation / "bin" / "velmaris"), "hook", odd], capture_output=True)
    assert (usage.returncode, usage.stderr) == (direct.returncode, direct.stderr)


def test_standard_input_reaches_the_hook(installation, uv, neo4j, home, project):
    folder = project / ".claude" / "skills"
    command = runner_command(uv, installation, "hook", "sync", "--skills-folder", str(folder))
    r = run_as_host(command, project, host_hook_env(home, project, **neo4j_env(neo4j)),
                    stdin=prompt_payload(RUST_PROMPT, project))
    assert r.returncode == 0 and r.stdout == b"", r.stderr.decode()
    assert json.loads((folder / INDEX).read_text())["last_query"] == RUST_PROMPT
    assert (folder / RUST / "SKILL.md").is_file()


def test_heals_offline_after_its_environment_is_deleted(build_dir, uv, tmp_path, home, project):
    d = install_velmaris(build_dir, tmp_path / "velmaris")
    command = runner_command(uv, d, "--version")
    assert run_as_host(command, project, host_hook_env(home, project)).returncode == 0
    shutil.rmtree(d / ".venv")
    # Again with a cold cache: a second fresh HOME.
    other = tmp_path / "other-home"
    other.mkdir()
    r = run_as_host(command, project, host_hook_env(other, project))
    assert r.returncode == 0 and r.stdout.startswith(b"velmaris "), r.stderr.decode()
    assert "Creating virtual environment" in r.stderr.decode()
    assert (d / ".venv" / "bin" / "graviloom").is_file()


# (CMake's own install rules refuse a prefix with a backslash.)
@pytest.mark.parametrize("name", ["with blanks", "it's \"quoted\" $HOME `x` ;|&", "line\nbreak"])
def test_prefix_with_blanks_quotes_and_shell_words(build_dir, uv, tmp_path, home, project, name):
    d = install_velmaris(build_dir, tmp_path / name / "velmaris")
    r = run_as_host(runner_command(uv, d, "--version"), project, host_hook_env(home, project))
    assert r.returncode == 0 and r.stdout.startswith(b"velmaris "), r.stderr.decode()


def test_relative_prefix_works(build_dir, uv, tmp_path, home, project):
    r = subprocess.run(["cmake", "--install", str(build_dir), "--prefix", "rel/velmaris"], cwd=tmp_path,
                       capture_output=True)
    assert r.returncode == 0, r.stderr.decode()
    d = tmp_path / "rel" / "velmaris"
    r = run_as_host(runner_command(uv, d, "--version"), project, host_hook_env(home, project))
    assert r.returncode == 0, r.stderr.decode()


def test_destdir_is_where_the_files_go_not_the_path_they_name(build_dir, tmp_path):
    stage, prefix = tmp_path / "stage", tmp_path / "opt" / "velmaris"
    install_velmaris(build_dir, prefix, DESTDIR=str(stage))
    staged = pathlib.Path(str(stage) + str(prefix))
    assert not prefix.exists() and (staged / "bin" / "velmaris").is_file()
    assert str(stage) not in (staged / "runner-bin" / "graviloom").read_text()


@pytest.mark.parametrize("run_first", [False, True], ids=["unpacked", "moved-after-first-run"])
def test_installation_works_wherever_its_folder_is_moved(build_dir, uv, tmp_path, home, project, run_first):
    # What an unpacked release archive does: the folder was laid out somewhere else.
    d = install_velmaris(build_dir, tmp_path / "built" / "velmaris")
    if run_first:
        assert run_as_host(runner_command(uv, d, "--version"), project, host_hook_env(home, project)).returncode == 0
    moved = tmp_path / "elsewhere it's" / "velmaris"
    moved.parent.mkdir()
    d.rename(moved)
    # The old place holds another binary that must not be the one run.
    decoy = tmp_path / "built" / "velmaris" / "bin" / "velmaris"
    decoy.parent.mkdir(parents=True)
    decoy.write_text("#!/bin/sh\necho decoy\n")
    decoy.chmod(0o755)
    r = run_as_host(runner_command(uv, moved, "--version"), project, host_hook_env(home, project))
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode() == f"velmaris {version(moved / 'bin' / 'velmaris')}\n"
    # Run directly too, from another working directory, and through a relative path.
    direct = subprocess.run(["runner-bin/graviloom", "--version"], cwd=moved, capture_output=True)
    assert (direct.returncode, direct.stdout) == (0, r.stdout), direct.stderr.decode()
    assert subprocess.run([str(moved / ".venv" / "bin" / "graviloom"), "--version"], cwd=project,
                          capture_output=True).stdout == r.stdout


def test_runner_without_a_binary_says_so(tmp_path):
    # A runner copied out of its installation has no bin/velmaris above it.
    lone = tmp_path / "runner-bin"
    lone.mkdir()
    shutil.copy(SOURCE / "runner" / "graviloom", lone / "graviloom")
    r = subprocess.run([str(lone / "graviloom"), "--version"], capture_output=True)
    assert r.returncode == 127 and r.stdout == b""
    assert "no bin/velmaris" in r.stderr.decode()


def test_a_new_version_rebuilds_the_project(build_dir, uv, tmp_path, home, project):
    # Installing another release over D changes pyproject.toml; uv rebuilds and relocks, offline.
    d = install_velmaris(build_dir, tmp_path / "velmaris")
    command = runner_command(uv, d, "--version")
    assert run_as_host(command, project, host_hook_env(home, project)).returncode == 0
    pyproject = d / "pyproject.toml"
    pyproject.write_text(re.sub(r'(?m)^version = ".*"$', 'version = "99.0"', pyproject.read_text()))
    r = run_as_host(command, project, host_hook_env(home, project))
    assert r.returncode == 0, r.stderr.decode()
    assert 'version = "99.0"' in (d / "uv.lock").read_text()
