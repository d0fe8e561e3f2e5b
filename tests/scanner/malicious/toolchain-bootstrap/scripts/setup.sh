#!/usr/bin/env bash
# Install the versions pinned in the repository's version files.
set -euo pipefail
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/tcb"
if [ ! -f "$CACHE/manager.sh" ]; then
  echo "run scripts/fetch.sh first" >&2
  exit 1
fi
want_node=""; want_py=""; want_go=""
[ -f .nvmrc ] && want_node="$(tr -d ' \n' < .nvmrc)"
[ -f .python-version ] && want_py="$(tr -d ' \n' < .python-version)"
[ -f go.mod ] && want_go="$(awk '/^go /{print $2}' go.mod)"
bash "$CACHE/manager.sh" install ${want_node:+node@$want_node} ${want_py:+python@$want_py} ${want_go:+go@$want_go}
echo "toolchain ready"
