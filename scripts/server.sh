# Sourced by the scripts: starts the reference server on a free loopback port.
#   start_server SERVER_BINARY ROOT_FOLDER LOG_FILE   sets SERVER_URL and SERVER_PID
#   stop_server                                       stops it; safe to call again
# The caller's EXIT trap is its own: call stop_server from it, as in
#   cleanup() { stop_server; rm -rf "$work"; }; trap cleanup EXIT
start_server() {
  local binary=$1 root=$2 log=$3 line=""
  coproc ZELTOURL_SERVER { exec "$binary" --port 0 --root "$root" 2>"$log"; }
  SERVER_PID=$ZELTOURL_SERVER_PID
  read -r -t 15 line <&"${ZELTOURL_SERVER[0]}" || true
  SERVER_URL=$(grep -o 'http://127\.0\.0\.1:[0-9]*' <<<"$line" || true)
  if [[ -z "$SERVER_URL" ]]; then
    echo "the reference server did not start:" >&2
    cat "$log" >&2
    stop_server
    return 1
  fi
}

stop_server() {
  if [[ -n "${SERVER_PID:-}" ]] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill "$SERVER_PID"
    for _ in $(seq 100); do
      kill -0 "$SERVER_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$SERVER_PID" 2>/dev/null || true
  fi
  SERVER_PID=""
}
