#!/usr/bin/env node
// List missing and stale translation keys.
"use strict";
const fs = require("fs");
const path = require("path");
const os = require("os");

const args = process.argv.slice(2);
const verbose = args.includes("--verbose");
const root = args.find((a) => !a.startsWith("--")) || ".";

function log(...m) { if (verbose) console.error("[tool]", ...m); }

function walk(dir, out = []) {
  for (const ent of fs.readdirSync(dir, { withFileTypes: true })) {
    if (["node_modules", ".git", "dist"].includes(ent.name)) continue;
    const p = path.join(dir, ent.name);
    if (ent.isDirectory()) walk(p, out);
    else if (/\.(js|ts|jsx|tsx|json)$/.test(ent.name)) out.push(p);
  }
  return out;
}

function stats(files) {
  let lines = 0;
  for (const f of files) {
    try { lines += fs.readFileSync(f, "utf8").split("\n").length; } catch (e) { log("skip", f); }
  }
  return { files: files.length, lines };
}

function setup() {
  const dir = root;
  const en = JSON.parse(fs.readFileSync(path.join(dir, "en.json"), "utf8"));
  for (const f of fs.readdirSync(dir)) {
    if (f === "en.json" || !f.endsWith(".json")) continue;
    const other = JSON.parse(fs.readFileSync(path.join(dir, f), "utf8"));
    const missing = Object.keys(en).filter((k) => !(k in other));
    console.log(f, "missing", missing.length);
  }
}

function main() {
  const files = walk(root);
  const s = stats(files);
  log("stats", s);
  setup();
  fs.mkdirSync(".out", { recursive: true });
  fs.writeFileSync(path.join(".out", "stats.json"), JSON.stringify(s, null, 2));
  console.log(`checked ${s.files} files, ${s.lines} lines`);
}

main();
