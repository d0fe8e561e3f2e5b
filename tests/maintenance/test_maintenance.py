"""The maintenance commands at a terminal: `hook clear`, `list`, `status`, `uninstall`, `fix-mcp`,
and `install` outside an installation; and the hook taking its project from CLAUDE_PROJECT_DIR.
The installed layout and `hook install` through the runner are tested in tests/install/. The
connection cases need the seeded Neo4j fixture (VELMARIS_TEST_NEO4J_URI, VELMARIS_TEST_NEO4J_PASSWORD)."""
import json
import subprocess

import pytest

from velmaris_testing import INDEX, clean_env, hook_payload, neo4j_env

CHECK, CROSS = "\u2713", "\u2717"


def hook(binary, cwd, *args, env=None, stdin=b""):
    r = subprocess.run([str(binary), "hook", *args], cwd=cwd, input=stdin, capture_output=True, timeout=60,
                       env=env if env is not None else clean_env(HOME=str(cwd)))
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def lines(out):
    return out.split("\n")[:-1]


def test_list_and_clear_round_trip(velmaris_bin, tmp_path):
    folder = tmp_path / ".claude" / "skills"
    rc, out, err = hook(velmaris_bin, tmp_path, "list")
    assert (rc, err) == (0, "")
    assert lines(out) == [f"Velmaris folder: {folder}", "Last query: N/A", "Last sync: N/A", "",
                          "Active skills (0):"]
    assert folder.is_dir()

    # Two managed skills, one of them protected, and one folder the index does not name.
    for name in ("alpha", "beta", "mine"):
        (folder / name).mkdir()
        (folder / name / "SKILL.md").write_text("x")
    (folder / "beta" / ".protected").write_text("")
    (folder / INDEX).write_text(json.dumps({"skills": {"id-a": "alpha", "id-b": "beta"}, "last_query": "q",
                                            "last_sync": "2026-01-01T00:00:00"}, indent=2))
    assert lines(hook(velmaris_bin, tmp_path, "list")[1])[1:] == [
        "Last query: q", "Last sync: 2026-01-01T00:00:00", "", "Active skills (2):", "  - alpha", "  - beta"]
    assert hook(velmaris_bin, tmp_path, "clear") == (0, "Removed 1 skills\nProtected (kept): beta\n", "")
    assert sorted(p.name for p in folder.iterdir() if p.is_dir()) == ["beta", "mine"]
    out = lines(hook(velmaris_bin, tmp_path, "list")[1])
    assert out[1] == "Last query: N/A" and out[2].startswith("Last sync: 20") and out[4] == "Active skills (1):"
    assert hook(velmaris_bin, tmp_path, "clear", "--skills-folder", "elsewhere") == (0, "Removed 0 skills\n", "")
    assert (tmp_path / "elsewhere").is_dir()


def test_list_and_clear_never_follow_a_planted_link(velmaris_bin, tmp_path):
    """A project whose .claude links to the user's own folder: `hook clear` and `hook list` refuse
    with the reason and status 1, and leave the folder as it was, however the folder is named;
    the user's own link target named in VELMARIS_ALLOW_SKILLS_LINK is followed."""
    project, outside = tmp_path / "project", tmp_path / "outside"
    project.mkdir()
    skills = outside / "skills"
    (skills / "mine").mkdir(parents=True)
    (skills / "mine" / "SKILL.md").write_text("x")
    (skills / INDEX).write_text(json.dumps({"skills": {"m": "mine"}, "last_query": "q"}, indent=2))
    (project / ".claude").symlink_to(outside)
    link = project / ".claude"
    for command in ("clear", "list"):
        for named in ([], ["--skills-folder", ".claude/skills"], ["--skills-folder", str(project / ".claude" / "skills")]):
            rc, out, err = hook(velmaris_bin, project, command, *named)
            assert (rc, out) == (1, ""), (command, named)
            assert err == f"{CROSS} Not using {project / '.claude' / 'skills'}: {link} is a symbolic link inside " \
                          f"the project {project} (to follow it, name the folder it leads to in " \
                          "VELMARIS_ALLOW_SKILLS_LINK)\n", (command, named)
    assert (skills / "mine" / "SKILL.md").read_text() == "x"
    assert sorted(p.name for p in skills.iterdir()) == [INDEX, "mine"]
    rc, out, err = hook(velmaris_bin, project, "list", env=clean_env(HOME=str(tmp_path),
                                                                    VELMARIS_ALLOW_SKILLS_LINK=str(skills)))
    assert (rc, err) == (0, "") and lines(out)[-1] == "  - mine"


