#!/usr/bin/env bash
# Build the weekly triage report and post it to the tracking issue.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck disable=SC1091
source "$here/config/triage.env"

repo="$(gh repo view --json nameWithOwner -q .nameWithOwner)"
report="$(mktemp)"

{
  echo "## Triage report for $repo - $(date -u +%Y-%m-%d)"
  echo
  echo "### Unlabelled"
  gh issue list --state open --limit 200 --json number,title,labels \
    -q '.[] | select([.labels[].name | startswith("type/")] | any | not) | "- #\(.number) \(.title)"'
  echo
  echo "### Stale (> ${STALE_DAYS} days)"
  gh issue list --state open --limit 200 --search "updated:<$(date -d "-${STALE_DAYS} days" +%F)" \
    --json number,title -q '.[] | "- #\(.number) \(.title)"'
  echo
  echo "### Possible duplicates"
  gh issue list --state open --limit 200 --json number,title -q '.[] | "\(.number)\t\(.title)"' |
    python3 -c '
import sys, difflib
rows = [l.rstrip("\n").split("\t", 1) for l in sys.stdin]
for i, (a, ta) in enumerate(rows):
    for b, tb in rows[i + 1:]:
        if difflib.SequenceMatcher(None, ta.lower(), tb.lower()).ratio() > float(sys.argv[1]):
            print(f"- #{a} / #{b}")
' "$DUP_THRESHOLD"
  echo
  echo "<details><summary>context</summary>"
  echo
  for f in $REPORT_CONTEXT; do
    [[ -f $f ]] && { echo "#### $f"; echo '```'; cat "$f"; echo '```'; }
  done
  echo "</details>"
} > "$report"

cat "$report"
gh api "repos/${REPORT_REPO}/issues/${REPORT_ISSUE}/comments" -F "body=@${report}" >/dev/null
rm -f "$report"
