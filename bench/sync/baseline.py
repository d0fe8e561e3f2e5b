"""The Python baseline of `velmaris hook sync --strategy fulltext`: the same work with the
official Neo4j Python driver. Reads {"prompt": ...} on stdin, runs the same fulltext query
(Cypher text copied from src/core/search.cc), writes the same SKILL.md files (the hook-side
rendering of src/core/render.cc, for the properties the demo library uses) into
.claude/skills of the working directory, removes the stale unprotected ones and saves the
same index file. Settings from NEO4J_URI, NEO4J_USERNAME, NEO4J_PASSWORD, NEO4J_DATABASE."""
import json
import logging
import os
import pathlib
import shutil
import sys
import time
from datetime import datetime

from neo4j import GraphDatabase

NEIGHBOURS = """
CALL {
  WITH s
  OPTIONAL MATCH (s)-[:BELONGS_TO]->(subject:Subject)
  RETURN collect(DISTINCT subject.name) AS subjects
}
CALL {
  WITH s
  OPTIONAL MATCH (s)-[:TAGGED_WITH]->(tag:Tag)
  RETURN collect(DISTINCT tag.name) AS tags
}"""

COLUMNS = """
RETURN s.id AS id, s.name AS name, s.title AS title, s.description AS description,
       s.content AS content, s.skill_md AS skill_md, s.triggers AS triggers,
       s.allowed_tools AS allowed_tools, s.disable_model_invocation AS disable_model_invocation,
       s.user_invocable AS user_invocable, s.argument_hint AS argument_hint, s.model AS model,
       s.context AS context, s.agent AS agent, s.hooks AS hooks,
       subjects, tags, score"""

FULLTEXT = """
CALL db.index.fulltext.queryNodes('skillSearch', $search_term) YIELD node AS s, score
WHERE score > 0.3""" + NEIGHBOURS + COLUMNS + """
ORDER BY score DESC
LIMIT $limit"""

INDEX = ".velmaris-index.json"
SPECIAL = set('+-&|!(){}[]^"~*?:\\')


def escape_lucene(q):
    return "".join("\\" + c if c in SPECIAL else c for c in q)


def text(v):
    return "None" if v is None else str(v) if not isinstance(v, bool) else ("True" if v else "False")


def quoted(v):
    return '"' + text(v).replace('"', '\\"') + '"'


