# Starts and stops Neo4j fixture instances for the test and demo commands (source this file).
#   fixture_start NAME [run options...]   sets FIXTURE_URI and FIXTURE_PASSWORD
#   fixture_stop_all                      ends every instance started here
# Each instance gets a random password and a free loopback port; it ends when its
# standard input closes, so an aborted run leaves nothing behind.

_fixture_pids=()
_fixture_fds=()
_fixture_dir=$(mktemp -d "${TMPDIR:-/tmp}/velmaris-fixture.XXXXXX")

fixture_start() {
  local name=$1; shift
  local password
  password="test-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  local out="$_fixture_dir/$name.out" err="$_fixture_dir/$name.err"
  mkfifo "$_fixture_dir/$name.in"
  # This shell holds the fifo's writing end open; closing it stops the instance.
  tests/neo4j/run --port 0 --password "$password" "$@" <"$_fixture_dir/$name.in" >"$out" 2>"$err" &
  _fixture_pids+=("$!")
  local fd
  exec {fd}>"$_fixture_dir/$name.in"
  _fixture_fds+=("$fd")
  local waited=0
  until grep -q '^READY ' "$out" 2>/dev/null; do
    if ! kill -0 "$!" 2>/dev/null || [ "$waited" -ge 1200 ]; then
      echo "fixture $name did not start; its log:" >&2
      tail -n 50 "$err" >&2
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  FIXTURE_URI=$(sed -n 's/^READY //p' "$out" | head -n 1)
  FIXTURE_PASSWORD=$password
  echo "fixture $name ready at $FIXTURE_URI after $((waited / 10)).$((waited % 10)) s"
}

fixture_stop_all() {
  local fd pid
  for fd in "${_fixture_fds[@]}"; do
    exec {fd}>&- 2>/dev/null || true
  done
  for pid in "${_fixture_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${_fixture_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$_fixture_dir"
}