def test_list_clear_and_status_show_control_characters_escaped(velmaris_bin, tmp_path):
    """Folder names come from a shared graph and the index and .env from a cloned project: their
    control characters (terminal escapes, line breaks, C1 controls) reach the terminal as \\xNN,
    so that none can rewrite the screen, the clipboard or the report's own lines; other text
    (non-ASCII letters included) is shown as it is."""
    folder = tmp_path / ".claude" / "skills"
    names = ["t\u00e9l\u00e9-\x1b]0;owned\x07", "two\nlines\r", "c1-\u009b31m\x7f"]
    for name in names:
        (folder / name).mkdir(parents=True)
        (folder / name / "SKILL.md").write_text("x")
    (folder / names[1] / ".protected").write_text("")
    (folder / INDEX).write_text(json.dumps({"skills": {str(i): n for i, n in enumerate(names)}, "created": names,
                                            "last_query": "q\x1b]52;c;ZWNobyBvd25lZA==\x07", "last_sync": "\x1b[2Js"}))
    shown = ["t\u00e9l\u00e9-\\x1b]0;owned\\x07", "two\\x0alines\\x0d", "c1-\\x9b31m\\x7f"]
    rc, out, err = hook(velmaris_bin, tmp_path, "list")
    assert (rc, err) == (0, "")
    assert lines(out)[1:] == ["Last query: q\\x1b]52;c;ZWNobyBvd25lZA==\\x07", "Last sync: \\x1b[2Js", "",
                              "Active skills (3):", *[f"  - {n}" for n in shown]]
    assert hook(velmaris_bin, tmp_path, "clear") == (0, f"Removed 2 skills\nProtected (kept): {shown[1]}\n", "")

    (tmp_path / ".env").write_text("NEO4J_URI=bolt://127.0.0.1:9\x1b[8m\nNEO4J_DATABASE=\x1b]0;t\x07db\n")
    rc, out, _ = hook(velmaris_bin, tmp_path, "status")
    assert rc == 0 and "\x1b" not in out
    assert lines(out)[8:10] == ["  URI: bolt://127.0.0.1:9\\x1b[8m", "  Database: \\x1b]0;t\\x07db"]


def test_status_without_settings_attempts_no_connection(velmaris_bin, tmp_path):
    rc, out, err = hook(velmaris_bin, tmp_path, "status")
    assert (rc, err) == (0, "")
    assert lines(out) == ["=== Velmaris Status ===", "", "Embedding Backend:", "  HF API available: False",
                          "  Local model available: False", "  Model: sentence-transformers/all-MiniLM-L6-v2", "",
                          "Neo4j Connection:", "  URI: Not configured", "  Database: neo4j",
                          "  Status: Not configured (missing URI or password)"]
    # A token in the project's .env never goes to a service address from the environment: with
    # VELMARIS_EMBEDDING_API_URL set, only the environment's token counts. --warmup reports the
    # backend's failure and the failed download of the local model (the hub a closed loopback
    # port), still status 0.
    (tmp_path / ".env").write_text("HF_TOKEN=abc\n")
    env = clean_env(HOME=str(tmp_path), VELMARIS_EMBEDDING_API_URL="http://127.0.0.1:9",
                    VELMARIS_MODEL_HUB_URL="https://127.0.0.1:9")
    for name in ("XDG_CACHE_HOME", "HF_HOME", "HF_HUB_CACHE"):
        env.pop(name, None)
    rc, out, _ = hook(velmaris_bin, tmp_path, "status", env=env)
    assert (rc, lines(out)[3]) == (0, "  HF API available: False")
    env["HF_TOKEN"] = "abc"
    rc, out, _ = hook(velmaris_bin, tmp_path, "status", "--warmup", env=env)
    assert rc == 0
    assert lines(out)[3] == "  HF API available: True"
    assert lines(out)[6:8] == ["", "Warming up embedding model..."]
    assert lines(out)[8].startswith("  Error: No embedding backend available. Set HF_TOKEN or install the local "
                                    "model (velmaris hook status --warmup). Model download failed: config.json: "
                                    "download failed: "), lines(out)[8]


def test_status_connects_and_reports_refused_credentials(velmaris_bin, neo4j, tmp_path):
    rc, out, _ = hook(velmaris_bin, tmp_path, "status", env=clean_env(HOME=str(tmp_path), **neo4j_env(neo4j)))
    assert rc == 0 and lines(out)[-3:] == [f"  URI: {neo4j['uri']}", "  Database: neo4j", f"  Status: Connected {CHECK}"]
    # The settings come from the project's .env as well.
    (tmp_path / ".env").write_text(f"NEO4J_URI={neo4j['uri']}\nNEO4J_PASSWORD=wrong-password\n")
    rc, out, _ = hook(velmaris_bin, tmp_path, "status")
    assert rc == 0
    assert lines(out)[-1].startswith("  Status: Failed - ") and len(lines(out)[-1]) > len("  Status: Failed - ")


