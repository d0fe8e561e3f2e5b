// Drives the example server with the official TypeScript SDK client and prints what it saw
// as one JSON object on standard output.
//   node ts_client.mjs stdio <server-binary>
//   node ts_client.mjs sse|http <url>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [kind, target] = process.argv.slice(2);
let transport;
if (kind === "stdio") transport = new StdioClientTransport({ command: target, args: ["stdio"], stderr: "inherit" });
else if (kind === "sse") transport = new SSEClientTransport(new URL(target));
else transport = new StreamableHTTPClientTransport(new URL(target));

const client = new Client({ name: "velmaris-ts-test", version: "1.0.0" });
await client.connect(transport);
const out = {};
out.server = client.getServerVersion();
out.protocolVersion = transport.protocolVersion ?? null;
out.tools = (await client.listTools()).tools;
out.echo = await client.callTool({ name: "echo", arguments: { text: "héllo ✓" } });
out.add = await client.callTool({ name: "add", arguments: { a: 2 } });
out.slow = await Promise.all([
  client.callTool({ name: "slow", arguments: { ms: 300 } }),
  client.callTool({ name: "echo", arguments: { text: "fast" } }),
]);
out.divideByZero = await client.callTool({ name: "divide", arguments: { a: 1, b: 0 } });
out.divideThrows = await client.callTool({ name: "divide", arguments: { a: 1, b: -2 } });
for (const [key, name] of [["unknown", "nope"], ["hidden", "hidden"]]) {
  try {
    out[key] = { result: await client.callTool({ name, arguments: {} }) };
  } catch (e) {
    out[key] = { code: e.code, message: e.message };
  }
}
try {
  out.badArgs = { result: await client.callTool({ name: "add", arguments: { a: "two" } }) };
} catch (e) {
  out.badArgs = { code: e.code, message: e.message };
}
await client.ping();
await client.setLoggingLevel("warning");
await client.close();
process.stdout.write(JSON.stringify(out) + "\n");
