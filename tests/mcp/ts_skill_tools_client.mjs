// Drives the velmaris MCP server over stdio with the official TypeScript SDK client for
// tests/server/test_skill_tools.py: lists the tools, makes the given calls in order, and prints
// {"tools": {name: tool}, "answers": [[text, isError], ...]} as one JSON object.
//   node ts_skill_tools_client.mjs <velmaris> <calls as JSON [[name, arguments], ...]> <server args...>
// The server runs in this process's working directory and environment.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, callsJson, ...serverArgs] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: binary, args: ["--transport", "stdio", ...serverArgs],
                                             env: process.env, cwd: process.cwd(), stderr: "inherit" });
const client = new Client({ name: "velmaris-ts-skill-tools", version: "1.0.0" });
await client.connect(transport);
const tools = Object.fromEntries((await client.listTools()).tools.map((t) => [t.name, t]));
const answers = [];
for (const [name, args] of JSON.parse(callsJson)) {
  const result = await client.callTool({ name, arguments: args });
  answers.push([result.content[0].text, result.isError ?? false]);
}
await client.close();
process.stdout.write(JSON.stringify({ tools, answers }) + "\n");
