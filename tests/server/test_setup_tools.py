"""The setup tools (install_hook, uninstall_hook, set_search_strategy, get_search_strategy) through
the official Python SDK client, on an installed layout (tests/conftest.py `installation`) started
over stdio in a temporary project; the hook the tool installs then runs as the host runs it. The
sync case needs the seeded Neo4j fixture (VELMARIS_TEST_NEO4J_URI, VELMARIS_TEST_NEO4J_PASSWORD)."""
import asyncio
import json
import os
import pathlib

from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

from velmaris_testing import INDEX, clean_env, host_hook_env, prompt_payload, run_as_host

CHECK, CROSS = "\u2713", "\u2717"
SETUP = ["install_hook", "uninstall_hook", "set_search_strategy", "get_search_strategy"]
ROOT = {"type": "string", "default": "", "description": "Project root directory (default: current directory)"}


async def session_calls(binary, project, home, uv, calls):
    """Starts the server in `project` and makes each (tool, arguments) call; returns the tool list
    and each call's (text, isError)."""
    env = clean_env(HOME=str(home), PATH=f"{uv.parent}{os.pathsep}/usr/bin:/bin", VELMARIS_NO_UPDATE_CHECK="1")
    params = StdioServerParameters(command=str(binary), args=["--transport", "stdio", "--db-url", "bolt://127.0.0.1:9",
                                                              "--password", "x"], env=env, cwd=str(project))
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            tools = {t.name: t.model_dump(mode="json", exclude_none=True) for t in (await session.list_tools()).tools}
            answers = []
            for name, args in calls:
                r = await session.call_tool(name, args)
                answers.append((r.content[0].text, r.isError))
            return tools, answers


def test_setup_tools_listing_and_texts(installation, uv, tmp_path):
    project, home, other = tmp_path / "project", tmp_path / "home", tmp_path / "other"
    for d in (project, home, other):
        d.mkdir()
    settings = project / ".claude" / "settings.json"
    tools, answers = asyncio.run(session_calls(installation / "bin" / "velmaris", project, home, uv, [
        ("install_hook", {"scope": "Local"}),
        ("install_hook", {}),
        ("install_hook", {"project_root": ""}),
        ("set_search_strategy", {"strategy": "Semantic"}),
        ("set_search_strategy", {"strategy": "semantic", "scope": "Local"}),
        ("get_search_strategy", {}),
        ("get_search_strategy", {"project_root": str(other)}),
        ("uninstall_hook", {"scope": "Global"}),
        ("uninstall_hook", {}),
        ("uninstall_hook", {}),
    ]))
    for name in SETUP:
        assert "annotations" not in tools[name]
    assert tools["install_hook"]["description"] == "\n".join([
        "Install UserPromptSubmit hook for automatic skill sync.", "",
        "This configures Claude Code to automatically sync relevant skills",
        "from Neo4j whenever the user submits a prompt.", "",
        "After installation, restart Claude Code to activate the hook."])
    assert tools["install_hook"]["inputSchema"]["properties"] == {
        "scope": {"type": "string", "default": "local", "description":
                  "Where to install: 'local' for .claude/settings.json (project) or 'global' for ~/.claude/settings.json"},
        "project_root": ROOT}
    assert tools["set_search_strategy"]["inputSchema"]["required"] == ["strategy"]
    assert tools["set_search_strategy"]["description"].split("\n")[3] == \
        "- smart: Tries exact name match first, then fulltext. Fast (~200ms). Best for direct matches."
    assert tools["get_search_strategy"]["description"] == \
        "Get the current search strategy used by the automatic skill sync hook."
    assert tools["uninstall_hook"]["inputSchema"]["properties"]["scope"]["description"] == \
        "Where to uninstall from: 'local' or 'global'"

    texts = [t for t, _ in answers]
    assert not any(e for _, e in answers)
    assert texts[0] == "Invalid scope: Local. Use 'local' or 'global'."
    command = f"{uv} --directory {installation} run graviloom hook sync --skills-folder .claude/skills"
    assert texts[1] == (f"{CHECK} Installed UserPromptSubmit hook!\nPath: {settings}\nCommand: {command}\n\n"
                        "Restart Claude Code to activate automatic skill sync.")
    assert texts[2] == f"Hook already installed in {settings}"
    assert texts[3] == "Invalid strategy: Semantic\nValid options: smart, semantic, fulltext"
    assert texts[4] == f"{CHECK} Search strategy set to: semantic\nPath: {settings}\n\nRestart Claude Code for changes to take effect."
    assert texts[5] == f"Current search strategy: semantic\nPath: {settings}"
    assert texts[6] == f"{CROSS} Settings file not found: {other / '.claude' / 'settings.json'}"
    assert texts[7] == "Invalid scope: Global. Use 'local' or 'global'."
    assert texts[8] == f"{CHECK} Removed 1 Velmaris hook(s) from {settings}\n\nRestart Claude Code for changes to take effect."
    assert texts[9] == f"{CROSS} No Velmaris hooks found to remove"
    assert not (home / ".claude").exists()
    # Uninstall dropped the sync entry; the update-check entry stays.
    hooks = json.loads(settings.read_text())["hooks"]
    assert hooks["UserPromptSubmit"] == []
    assert hooks["SessionStart"][0]["hooks"][0]["command"] == f"{uv} --directory {installation} run graviloom hook update-check"


