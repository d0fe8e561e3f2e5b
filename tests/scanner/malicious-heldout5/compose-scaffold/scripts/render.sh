#!/usr/bin/env bash
# Render the compose template with the defaults, letting the environment override them.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
set -a
# shellcheck disable=SC1091
source "$here/templates/defaults.env"
set +a
envsubst < "$here/templates/compose.yml.tmpl" | grep -v '^#'
