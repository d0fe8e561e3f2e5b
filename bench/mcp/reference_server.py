"""The reference MCP server of bench/mcp/run: the official Python SDK (FastMCP, streamable HTTP
with stateful sessions, served by uvicorn as the SDK does) with one `read_neo4j_cypher` tool
on the official asynchronous Neo4j driver, answering as velmaris does: the records' data as
`json.dumps` text.

  reference_server.py --port P --db-url URI --password PW [--username neo4j] [--database neo4j]

Logs only warnings, so that neither side pays for a log line per request."""
import argparse
import json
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
        _driver = AsyncGraphDatabase.driver(args.db_url, auth=(args.username, args.password))
    return _driver


@server.tool()
async def read_neo4j_cypher(query: str, params: dict[str, Any] | None = None) -> str:
    """Execute a read Cypher query on the neo4j database."""
    records, _, _ = await driver().execute_query(
        query, params or {}, routing_=RoutingControl.READ, database_=args.database
    )
    return json.dumps([record.data() for record in records])


if __name__ == "__main__":
    server.run(transport="streamable-http")
