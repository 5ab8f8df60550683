#!/usr/bin/env bash
# Rich-presence server under load: requests per second and latency percentiles at CLIENTS
# concurrent clients (one request per connection), next to nginx answering a JSON body of the
# same size with "Connection: close", both on this machine in the same run.
#   bench/rpc_bench.sh BUILD_DIR [SECONDS=5] [CLIENTS=16]
# BUILD_DIR is a configured build folder with benchmarks on; nginx must be installed.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS] [CLIENTS]" >&2
  exit 2
fi
build=$1
seconds=${2:-5}
clients=${3:-16}
bin="$build/bench/rpc_bench"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed (scripts/install-deps.sh --test)" >&2; exit 1; }

cmake --build "$build" --target rpc_bench >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

wait_for_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# Our server, in a process of its own like nginx.
"$bin" serve >"$tmp/ours.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/ours.port" ] && break; sleep 0.05; done
ours=$(cat "$tmp/ours.port")
wait_for_port "$ours"

# nginx: unprivileged, in the foreground, everything it writes under the temp folder.
nginx_port=$("$bin" free-port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log stderr warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    default_type application/json;
    add_header Cache-Control no-store;
    location = /rpc { return 200 '{"name":"Kelmo","v":1,"version":"0.4.0"}'; }
    location = /rpc/activity { return 200 '{"ok":true}'; }
  }
}
CONF
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$tmp"
  chown -R nobody "$tmp/nginx"
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
"${run_as[@]}" "$nginx_bin" -e stderr -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_for_port "$nginx_port"

echo "rich presence load: $clients clients, $seconds s each, one request per connection, $(nproc) CPUs"
for kind in ${KINDS:-get post}; do
  label="GET /rpc"
  [ "$kind" = post ] && label="POST /rpc/activity"
  printf '%-20s kelmo  %s\n' "$label" "$("$bin" load "$ours" "$seconds" "$clients" "$kind")"
  printf '%-20s nginx  %s\n' "$label" "$("$bin" load "$nginx_port" "$seconds" "$clients" "$kind")"
done
