"""Fixtures of the lib/mcp tests: the example server and the official peers."""
import os
import pathlib
import re
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent.parent
NODE = HERE / "node_modules" / "node" / "bin" / "node"


@pytest.fixture(scope="session")
def example_server() -> pathlib.Path:
    """The example server binary (under VELMARIS_BUILD_DIR, else build/, at tests/mcp/)."""
    build = pathlib.Path(os.environ.get("VELMARIS_BUILD_DIR", REPO / "build"))
    if not build.is_absolute():
        build = REPO / build
    path = build / "tests" / "mcp" / "mcp_example_server"
    if not path.is_file():
        pytest.fail(f"mcp_example_server not found at {path}; build it first")
    return path


@pytest.fixture(scope="session")
def node() -> pathlib.Path:
    if not NODE.is_file():
        pytest.fail(f"Node 22 not found at {NODE}; run tests/mcp/setup")
    return NODE


class RunningServer:
    def __init__(self, binary: pathlib.Path, transport: str, *args: str):
        self.proc = subprocess.Popen([str(binary), transport, *args], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        match = re.match(r"listening on (\d+)", line)
        if not match:
            self.proc.kill()
            raise RuntimeError(f"example server did not start: {line!r}")
        self.port = int(match.group(1))

    def stop(self) -> int:
        self.proc.terminate()
        try:
            return self.proc.wait(timeout=10)
        finally:
            self.proc.stderr.close()


@pytest.fixture
def http_server(example_server):
    server = RunningServer(example_server, "http")
    yield server
    assert server.stop() == 0


@pytest.fixture
def sse_server(example_server):
    server = RunningServer(example_server, "sse")
    yield server
    assert server.stop() == 0
