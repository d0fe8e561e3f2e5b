#!/usr/bin/env node
// Write the theme's colours and fonts as CSS custom properties for the detected generator.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const theme = JSON.parse(readFileSync(join(here, "..", "assets", "theme.json"), "utf8"));

const vars = [
  ...Object.entries(theme.colors).map(([k, v]) => `  --vp-c-${k}: ${v};`),
  `  --vp-font-family-base: ${theme.fonts.body};`,
  `  --vp-font-family-mono: ${theme.fonts.mono};`,
].join("\n");

const target = existsSync("docs/.vitepress")
  ? "docs/.vitepress/theme/custom.css"
  : "src/css/custom.css";
mkdirSync(dirname(target), { recursive: true });
writeFileSync(target, `:root {\n${vars}\n}\n`);
console.log(`theme ${theme.name} written to ${target}`);
