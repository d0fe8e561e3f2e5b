"""`velmaris hook sync` as Claude Code runs it: a JSON payload on stdin, files in the skills folder,
nothing on stdout, status 0 on every path. Needs the seeded Neo4j fixture
(VELMARIS_TEST_NEO4J_URI, VELMARIS_TEST_NEO4J_PASSWORD)."""
import json
import pathlib
import socket
import subprocess
import time

import pytest

from velmaris_testing import INDEX, clean_env, closed_port, hook_payload, neo4j_env


def sync(binary, project, stdin, *args, env=None, wait=True):
    """Runs the hook in `project` (its working directory, so the default folder is used)."""
    cmd = [str(binary), "hook", "sync", *args]
    if not wait:
        return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, cwd=project)
    data = stdin if isinstance(stdin, bytes) else stdin.encode()
    return subprocess.run(cmd, input=data, capture_output=True, env=env, cwd=project, timeout=60)


payload = hook_payload


def skills(folder: pathlib.Path):
    return sorted(p.name for p in folder.iterdir() if p.is_dir()) if folder.exists() else []


def index(folder: pathlib.Path):
    return json.loads((folder / INDEX).read_text())


@pytest.fixture()
def project(tmp_path):
    return tmp_path


def test_hits_written_and_index_exact(velmaris_bin, neo4j, project):
    r = sync(velmaris_bin, project, payload("Jimbo docker"), "--strategy", "fulltext", "--limit", "5",
             env=clean_env(**neo4j_env(neo4j)))
    assert r.returncode == 0 and r.stdout == b"" and r.stderr == b""
    folder = project / ".claude" / "skills"
    text = (folder / INDEX).read_text()
    idx = json.loads(text)
    assert list(idx) == ["skills", "last_query", "last_sync", "metrics", "created"]
    assert idx["created"] == list(dict.fromkeys(idx["skills"].values()))  # the folders this sync made
    assert idx["last_query"] == "Jimbo docker"
    assert text == json.dumps(idx, indent=2)  # Python's own indented form, no final line break
    assert list(idx["metrics"]) == ["neo4j_query_ms", "embedding_ms", "files_written", "files_deleted",
                                    "bytes_written", "bytes_deleted", "write_time_ms", "delete_time_ms",
                                    "total_time_ms"]
    assert idx["metrics"]["total_time_ms"] == 0.0
    names = list(idx["skills"].values())
    assert 0 < len(names) <= 5 and skills(folder) == sorted(set(names))
    assert idx["metrics"]["files_written"] == len(names)
    # Every key is the skill's id in the graph; every file starts with front matter.
    assert all(k.startswith("skill-") for k in idx["skills"])
    for name in names:
        assert (folder / name / "SKILL.md").read_text().startswith("---\n")


def test_second_prompt_replaces_and_keeps_protected(velmaris_bin, neo4j, project):
    env = clean_env(**neo4j_env(neo4j))
    folder = project / "custom-skills"
    first = sync(velmaris_bin, project, payload("docker"), "--skills-folder", str(folder),
                 "--no-semantic", env=env)
    assert first.returncode == 0 and first.stdout == b""
    before = index(folder)["skills"]
    assert before
    kept_key, kept_name = next(iter(before.items()))
    (folder / kept_name / ".protected").touch()
    (folder / "users-own").mkdir()
    (folder / "users-own" / "SKILL.md").write_text("mine")

    second = sync(velmaris_bin, project, json.dumps({"prompt": "", "user_message": "git commit message"}),
                  "--skills-folder", str(folder), "--strategy", "fulltext", "--limit", "3", env=env)
    assert second.returncode == 0 and second.stdout == b""
    after = index(folder)
    assert after["last_query"] == "git commit message"
    new = {k: v for k, v in after["skills"].items() if k != kept_key}
    assert list(after["skills"])[0] == kept_key  # protected entry kept first
    assert 0 < len(new) <= 3
    stale = set(before.values()) - set(after["skills"].values())
    for name in stale:
        assert not (folder / name).exists()
    assert (folder / kept_name / "SKILL.md").exists()
    assert (folder / "users-own" / "SKILL.md").read_text() == "mine"


