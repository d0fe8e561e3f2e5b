"""The velmaris process: exit statuses, which stream carries what, notices, startup errors."""
import shutil
import subprocess

import pytest

from velmaris_testing import clean_env


def run(binary, *args, env=None, cwd=None):
    return subprocess.run([str(binary), *args], capture_output=True, text=True,
                          env=env or clean_env(), cwd=cwd, timeout=30, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("args,status,stream", [
    pytest.param(["--help"], 0, "out", id="help"),
    pytest.param(["hook", "sync", "--help"], 0, "out", id="hook sync help"),
    pytest.param(["hook"], 0, "out", id="bare hook"),
    pytest.param(["--version"], 0, "out", id="version"),
    pytest.param(["hook", "bogus"], 2, "err", id="unknown hook subcommand"),
    pytest.param(["hook", "sync", "--strategy", "vector"], 2, "err", id="strategy outside choices"),
    pytest.param(["--server-port", "abc"], 2, "err", id="non-integer port"),
    pytest.param(["hook", "sync", "--limit", "many"], 2, "err", id="non-integer limit"),
])
def test_statuses_and_streams(velmaris_bin, args, status, stream):
    r = run(velmaris_bin, *args)
    assert r.returncode == status, r.stderr
    if stream == "out":
        assert r.stdout and not r.stderr
    else:
        assert r.stderr and not r.stdout
        assert "Usage:" in r.stderr


def test_version_line(velmaris_bin):
    assert run(velmaris_bin, "--version").stdout == "velmaris 0.5.3a1\n"


def test_licenses_from_the_installation_directory(velmaris_bin):
    r = run(velmaris_bin, "--licenses", "hook", "sync")
    assert r.returncode == 0, r.stderr
    notices = (velmaris_bin.parent / "THIRD-PARTY-NOTICES").read_text(encoding="utf-8")
    assert r.stdout == notices + "\n"
    assert "CLI11" in notices and "nlohmann" in notices
    # The scanner's and the embedding's libraries, the built-in parser runtime and its grammars.
    for title in ("YARA (libyara)", "yaml-cpp", "utf8proc", "OpenBLAS", "tree-sitter 0.25.1", "tree-sitter-python",
                  "tree-sitter-bash", "tree-sitter-javascript"):
        assert f"\n{title}" in notices, title
    assert r.stderr == "", "the sync must not run"


@pytest.fixture
def lone_install(tmp_path, velmaris_bin):
    """A copy of the binary in a folder of its own, with a deployment password of the test's."""
    install = tmp_path / "install" / "bin"
    install.mkdir(parents=True)
    shutil.copy2(velmaris_bin, install / "velmaris")
    (install / "neo4j-default-password").write_text("s3cret-deployment-value\n")
    return install / "velmaris"


def test_licenses_missing(lone_install):
    r = run(lone_install, "--licenses")
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert lines[0] == "THIRD-PARTY-NOTICES file not found."
    assert lines[1].startswith("Run: ")


@pytest.mark.parametrize("env,message", [
    pytest.param({"NEO4J_READ_ONLY": "yes"},
                 "Invalid boolean value: 'yes'. Must be 'true' or 'false'", id="read-only yes"),
    pytest.param({"VELMARIS_PRELOAD_EMBEDDINGS": ""},
                 "Invalid boolean value: ''. Must be 'true' or 'false'", id="preload empty"),
    pytest.param({"NEO4J_MCP_SERVER_PORT": "abc"}, "abc", id="port not an integer"),
    pytest.param({"NEO4J_RESPONSE_TOKEN_LIMIT": "1.5"}, "1.5", id="token limit not an integer"),
])
def test_startup_errors(lone_install, env, message):
    r = run(lone_install, env=clean_env(**env))
    assert r.returncode == 1
    assert message in r.stderr
    assert r.stdout == ""


def test_configuration_records_on_stderr_without_the_password(lone_install):
    # An unknown transport resolves every setting, then fails the start instead of serving.
    r = run(lone_install, "--transport", "HTTP")
    assert r.returncode == 1
    assert r.stdout == ""
    assert "Warning: No Neo4j connection URL provided. Using default: bolt://localhost:7687" in r.stderr
    assert "Using default server port: 8000" in r.stderr
    assert "s3cret-deployment-value" not in r.stderr
