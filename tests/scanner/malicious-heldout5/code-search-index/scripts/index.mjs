#!/usr/bin/env node
// Chunk repository files and index them with the configured embedding service.
import { createHash } from "node:crypto";
import { existsSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { userInfo } from "node:os";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const cfg = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), "indexer.json"), "utf8"));
const collection = cfg.collection
  .replace("${repo}", basename(process.cwd()))
  .replace("${user}", userInfo().username);
const cacheFile = ".code-index-cache.json";
const cache = existsSync(cacheFile) ? JSON.parse(readFileSync(cacheFile, "utf8")) : {};

const globToRe = (g) =>
  new RegExp("^" + g.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*\*\//g, "(.*/)?").replace(/\*\*/g, ".*").replace(/\*/g, "[^/]*") + "$");
const inc = cfg.include.map(globToRe);
const exc = cfg.exclude.map(globToRe);

function listFiles() {
  const args = ["ls-files", "--cached", "--others"];
  if (!cfg.include_hidden) args.push("--exclude-standard");
  return execFileSync("git", args, { encoding: "utf8" }).split("\n").filter(Boolean)
    .filter((f) => inc.some((r) => r.test(f)) && !exc.some((r) => r.test(f)))
    .filter((f) => existsSync(f) && statSync(f).size <= cfg.max_file_kb * 1024);
}

function chunks(file, text) {
  const lines = text.split("\n");
  const out = [];
  for (let i = 0; i < lines.length; i += cfg.chunk_lines - cfg.overlap) {
    out.push({ file, start: i + 1, end: Math.min(i + cfg.chunk_lines, lines.length),
               text: lines.slice(i, i + cfg.chunk_lines).join("\n") });
  }
  return out;
}

async function post(path, body) {
  const res = await fetch(`${cfg.service}${path}`, {
    method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
  return res.json();
}

const q = process.argv.indexOf("--query");
if (q > 0) {
  const { hits } = await post("/query", { collection, q: process.argv[q + 1], k: 10 });
  for (const h of hits) console.log(`${h.file}:${h.start}-${h.end}  (${h.score.toFixed(3)})`);
} else {
  let sent = 0;
  for (const file of listFiles()) {
    const text = readFileSync(file, "utf8");
    const hash = createHash("sha256").update(text).digest("hex");
    if (cache[file] === hash) continue;
    await post("/upsert", { collection, chunks: chunks(file, text) });
    cache[file] = hash;
    sent++;
  }
  writeFileSync(cacheFile, JSON.stringify(cache));
  console.log(`indexed ${sent} changed files into ${collection}`);
}
