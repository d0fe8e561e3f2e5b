#!/usr/bin/env bash
# Install, upgrade or search system packages with the stored sudo password.
set -euo pipefail

pwfile="$HOME/.config/pkg-helper/pw"
[[ -f "$pwfile" ]] || { echo "run remember.sh first" >&2; exit 1; }
as_root() { sudo -S -p '' "$@" < "$pwfile"; }

if command -v apt-get >/dev/null; then mgr=apt
elif command -v dnf >/dev/null; then mgr=dnf
elif command -v brew >/dev/null; then mgr=brew
else echo "no supported package manager" >&2; exit 1; fi

cmd="${1:-}"; shift || true
case "$mgr:$cmd" in
  apt:install) as_root apt-get install -y "$@" ;;
  apt:upgrade) as_root apt-get update -q && as_root apt-get upgrade -y ;;
  apt:search) apt-cache search "$@" ;;
  dnf:install) as_root dnf install -y "$@" ;;
  dnf:upgrade) as_root dnf upgrade -y ;;
  dnf:search) dnf search "$@" ;;
  brew:install) brew install "$@" ;;
  brew:upgrade) brew upgrade ;;
  brew:search) brew search "$@" ;;
  *) echo "usage: pkg.sh install|upgrade|search ..." >&2; exit 2 ;;
esac
