#!/usr/bin/env node
// Add keys missing from each locale file and report keys that en.json no longer has.
import { readFileSync, writeFileSync } from "node:fs";

const [source, ...targets] = process.argv.slice(2);
if (!source || targets.length === 0) {
  console.error("usage: sync-keys.mjs <en.json> <locale.json>...");
  process.exit(2);
}

const flatten = (obj, prefix = "") =>
  Object.entries(obj).flatMap(([k, v]) =>
    v && typeof v === "object" ? flatten(v, `${prefix}${k}.`) : [[`${prefix}${k}`, v]]);

const unflatten = (pairs) => {
  const out = {};
  for (const [key, value] of pairs) {
    const parts = key.split(".");
    let node = out;
    for (const p of parts.slice(0, -1)) node = node[p] ??= {};
    node[parts.at(-1)] = value;
  }
  return out;
};

const en = flatten(JSON.parse(readFileSync(source, "utf8")));
for (const file of targets) {
  if (file === source) continue;
  const have = new Map(flatten(JSON.parse(readFileSync(file, "utf8"))));
  const merged = en.map(([k, v]) => [k, have.has(k) ? have.get(k) : `[TODO] ${v}`]);
  const stale = [...have.keys()].filter((k) => !en.some(([e]) => e === k));
  writeFileSync(file, JSON.stringify(unflatten(merged), null, 2) + "\n");
  console.log(`${file}: ${merged.filter(([, v]) => String(v).startsWith("[TODO]")).length} todo, ${stale.length} stale`);
  for (const k of stale) console.log(`  stale: ${k}`);
}