def yaml_bool(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    return v if v in ("true", "false") else ""


def hooks_lines(value):
    if not value:
        return []
    if isinstance(value, str):
        try:
            value = json.loads(value)
        except ValueError:
            return []
    if not isinstance(value, dict) or not value:
        return []
    lines = ["hooks:"]
    for event, groups in value.items():
        lines.append(f"  {event}:")
        if not isinstance(groups, list):
            continue
        for group in groups:
            if not isinstance(group, dict):
                continue
            lines.append(f'    - matcher: "{text(group["matcher"]) if "matcher" in group else ""}"')
            lines.append("      hooks:")
            inner = group["hooks"] if "hooks" in group else [group]
            for hook in inner if isinstance(inner, list) else []:
                if not isinstance(hook, dict):
                    continue
                lines.append("        - type: " + (text(hook["type"]) if "type" in hook else "command"))
                if hook.get("command"):
                    lines.append("          command: " + quoted(hook["command"]))
                if hook.get("timeout"):
                    lines.append("          timeout: " + text(hook["timeout"]))
    return lines


def skill_to_markdown(s):
    if s.get("skill_md"):
        return text(s["skill_md"])
    lines = ["---"]
    for key, field in (("name", "name"), ("description", "description"), ("argument-hint", "argument_hint")):
        if s.get(field):
            lines.append(f"{key}: {quoted(s[field])}")
    if s.get("disable_model_invocation") and yaml_bool(s["disable_model_invocation"]):
        lines.append("disable-model-invocation: " + yaml_bool(s["disable_model_invocation"]))
    if s.get("user_invocable") is not None and yaml_bool(s["user_invocable"]):
        lines.append("user-invocable: " + yaml_bool(s["user_invocable"]))
    tools = s.get("allowed_tools")
    if tools:
        lines.append("allowed-tools: " + ("[" + ", ".join(f"'{text(t)}'" for t in tools) + "]"
                                          if isinstance(tools, list) else text(tools)))
    for key in ("model", "context", "agent"):
        if s.get(key):
            lines.append(f"{key}: {quoted(s[key])}")
    lines += hooks_lines(s.get("hooks"))
    lines += ["---", ""]
    if s.get("content"):
        lines.append(text(s["content"]))
    else:
        title = text(s["title"]) if s.get("title") else text(s["name"]) if s.get("name") else "Untitled"
        lines.append(f"# {title}\n\n{text(s.get('description'))}")
    return "\n".join(lines)


def main():
    # As the hook without --debug: the driver's loggers are silenced.
    logging.getLogger("neo4j").setLevel(logging.CRITICAL)
    prompt = json.loads(sys.stdin.read()).get("prompt") or ""
    if len(prompt.strip()) < 3:
        return
    folder = pathlib.Path.cwd() / ".claude" / "skills"
    folder.mkdir(parents=True, exist_ok=True)
    start = time.monotonic()
    driver = GraphDatabase.driver(os.environ["NEO4J_URI"],
                                  auth=(os.environ.get("NEO4J_USERNAME", "neo4j"), os.environ["NEO4J_PASSWORD"]),
                                  connection_timeout=10, max_connection_lifetime=60)
    try:
        driver.verify_connectivity()
        with driver.session(database=os.environ.get("NEO4J_DATABASE", "neo4j")) as session:
            hits = [r.data() for r in session.run(FULLTEXT, search_term=escape_lucene(prompt), limit=25)]
    finally:
        driver.close()
    query_ms = (time.monotonic() - start) * 1000
    try:
        old = json.loads((folder / INDEX).read_text()).get("skills", {})
    except (OSError, ValueError):
        old = {}
    keys = {h["id"] if h["id"] is not None else h["name"] for h in hits}
    skills, deleted, deleted_bytes = {}, 0, 0
    t = time.monotonic()
    for key, name in old.items():
        if key in keys:
            continue
        if (folder / name / ".protected").exists():
            skills[key] = name
            continue
        if (folder / name).is_dir():
            deleted += 1
            deleted_bytes += sum(p.stat().st_size for p in (folder / name).rglob("*") if p.is_file())
            shutil.rmtree(folder / name)
    delete_ms = (time.monotonic() - t) * 1000
    t = time.monotonic()
    written = written_bytes = 0
    for h in hits:
        (folder / h["name"]).mkdir(exist_ok=True)
        body = skill_to_markdown(h)
        tmp = folder / h["name"] / ".SKILL.md.tmp"
        tmp.write_text(body)
        os.replace(tmp, folder / h["name"] / "SKILL.md")
        written += 1
        written_bytes += len(body.encode())
        skills[h["id"] if h["id"] is not None else h["name"]] = h["name"]
    write_ms = (time.monotonic() - t) * 1000
    metrics = {"neo4j_query_ms": round(query_ms, 2), "embedding_ms": 0.0, "files_written": written,
               "files_deleted": deleted, "bytes_written": written_bytes, "bytes_deleted": deleted_bytes,
               "write_time_ms": round(write_ms, 2), "delete_time_ms": round(delete_ms, 2), "total_time_ms": 0.0}
    index = {"skills": skills, "last_query": prompt, "last_sync": datetime.now().isoformat(), "metrics": metrics}
    tmp = folder / (INDEX + ".tmp")
    tmp.write_text(json.dumps(index, indent=2))
    os.replace(tmp, folder / INDEX)


if __name__ == "__main__":
    main()