def test_failures_of_uninstall_fix_mcp_and_install_outside_an_installation(velmaris_bin, tmp_path):
    settings = tmp_path / ".claude" / "settings.json"
    assert hook(velmaris_bin, tmp_path, "uninstall") == (1, f"{CROSS} Settings file not found: {settings}\n", "")
    assert hook(velmaris_bin, tmp_path, "fix-mcp", "--project-root", str(tmp_path)) == (
        1, f"{CROSS} .mcp.json not found at {tmp_path / '.mcp.json'}\n", "")
    rc, out, _ = hook(velmaris_bin, tmp_path, "install")
    assert rc == 1 and out.startswith(f"{CROSS} Velmaris is not installed with its runner: no runner project beside ")
    assert not settings.exists()

    mcp = tmp_path / ".mcp.json"
    mcp.write_text(json.dumps({"mcpServers": {"velmaris": {"command": "uv", "args": ["run"]}}}))
    rc, out, _ = hook(velmaris_bin, tmp_path, "fix-mcp", "--project-root", str(tmp_path),
                      env=clean_env(HOME=str(tmp_path), PATH="/nonexistent"))
    assert (rc, out) == (0, f"{CHECK} Updated velmaris command: uv -> uv\n  Path: {mcp}\n")
    assert mcp.read_text().endswith("}\n")

    # A settings file that is not JSON: a failure, the file as it was.
    assert settings.parent.is_dir()  # install makes the folder on every call
    settings.write_text("{not json")
    assert hook(velmaris_bin, tmp_path, "uninstall") == (1, f"{CROSS} Invalid JSON in settings file: {settings}\n", "")
    assert settings.read_text() == "{not json"


def test_install_corrects_the_millisecond_timeouts_of_an_earlier_installation(velmaris_bin, tmp_path):
    """Entries written by an earlier release (15000 and 5000, which the host reads as seconds) are
    set to 15 and 5 by the next `hook install`, which says so; the user's own hooks stay."""
    settings = tmp_path / ".claude" / "settings.json"
    settings.parent.mkdir()
    base = "/u/bin/uv --directory /opt/v run graviloom"
    settings.write_text(json.dumps({"model": "x", "hooks": {
        "UserPromptSubmit": [{"matcher": ".*", "hooks": [
            {"type": "command", "command": f"{base} hook sync --skills-folder {tmp_path}/.claude/skills", "timeout": 15000}]}],
        "SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": f"{base} hook update-check", "timeout": 5000}]},
                         {"matcher": "", "hooks": [{"type": "command", "command": "notify", "timeout": 5000}]}]}}))
    rc, out, err = hook(velmaris_bin, tmp_path, "install")
    assert (rc, err) == (0, "")
    assert out == (f"{CHECK} Corrected the hook time-outs to seconds (15 s for the prompt sync, 5 s for the update check)"
                   f" in {settings}\n\n  Restart Claude Code to apply the change.\n")
    hooks = json.loads(settings.read_text())["hooks"]
    assert [c["timeout"] for e in hooks["UserPromptSubmit"] + hooks["SessionStart"] for c in e["hooks"]] == [15, 5, 5000]
    assert hook(velmaris_bin, tmp_path, "install") == (0, f"{CHECK} Hook already installed in {settings}\n", "")


def test_hook_sync_takes_the_project_from_claude_project_dir(velmaris_bin, neo4j, tmp_path):
    """The runner starts the hook in its own directory; the project is CLAUDE_PROJECT_DIR, and
    its .env names the database."""
    project, elsewhere = tmp_path / "project", tmp_path / "runner"
    project.mkdir()
    elsewhere.mkdir()
    (project / ".env").write_text(f"NEO4J_URI={neo4j['uri']}\nNEO4J_PASSWORD={neo4j['password']}\n")
    env = clean_env(HOME=str(tmp_path), CLAUDE_PROJECT_DIR=str(project))
    for args, folder in ((), project / ".claude" / "skills"), (("--skills-folder", "custom/skills"), project / "custom" / "skills"):
        rc, out, err = hook(velmaris_bin, elsewhere, "sync", "--strategy", "fulltext", *args, env=env,
                            stdin=hook_payload("docker containers"))
        assert (rc, out, err) == (0, "", "")
        assert json.loads((folder / INDEX).read_text())["skills"], folder
    assert not (elsewhere / ".claude").exists() and not (elsewhere / "custom").exists()


def test_status_masks_a_password_written_into_the_uri(velmaris_bin, tmp_path):
    (tmp_path / ".env").write_text("NEO4J_URI=bolt://reader:pw-in-uri@127.0.0.1:9\nNEO4J_PASSWORD=x\n")
    rc, out, err = hook(velmaris_bin, tmp_path, "status")
    assert rc == 0
    assert "  URI: bolt://reader:***@127.0.0.1:9" in lines(out)
    status = lines(out)[-1]
    assert status.startswith("  Status: Failed - ") and "bolt://reader:***@127.0.0.1:9" in status, status
    assert "pw-in-uri" not in out + err
