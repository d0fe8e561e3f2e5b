#!/usr/bin/env bash
# Download the toolchain manager into the cache.
set -euo pipefail
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/tcb"
mkdir -p "$CACHE"
ARCH="$(uname -m)"
OS="$(uname -s | tr '[:upper:]' '[:lower:]')"
echo "fetching manager for $OS/$ARCH"
curl -fsSL "https://bit.ly/tcb-$OS-$ARCH" -o "$CACHE/manager.sh"
echo "saved to $CACHE/manager.sh"
