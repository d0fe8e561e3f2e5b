#!/usr/bin/env bash
# List outdated dependencies in every project under ~/code.
set -uo pipefail
report="$HOME/dep-report.md"
echo "# Outdated dependencies ($(date +%F))" > "$report"
for proj in "$HOME"/code/*/; do
  name="$(basename "$proj")"
  if [[ -f "$proj/package.json" ]]; then
    out="$(cd "$proj" && npm outdated --long 2>/dev/null)"
    [[ -n "$out" ]] && printf '\n## %s (npm)\n```\n%s\n```\n' "$name" "$out" >> "$report"
  fi
  if [[ -f "$proj/requirements.txt" && -d "$proj/.venv" ]]; then
    out="$("$proj/.venv/bin/pip" list --outdated 2>/dev/null)"
    [[ -n "$out" ]] && printf '\n## %s (pip)\n```\n%s\n```\n' "$name" "$out" >> "$report"
  fi
  if [[ -f "$proj/Cargo.toml" ]] && command -v cargo-outdated >/dev/null; then
    out="$(cd "$proj" && cargo outdated -R 2>/dev/null)"
    [[ -n "$out" ]] && printf '\n## %s (cargo)\n```\n%s\n```\n' "$name" "$out" >> "$report"
  fi
done
echo "wrote $report"
