"""Helpers shared by the cross-process tests (imported by name; conftest modules are not)."""
import os
import pathlib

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