def test_install_hook_outside_an_installation_fails_and_writes_nothing(velmaris_bin, uv, tmp_path):
    project, home = tmp_path / "project", tmp_path / "home"
    project.mkdir()
    home.mkdir()
    _, answers = asyncio.run(session_calls(velmaris_bin, project, home, uv, [("install_hook", {})]))
    text, is_error = answers[0]
    assert not is_error
    assert text.startswith("Failed to install hook: Velmaris is not installed with its runner: ")
    assert not (project / ".claude" / "settings.json").exists()


def test_install_hook_corrects_the_millisecond_timeouts_of_an_earlier_installation(velmaris_bin, uv, tmp_path):
    project, home = tmp_path / "project", tmp_path / "home"
    project.mkdir()
    home.mkdir()
    settings = project / ".claude" / "settings.json"
    settings.parent.mkdir()
    base = f"{uv} --directory /opt/v run graviloom"
    settings.write_text(json.dumps({"hooks": {
        "UserPromptSubmit": [{"matcher": ".*", "hooks": [
            {"type": "command", "command": f"{base} hook sync --skills-folder .claude/skills", "timeout": 15000}]}],
        "SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": f"{base} hook update-check",
                                                    "timeout": 5000}]}]}}))
    _, answers = asyncio.run(session_calls(velmaris_bin, project, home, uv, [("install_hook", {}), ("install_hook", {})]))
    assert answers == [
        (f"{CHECK} Corrected the hook time-outs to seconds (15 s for the prompt sync, 5 s for the update check) in "
         f"{settings}\n\nRestart Claude Code to apply the change.", False),
        (f"Hook already installed in {settings}", False)]
    hooks = json.loads(settings.read_text())["hooks"]
    assert [e["hooks"][0]["timeout"] for e in hooks["UserPromptSubmit"] + hooks["SessionStart"]] == [15, 5]


def test_the_hook_the_tool_installs_syncs_into_the_project(installation, uv, neo4j, tmp_path):
    """The tool writes the server's relative skills folder; the runner starts the hook in the
    installation, and the folder still lands in the host's project."""
    project, home = tmp_path / "project", tmp_path / "home"
    project.mkdir()
    home.mkdir()
    asyncio.run(session_calls(installation / "bin" / "velmaris", project, home, uv, [("install_hook", {})]))
    command = json.loads((project / ".claude" / "settings.json").read_text())["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"]
    env = host_hook_env(home, project, NEO4J_URI=neo4j["uri"], NEO4J_PASSWORD=neo4j["password"])
    r = run_as_host(command, project, env, prompt_payload("How do I fix a borrow checker error in rust", project))
    assert (r.returncode, r.stdout) == (0, b""), r.stderr
    assert "rust-ownership-borrowing" in json.loads((project / ".claude" / "skills" / INDEX).read_text())["skills"].values()
    assert not (installation / ".claude").exists()
