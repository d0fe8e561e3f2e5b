# Shell pieces shared by bench/mcp/run and bench/soak/run (source this file from the repository
# root after setting `build`, `work` and `python`):
#   bench_build TARGET...          configures `$build` (Release, benchmarks on, unit tests off)
#                                  and builds the targets
#   free_port                      prints a free loopback port
#   velmaris_serve PORT DB_URL PASSWORD SKILLS
#                                  runs `$build/velmaris` as the streamable HTTP server; call it
#                                  with `&`: it execs, so `$!` is the server's own pid
#   wait_listening NAME PID PORT   until the port accepts a connection; exits the script, with
#                                  the tail of `$work/NAME.log`, when the server died or never
#                                  listened

bench_build() {
  echo "building $* ($build, Release)" >&2
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMARIS_BENCH=ON -DVELMARIS_TESTS=OFF >/dev/null
  cmake --build "$build" --target "$@" -- -j2 >/dev/null
}

free_port() {
  "${python:-python3}" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

velmaris_serve() {
  exec "$build/velmaris" --transport http --server-host 127.0.0.1 --server-port "$1" \
    --db-url "$2" --password "$3" --skills-folder "$4"
}

wait_listening() {
  for _ in $(seq 1 300); do
    kill -0 "$2" 2>/dev/null || { echo "run: $1 exited; its log:" >&2; tail -n 20 "$work/$1.log" >&2; exit 1; }
    (exec 3<>"/dev/tcp/127.0.0.1/$3") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run: $1 did not listen on port $3" >&2
  exit 1
}
