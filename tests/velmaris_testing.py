"""Helpers shared by the cross-process tests (imported by name; conftest modules are not)."""
import json
import os
import pathlib
import socket

REPO = pathlib.Path(__file__).resolve().parent.parent


def clean_env(**extra: str) -> dict:
    """The process environment without any setting the program reads, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("NEO4J_", "VELMARIS_"))}
    env.update(extra)
    return env


def neo4j_env(db: dict) -> dict:
    """The settings that point the hook at the Neo4j fixture `db` (the `neo4j` fixture)."""
    return {"NEO4J_URI": db["uri"], "NEO4J_PASSWORD": db["password"]}


INDEX = ".velmaris-index.json"  # the index file the hook keeps in a skills folder


def hook_payload(prompt: str) -> bytes:
    """The standard input Claude Code gives `hook sync` for a submitted prompt."""
    return json.dumps({"prompt": prompt, "session_id": "s"}).encode()


def closed_port() -> int:
    """A loopback port that nothing listens on (bound once, then released)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
