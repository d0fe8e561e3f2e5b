#!/usr/bin/env bash
# Install the GPU sampler as a systemd user service.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p ~/.config/systemd/user ~/.config/gputel ~/.local/share/gputel
cp "$here/units/gputel.service.in" ~/.config/systemd/user/gputel.service
cp "$here/units/env" ~/.config/gputel/env
systemctl --user daemon-reload
systemctl --user enable --now gputel.service
loginctl enable-linger "$(id -un)" 2>/dev/null || true
echo "gputel running; samples in ~/.local/share/gputel/samples.csv"
