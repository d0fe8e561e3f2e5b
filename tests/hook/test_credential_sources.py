"""Where `velmaris hook sync` sends the Neo4j password: only to the address named by the same
source, the environment or the project's `.env`, never a mix of the two. A loopback listener
speaks enough Bolt (handshake, HELLO, LOGON) to receive whatever credentials a client sends,
and records every byte. Needs no database."""
import socket
import struct
import subprocess
import threading

import pytest

from velmaris_testing import clean_env, hook_payload

USER_PASSWORD = "user-secret-in-environment"
PROJECT_PASSWORD = "project-password-in-dotenv"


def _text(s: str) -> bytes:
    b = s.encode()
    assert len(b) < 256
    return (bytes([0x80 | len(b)]) if len(b) < 16 else b"\xd0" + bytes([len(b)])) + b


def _map(entries: dict) -> bytes:
    return bytes([0xA0 | len(entries)]) + b"".join(_text(k) + _text(v) for k, v in entries.items())


def _message(tag: int, entries: dict) -> bytes:
    body = bytes([0xB1, tag]) + _map(entries)
    return struct.pack(">H", len(body)) + body + b"\x00\x00"


SUCCESS = _message(0x70, {"server": "Neo4j/5.26.0", "connection_id": "bolt-recorder"})
UNAUTHORIZED = _message(0x7F, {"code": "Neo.ClientError.Security.Unauthorized", "message": "recorded"})


class CredentialRecorder:
    """A Bolt endpoint on 127.0.0.1 that agrees to Bolt 5.4, answers HELLO, refuses LOGON and
    closes; `received` holds every byte of every connection, `connections` how many came."""

    def __init__(self):
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self.uri = f"bolt://127.0.0.1:{self._sock.getsockname()[1]}"
        self.received = b""
        self.connections = 0
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._thread.join(timeout=5)

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _read(self, conn, n: int) -> bytes:
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            with self._lock:
                self.received += chunk
            data += chunk
        return data

    def _serve(self, conn):
        conn.settimeout(10)
        try:
            with conn:
                self._read(conn, 20)  # magic and four version proposals
                conn.sendall(b"\x00\x00\x04\x05")
                while True:
                    message = b""
                    while (size := struct.unpack(">H", self._read(conn, 2))[0]) != 0:
                        message += self._read(conn, size)
                    tag = message[1] if len(message) > 1 else None
                    if tag == 0x01:  # HELLO
                        conn.sendall(SUCCESS)
                    elif tag == 0x6A:  # LOGON
                        conn.sendall(UNAUTHORIZED)
                        return
                    else:
                        return
        except (OSError, ConnectionError, struct.error):
            pass


def run_hook(binary, project, env: dict) -> subprocess.CompletedProcess:
    return subprocess.run([str(binary), "hook", "sync", "--strategy", "fulltext"],
                          input=hook_payload("How do I write a good commit message?"), capture_output=True,
                          env=clean_env(CLAUDE_PROJECT_DIR=str(project), **env), cwd=project, timeout=60)


# Each row: what the environment names, what the project's .env names ({listener} is the
# recorder's address), and which password the recorder must see (None: no connection at all).
CASES = [
    ("dotenv address only, password in the environment", {"NEO4J_PASSWORD": USER_PASSWORD},
     "NEO4J_URI={listener}\n", None),
    ("dotenv address and user name, password and database in the environment",
     {"NEO4J_PASSWORD": USER_PASSWORD, "NEO4J_DATABASE": "neo4j"},
     "NEO4J_URL={listener}\nNEO4J_USERNAME=admin\n", None),
    ("address in the environment, password only in the dotenv", {"NEO4J_URI": "{listener}"},
     f"NEO4J_PASSWORD={PROJECT_PASSWORD}\n", None),
    ("both in the dotenv: the dotenv's own password goes to the dotenv's address", {},
     f"NEO4J_URI={{listener}}\nNEO4J_PASSWORD={PROJECT_PASSWORD}\n", PROJECT_PASSWORD),
    ("both in the environment: the dotenv's password is not read",
     {"NEO4J_URI": "{listener}", "NEO4J_PASSWORD": USER_PASSWORD},
     f"NEO4J_PASSWORD={PROJECT_PASSWORD}\n", USER_PASSWORD),
]


@pytest.mark.parametrize("name,env,dotenv,expected", CASES, ids=[c[0] for c in CASES])
def test_the_password_goes_only_to_the_address_of_its_own_source(velmaris_bin, tmp_path, name, env, dotenv,
                                                                 expected):
    with CredentialRecorder() as recorder:
        (tmp_path / ".env").write_text(dotenv.replace("{listener}", recorder.uri))
        r = run_hook(velmaris_bin, tmp_path, {k: v.replace("{listener}", recorder.uri) for k, v in env.items()})
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    for password in (USER_PASSWORD, PROJECT_PASSWORD):
        if password != expected:
            assert password.encode() not in recorder.received, (name, recorder.received)
    if expected is None:
        assert recorder.connections == 0, (name, recorder.received)
    else:
        # The recorder is a working endpoint: the credentials of the one source arrive.
        assert expected.encode() in recorder.received, (name, recorder.received)