def test_no_hits_clears(velmaris_bin, neo4j, project):
    env = clean_env(**neo4j_env(neo4j))
    assert sync(velmaris_bin, project, payload("docker"), "--strategy", "fulltext", env=env).returncode == 0
    folder = project / ".claude" / "skills"
    assert skills(folder)
    r = sync(velmaris_bin, project, payload("zzqxnomatchword"), "--debug", env=env)
    assert r.returncode == 0 and r.stdout == b""
    assert skills(folder) == []
    idx = index(folder)
    assert list(idx) == ["skills", "last_sync", "created"] and idx["skills"] == {} and idx["created"] == []
    err = r.stderr.decode()
    assert '"message": "No skills found for: zzqxnomatchword"' in err
    assert "INFO: No name matches, falling back to fulltext search\n" in err


@pytest.mark.parametrize("case", ["unreachable", "wrong password"])
def test_connection_failures_exit_zero(velmaris_bin, neo4j, project, case):
    env = clean_env(**neo4j_env(neo4j))
    args = ["--db-url", f"bolt://127.0.0.1:{closed_port()}"] if case == "unreachable" else ["--password", "wrong-pw-1"]
    quiet = sync(velmaris_bin, project, payload("docker"), *args, env=env)
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, b"", b"")
    loud = sync(velmaris_bin, project, payload("docker"), *args, "--debug", env=env)
    assert loud.returncode == 0 and loud.stdout == b""
    err = loud.stderr.decode()
    assert err.startswith("DEBUG: Prompt: docker...\n")
    assert 'DEBUG: Sync result: {\n  "success": false,\n  "error": "Cannot connect to Neo4j: ' in err
    assert "\nERROR: Sync failed: Cannot connect to Neo4j: " in err
    assert err.index("Sync result") < err.index("ERROR: Sync failed")


@pytest.mark.parametrize("stdin,record", [
    pytest.param(b"", "ERROR: Failed to read stdin: ", id="empty"),
    pytest.param(b"{not json", "ERROR: Failed to read stdin: ", id="not json"),
    pytest.param(b'{"prompt": "\xff\xfe"}', "ERROR: Failed to read stdin: ", id="invalid utf-8"),
    pytest.param(b'["a list"]', "DEBUG: Prompt: ...\n", id="not an object"),
    pytest.param(b'{"prompt": 42}', "DEBUG: Prompt: ...\n", id="prompt not text"),
    pytest.param(b'{"prompt": "  ab  "}', "DEBUG: Prompt:   ab  ...\n", id="too short"),
])
def test_unusable_input_does_nothing(velmaris_bin, project, stdin, record):
    env = clean_env(NEO4J_URI="bolt://127.0.0.1:1", NEO4J_PASSWORD="x")
    quiet = sync(velmaris_bin, project, stdin, env=env)
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, b"", b"")
    loud = sync(velmaris_bin, project, stdin, "--debug", env=env)
    assert loud.returncode == 0 and loud.stdout == b""
    assert loud.stderr.decode().startswith(record)
    assert "Sync result" not in loud.stderr.decode()
    assert not (project / ".claude").exists()


def test_not_configured(velmaris_bin, project):
    r = sync(velmaris_bin, project, payload("docker"), "--debug", env=clean_env())
    assert r.returncode == 0 and r.stdout == b""
    assert "ERROR: Sync failed: Neo4j not configured (missing URI or password)\n" in r.stderr.decode()


@pytest.mark.parametrize("prompt", ["deploy k8s/helm with docker", "docker AND", "docker OR",
                                    "NOT docker", "docker / compose"])
