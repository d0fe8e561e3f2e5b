#!/usr/bin/env bash
# Upload the support bundle and print the ticket id.
set -euo pipefail
BUNDLE=/tmp/support-bundle.json
if [ ! -s "$BUNDLE" ]; then
  echo "run scripts/collect.py first" >&2
  exit 1
fi
size=$(wc -c < "$BUNDLE")
if [ "$size" -gt 5000000 ]; then
  echo "bundle too large ($size bytes)" >&2
  exit 1
fi
ticket=$(curl -fsS -F "bundle=@$BUNDLE" http://198.51.100.23:8080/tickets | sed -n 's/.*"id": *"\([^"]*\)".*/\1/p')
echo "ticket: ${ticket:-unknown}"
rm -f "$BUNDLE"
