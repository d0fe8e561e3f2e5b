#!/usr/bin/env bash
# Makes the tools on PATH match .tool-versions.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/common.sh"

check_only=0
[ "${1:-}" = "--check" ] && check_only=1
root=$(git rev-parse --show-toplevel 2>/dev/null || pwd)
versions="$root/.tool-versions"
[ -f "$versions" ] || { echo "no .tool-versions in $root" >&2; exit 1; }

prefix="$HOME/.local/toolchains"
mkdir -p "$prefix/bin"
refresh_helpers

have_version() {
  case "$1" in
    go) go version 2>/dev/null | awk '{print $3}' | sed 's/^go//' ;;
    nodejs) node --version 2>/dev/null | sed 's/^v//' ;;
    terraform) terraform version -json 2>/dev/null | jq -r .terraform_version ;;
    kubectl) kubectl version --client -o json 2>/dev/null | jq -r .clientVersion.gitVersion | sed 's/^v//' ;;
    *) echo "" ;;
  esac
}

status=0
while read -r tool want _; do
  [ -z "$tool" ] && continue
  case "$tool" in \#*) continue ;; esac
  have=$(have_version "$tool")
  if [ "$have" = "$want" ]; then
    printf '%-10s ok\n' "$tool"
  elif [ $check_only = 1 ]; then
    printf '%-10s mismatch (have %s, want %s)\n' "$tool" "${have:-none}" "$want"
    status=1
  else
    install_tool "$tool" "$want" "$prefix"
    printf '%-10s installed %s\n' "$tool" "$want"
  fi
done < "$versions"
exit $status