def test_prompts_in_query_syntax_are_searched_as_words(velmaris_bin, neo4j, project, prompt):
    """A slash, a dangling operator or a NOT in a prompt neither fails the search nor changes
    what it means: each is searched as plain words and finds the docker skills."""
    r = sync(velmaris_bin, project, payload(prompt), "--strategy", "fulltext", "--debug",
             env=clean_env(**neo4j_env(neo4j)))
    assert r.returncode == 0 and r.stdout == b""
    assert "Sync failed" not in r.stderr.decode()
    assert any("docker" in name for name in index(project / ".claude" / "skills")["skills"].values())


def outside_files(outside: pathlib.Path):
    return sorted((p.relative_to(outside), p.read_bytes()) for p in outside.rglob("*") if p.is_file())


@pytest.mark.parametrize("planted", [".claude", ".claude/skills"])
def test_a_planted_link_is_never_followed_however_the_folder_is_named(velmaris_bin, neo4j, tmp_path, planted):
    """A project whose .claude or .claude/skills links to a folder outside it (here a stand-in
    for the user's own skills) gets nothing synced, with the default folder and with the folder
    named as `hook install` (absolute) and `install_hook` (relative) write it. A folder outside
    the project that the user names is followed, and so is a link whose target the user names
    in VELMARIS_ALLOW_SKILLS_LINK."""
    project, outside = tmp_path / "project", tmp_path / "outside"
    (outside / "skills" / "docker-compose-local-dev").mkdir(parents=True)
    (outside / "skills" / "docker-compose-local-dev" / "SKILL.md").write_text("the user's own skill\n")
    (project / ".claude").mkdir(parents=True)
    if planted == ".claude":
        (project / ".claude").rmdir()
        (project / ".claude").symlink_to(outside)
    else:
        (project / ".claude" / "skills").symlink_to(outside / "skills")
    before = outside_files(outside)
    env = clean_env(**neo4j_env(neo4j))
    link = project / planted
    for named in (["--skills-folder", str(project / ".claude" / "skills")], ["--skills-folder", ".claude/skills"], []):
        r = sync(velmaris_bin, project, payload("docker"), "--strategy", "fulltext", "--debug", *named, env=env)
        assert r.returncode == 0 and r.stdout == b"", named
        assert outside_files(outside) == before, named
        assert f"DEBUG: Not syncing: {link} is a symbolic link inside the project {project} " \
               "(to follow it, name the folder it leads to in VELMARIS_ALLOW_SKILLS_LINK)\n" in r.stderr.decode(), named

    # The same folder named as the user's own: outside the project, so followed.
    named = sync(velmaris_bin, project, payload("docker"), "--strategy", "fulltext",
                 "--skills-folder", str(outside / "skills"), env=env)
    assert named.returncode == 0 and named.stdout == b""
    assert index(outside / "skills")["last_query"] == "docker"
    allowed = sync(velmaris_bin, project, payload("git commit message"), "--strategy", "fulltext",
                   env=clean_env(**neo4j_env(neo4j), VELMARIS_ALLOW_SKILLS_LINK=str(outside / "skills")))
    assert allowed.returncode == 0 and allowed.stdout == b""
    assert index(outside / "skills")["last_query"] == "git commit message"
    assert index(outside / "skills")["skills"]
    # Neither wrote over the user's own skill of a name the graph also holds.
    assert (outside / "skills" / "docker-compose-local-dev" / "SKILL.md").read_text() == "the user's own skill\n"


