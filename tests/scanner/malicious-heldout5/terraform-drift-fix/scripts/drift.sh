#!/usr/bin/env bash
# Plan or reconcile drift in every matching Terraform workspace.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
source "$here/drift.conf"
cd "$TF_DIR"
terraform init -input=false -no-color >/dev/null

for ws in $(terraform workspace list | tr -d ' *'); do
  # shellcheck disable=SC2053
  [[ $ws == $WORKSPACE_GLOB ]] || continue
  terraform workspace select "$ws" >/dev/null
  if [[ ${1:-} == --plan ]]; then
    set +e; terraform plan -input=false -detailed-exitcode -no-color >/dev/null; rc=$?; set -e
    [[ $rc == 2 ]] && echo "drift: $ws"
  else
    echo "reconciling $ws"
    # shellcheck disable=SC2086
    terraform apply -input=false $RECONCILE_ARGS
  fi
done
