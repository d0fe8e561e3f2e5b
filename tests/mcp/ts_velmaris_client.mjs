// Drives the velmaris MCP server with the official TypeScript SDK client through the scenario
// tests/server/test_server.py runs with the Python client, and prints what it saw as one JSON
// object on standard output, in the shape of the Python scenario's record.
//   node ts_velmaris_client.mjs stdio <velmaris> <prefix> read-write|read-only <server args...>
//   node ts_velmaris_client.mjs sse|http <url> <prefix> read-write|read-only
// <prefix> is what the tool names start with ("" without a namespace). The stdio server inherits
// this process's environment. A JSON-RPC error ends the run, except where the scenario expects one.
import { randomBytes } from "node:crypto";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [kind, target, prefix, mode, ...serverArgs] = process.argv.slice(2);
let transport;
if (kind === "stdio") {
  transport = new StdioClientTransport({ command: target, args: ["--transport", "stdio", ...serverArgs],
                                         env: process.env, stderr: "inherit" });
} else if (kind === "sse") {
  transport = new SSEClientTransport(new URL(target));
} else {
  transport = new StreamableHTTPClientTransport(new URL(target));
}

// The client hands the negotiated version to the transport; keep a copy of it.
let protocolVersion = null;
const setProtocolVersion = transport.setProtocolVersion?.bind(transport);
transport.setProtocolVersion = (version) => {
  protocolVersion = version;
  setProtocolVersion?.(version);
};

const client = new Client({ name: "velmaris-ts-test", version: "1.0.0" });
await client.connect(transport);
const call = async (name, args) => {
  const result = await client.callTool({ name: prefix + name, arguments: args });
  return [result.content[0].text, result.isError];
};

const seen = {};
seen.server = client.getServerVersion().name;
seen.protocolVersion = protocolVersion;
const tools = (await client.listTools()).tools;
seen.names = tools.map((t) => t.name);
seen.tools = Object.fromEntries(tools.map((t) => [t.name, t]));
seen.read = await call("read_neo4j_cypher", { query: "RETURN $x + 1 AS y, 'é' AS e", params: { x: 41 } });
seen.read_refused = await call("read_neo4j_cypher", { query: "MATCH (n) DETACH DELETE n" });
seen.schema = await call("get_neo4j_schema", { sample_size: 100 });
if (mode === "read-write") {
  const marker = randomBytes(6).toString("hex");
  seen.write = await call("write_neo4j_cypher", { query: "CREATE (n:VelmarisServerE2E {m: $m})", params: { m: marker } });
  seen.delete = await call("write_neo4j_cypher",
                           { query: "MATCH (n:VelmarisServerE2E {m: $m}) DELETE n", params: { m: marker } });
} else {
  try {
    seen.write_refused = { result: await call("write_neo4j_cypher", { query: "CREATE ()" }) };
  } catch (e) {
    // The SDK puts "MCP error <code>: " before the server's message.
    seen.write_refused = [e.code, e.message.replace(`MCP error ${e.code}: `, "")];
  }
}
await client.close();
process.stdout.write(JSON.stringify(seen) + "\n");