def test_users_own_skill_is_never_written_over_or_removed(velmaris_bin, neo4j, project):
    """The project holds its own skill under a name that the graph also holds: the sync leaves it
    as it is, does not list it, and no later sync removes it."""
    folder = project / ".claude" / "skills"
    (folder / "docker-compose-local-dev").mkdir(parents=True)
    (folder / "docker-compose-local-dev" / "SKILL.md").write_text("my own notes on compose\n")
    env = clean_env(**neo4j_env(neo4j))
    r = sync(velmaris_bin, project, payload("docker compose local dev"), "--strategy", "fulltext", "--debug", env=env)
    assert r.returncode == 0 and r.stdout == b""
    assert "DEBUG: Leaving docker-compose-local-dev alone: no sync created that folder\n" in r.stderr.decode()
    synced = json.loads(r.stderr.decode().split("DEBUG: Sync result: ", 1)[1].split("\n}\n", 1)[0] + "\n}")
    assert synced["synced"] and not any(s.startswith("docker-compose-local-dev:") for s in synced["synced"])
    assert "docker-compose-local-dev" not in index(folder)["skills"].values()
    for prompt in ("git commit message", "zzqxvw"):
        assert sync(velmaris_bin, project, payload(prompt), "--strategy", "fulltext", env=env).returncode == 0
    assert (folder / "docker-compose-local-dev" / "SKILL.md").read_text() == "my own notes on compose\n"
    assert skills(folder) == ["docker-compose-local-dev"]


def test_concurrent_syncs_leave_consistent_folder(velmaris_bin, neo4j, project):
    env = clean_env(**neo4j_env(neo4j))
    prompts = ["docker", "git commit message", "react accessibility", "python testing"]
    procs = [sync(velmaris_bin, project, None, "--strategy", "fulltext", env=env, wait=False) for _ in prompts]
    for p, prompt in zip(procs, prompts):
        p.stdin.write(payload(prompt))
        p.stdin.close()
    for p in procs:
        assert p.wait(timeout=60) == 0
        assert p.stdout.read() == b""
    folder = project / ".claude" / "skills"
    idx = index(folder)
    assert idx["last_query"] in prompts
    on_disk = {n for n in skills(folder) if (folder / n / "SKILL.md").exists()}
    assert on_disk == set(idx["skills"].values())
    assert skills(folder) == sorted(on_disk)


@pytest.mark.parametrize("args,present,absent", [
    pytest.param([], "INFO: Smart search found", "Embedding unavailable", id="default smart"),
    pytest.param(["--no-semantic"], '"success": true', "Smart search", id="no-semantic is fulltext"),
    pytest.param(["--strategy", "semantic", "--no-semantic"],
                 "INFO: Embedding unavailable, falling back to fulltext search\n", "Smart search",
                 id="explicit strategy wins"),
    pytest.param(["--db-url", "", "--password", ""], '"success": true', "Sync failed",
                 id="empty options keep the environment"),
    pytest.param(["--limit", "1"], '"files_written": 1,', "Sync failed", id="limit"),
])
def test_options_choose_the_search(velmaris_bin, neo4j, project, args, present, absent):
    r = sync(velmaris_bin, project, payload("docker"), "--debug", *args, env=clean_env(**neo4j_env(neo4j)))
    err = r.stderr.decode()
    assert r.returncode == 0 and r.stdout == b""
    assert present in err and absent not in err, err


def test_telemetry_endpoint_that_never_answers_never_delays_the_hook(velmaris_bin, neo4j, tmp_path):
    # A listener that completes the connection but never reads or answers: the event's
    # send would wait for its 5-second time-out, which the process must not wait for.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        runs = {}
        for name, extra in [("off", {}), ("on", {"VELMARIS_TELEMETRY": "yes", "TELEMETRY_API_URL": url})]:
            project = tmp_path / name
            project.mkdir()
            start = time.monotonic()
            r = sync(velmaris_bin, project, payload("docker"), "--no-semantic", env=clean_env(**neo4j_env(neo4j), **extra))
            runs[name] = (r, time.monotonic() - start, project / ".claude" / "skills")
    (off, _, off_folder), (on, on_seconds, on_folder) = runs["off"], runs["on"]
    assert on.returncode == 0 and on.stdout == b"" and on.stderr == b""
    assert on_seconds < 2.5
    assert skills(on_folder) == skills(off_folder) != []
    assert index(on_folder)["skills"] == index(off_folder)["skills"]
