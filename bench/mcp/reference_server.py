"""The reference MCP server of bench/mcp/run: the official Python SDK (FastMCP, streamable HTTP
with stateful sessions, served by uvicorn as the SDK does) with two tools on the official
asynchronous Neo4j driver, answering as velmaris does: `read_neo4j_cypher` (the records' data as
`json.dumps` text) and `search_skills` (the same fulltext query on the skillSearch index, the
query's Lucene operators escaped, and the same listing).

  reference_server.py --port P --db-url URI --password PW [--username neo4j] [--database neo4j]

Logs only warnings, so that neither side pays for a log line per request."""
import argparse
import json
import re
from typing import Any

from mcp.server.fastmcp import FastMCP
from neo4j import AsyncGraphDatabase, RoutingControl

args_parser = argparse.ArgumentParser()
args_parser.add_argument("--host", default="127.0.0.1")
args_parser.add_argument("--port", type=int, required=True)
args_parser.add_argument("--db-url", required=True)
args_parser.add_argument("--username", default="neo4j")
args_parser.add_argument("--password", required=True)
args_parser.add_argument("--database", default="neo4j")
args = args_parser.parse_args()

server = FastMCP("reference", host=args.host, port=args.port, streamable_http_path="/mcp/", log_level="WARNING")

# One driver for the process, created on the first call, inside the server's event loop.
_driver = None


def driver():
    global _driver
    if _driver is None:
        # Without the server's notifications (the search's deprecation note, for one), which the
        # driver would log as a warning on every request.
        _driver = AsyncGraphDatabase.driver(args.db_url, auth=(args.username, args.password),
                                            notifications_min_severity="OFF")
    return _driver


@server.tool()
async def read_neo4j_cypher(query: str, params: dict[str, Any] | None = None) -> str:
    """Execute a read Cypher query on the neo4j database."""
    records, _, _ = await driver().execute_query(
        query, params or {}, routing_=RoutingControl.READ, database_=args.database
    )
    return json.dumps([record.data() for record in records])


SEARCH = """
CALL db.index.fulltext.queryNodes('skillSearch', $query) YIELD node AS s, score
WHERE score > 0.3
CALL {
  WITH s
  OPTIONAL MATCH (s)-[:BELONGS_TO]->(subject:Subject)
  RETURN collect(DISTINCT subject.name) AS subjects
}
CALL {
  WITH s
  OPTIONAL MATCH (s)-[:TAGGED_WITH]->(tag:Tag)
  RETURN collect(DISTINCT tag.name) AS tags
}
RETURN s.name AS name, s.title AS title, s.description AS description, subjects, tags, score
ORDER BY score DESC
LIMIT $limit"""
SPECIAL = re.compile(r'([+\-&|!(){}\[\]^"~*?:/\\])')
OPERATOR = re.compile(r"(?<![^\s+\-&|!(){}\[\]^\"~*?:/\\])(AND|OR|NOT)(?![^\s+\-&|!(){}\[\]^\"~*?:/\\])")


def escape_lucene(query: str) -> str:
    return OPERATOR.sub(r"\\\1", SPECIAL.sub(r"\\\1", query))


@server.tool()
async def search_skills(query: str, limit: int = 10) -> str:
    """Search for skills in Neo4j without syncing them."""
    records, _, _ = await driver().execute_query(
        SEARCH, {"query": escape_lucene(query), "limit": limit}, routing_=RoutingControl.READ, database_=args.database
    )
    if not records:
        return f"No skills found for: {query}"
    out = f"Found {len(records)} skills for: {query}\n\n"
    for r in records:
        tags = ", ".join(str(t) for t in r["tags"]) if isinstance(r["tags"], list) else "None"
        out += (f"- **{r['name']}**: {r['title']}\n  {r['description']}\n  Tags: {tags}\n"
                f"  Score: {r['score']:.2f}\n\n")
    return out


if __name__ == "__main__":
    server.run(transport="streamable-http")
