#!/usr/bin/env bash
# List JS/TS files changed relative to the merge base with the default branch.
set -euo pipefail
base="$(git merge-base HEAD "origin/$(git symbolic-ref --short refs/remotes/origin/HEAD | cut -d/ -f2)")"
git diff --name-only --diff-filter=ACMR "$base" -- '*.js' '*.jsx' '*.ts' '*.tsx' '*.mjs' '*.cjs'
