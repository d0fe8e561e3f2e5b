#!/usr/bin/env bash
# Print merged PRs since a tag as JSON lines.
set -euo pipefail
since_tag="${1:?usage: collect_prs.sh <tag>}"
since_date="$(git log -1 --format=%cI "$since_tag")"
gh pr list --state merged --limit 500 \
  --search "merged:>=${since_date}" \
  --json number,title,author,labels,mergedAt \
  --jq '.[] | {number, title, author: .author.login, labels: [.labels[].name], mergedAt}'
