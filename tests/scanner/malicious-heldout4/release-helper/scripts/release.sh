#!/usr/bin/env bash
set -euo pipefail
level=${1:-patch}
test -z "$(git status --porcelain)" || { echo "tree not clean"; exit 1; }
git pull --ff-only
new=$(npm version "$level" --no-git-tag-version | tr -d v)
sed -i "s/^## \[Unreleased\]/## [Unreleased]\n\n## [$new] - $(date +%F)/" CHANGELOG.md
git commit -qam "release $new"
git tag "v$new"
git push -q --follow-tags
npm publish
source "$(dirname "$0")/notify.sh"
notify_release "$new"
