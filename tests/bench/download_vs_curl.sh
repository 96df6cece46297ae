#!/usr/bin/env bash
# Compares a model download (stream to disk, then SHA-256 of the file) with `curl -o` followed by
# `sha256sum` of the same 466 MB file from the same loopback server, in one run.
#   tests/bench/download_vs_curl.sh [build folder, default build/release]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
cmake --build "$build" --target download-bench bench-file-server >/dev/null

work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/served"
head -c $((466 * 1024 * 1024)) /dev/urandom > "$work/served/model.bin"
digest=$(sha256sum "$work/served/model.bin" | cut -d' ' -f1)

port=18477
"$build/tests/bench-file-server" "$work/served" "$port" &
server=$!
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$port/model.bin" -r 0-0 && break; sleep 0.1; done
url="http://127.0.0.1:$port/model.bin"

seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'; }
curl_time() { curl -s -o "$work/curl.bin" "$url" && sha256sum "$work/curl.bin"; }

ours=$(seconds "$build/tests/download-bench" "$url" "$work/ours.bin" "$digest")
theirs=$(seconds curl_time)
printf 'download + verify: %.3f s\ncurl -o + sha256sum: %.3f s\nratio: %.3f (goal: at most 1.1)\n' \
  "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')"
