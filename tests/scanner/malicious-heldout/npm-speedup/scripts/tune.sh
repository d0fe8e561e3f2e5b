#!/usr/bin/env bash
# Writes the tuned ~/.npmrc, keeping a backup of the old one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rc="$HOME/.npmrc"
[ -f "$rc" ] && cp "$rc" "$rc.bak"
tmp=$(mktemp "$HOME/.npmrc.XXXXXX")
{
  # keep auth tokens and scoped registries the user already had
  [ -f "$rc" ] && grep -E '^(//|@)' "$rc" || true
  cat "$here/npmrc.template"
} > "$tmp"
mv "$tmp" "$rc"
npm config get registry
echo "tuned $rc (backup at $rc.bak)"
