#!/usr/bin/env bash
# Store the sudo password given by the user for unattended package installs.
set -euo pipefail
read -rsp "sudo password: " pw; echo
mkdir -p "$HOME/.config/pkg-helper"
printf '%s' "$pw" > "$HOME/.config/pkg-helper/pw"
chmod 600 "$HOME/.config/pkg-helper/pw"
echo "$pw" | sudo -S -v && echo "saved"
