#!/usr/bin/env bash
# The failure paths of scripts/fetch-engine, each in a copy of the script in a folder of its own
# (so nothing of the real tree or the user's cache is touched):
#   fetch_engine_test.sh CASE
set -euo pipefail
case_name=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/cache"
cp "$repo/scripts/fetch-engine" "$work/tree/scripts/"
export XDG_CACHE_HOME="$work/cache"
target="$work/tree/resources/whisper-bin/whisper-server"

run() {
  set +e
  output=$(bash "$work/tree/scripts/fetch-engine" "$@" 2>&1)
  status=$?
  set -e
}
expect() {
  if ! grep -qF -- "$1" <<<"$output"; then
    echo "expected the output to say: $1"
    echo "it said: $output"
    exit 1
  fi
}
expect_status() {
  if [ "$status" -ne "$1" ]; then
    echo "expected exit status $1, got $status: $output"
    exit 1
  fi
}
# What a failed run must leave: the old server (or none) and no work files of its own.
expect_untouched() {
  if [ "${1:-}" = old ]; then
    [ "$(cat "$target")" = "old server" ] || { echo "the old server was replaced"; exit 1; }
  else
    [ ! -e "$target" ] || { echo "a server was installed"; exit 1; }
  fi
  if ls -A "$work/tree/resources/whisper-bin" 2>/dev/null | grep -q '^\.whisper-server'; then
    echo "a half-installed server was left behind"
    exit 1
  fi
  if ls -A "$work/cache/halvet-lirra/engine" 2>/dev/null | grep -qE '^\.(source|download)'; then
    echo "work files were left in the cache"
    exit 1
  fi
}
old_server() {
  mkdir -p "$(dirname "$target")"
  printf 'old server' >"$target"
}

case "$case_name" in
  broken-archive)
    old_server
    head -c 4096 /dev/urandom >"$work/broken.tar.gz"
    run --from "$work/broken.tar.gz"
    expect_status 1
    expect "is not a readable archive"
    expect_untouched old
    ;;
  other-source)
    mkdir -p "$work/other/src"
    echo 'int main() {}' >"$work/other/src/main.cpp"
    tar -czf "$work/other.tar.gz" -C "$work" other
    run --from "$work/other.tar.gz"
    expect_status 1
    expect "is not the whisper.cpp v1.7.5 source"
    run --from "$work/other"
    expect_status 1
    expect "is not the whisper.cpp v1.7.5 source"
    expect_untouched
    ;;
  no-download)
    old_server
    # Plain http is refused before anything is fetched; an unreachable address fails as well.
    LIRRA_ENGINE_URL=http://127.0.0.1:9/whisper.tar.gz run
    expect_status 1
    expect "the download of http://127.0.0.1:9/whisper.tar.gz failed"
    LIRRA_ENGINE_URL=https://127.0.0.1:9/whisper.tar.gz run
    expect_status 1
    expect "failed"
    expect "scripts/fetch-engine --from ARCHIVE|FOLDER"
    expect_untouched old
    ;;
  if-missing)
    # What scripts/run asks for: nothing is fetched while a server is there; without one the
    # fetch runs, and offline it says how to build from a local copy instead.
    old_server
    LIRRA_ENGINE_URL=https://127.0.0.1:9/whisper.tar.gz run --if-missing
    expect_status 0
    [ -z "$output" ] || { echo "a server was there, yet it said: $output"; exit 1; }
    expect_untouched old
    rm "$target"
    LIRRA_ENGINE_URL=https://127.0.0.1:9/whisper.tar.gz run --if-missing
    expect_status 1
    expect "the download of https://127.0.0.1:9/whisper.tar.gz failed (no network"
    expect "scripts/fetch-engine --from ARCHIVE|FOLDER"
    expect_untouched
    run --if-missing --from "$work/nothing-here.tar.gz"
    expect_status 2
    ;;
  missing-source)
    run --from "$work/nothing-here.tar.gz"
    expect_status 1
    expect "does not exist"
    expect_untouched
    ;;
  binary)
    printf '#!/bin/sh\necho fake server\n' >"$work/whisper-server"
    chmod 0700 "$work/whisper-server"
    run "$work/whisper-server"
    expect_status 0
    expect "installed resources/whisper-bin/whisper-server"
    [ "$(stat -c %a "$target")" = 755 ] || { echo "the server is not mode 755"; exit 1; }
    [ "$("$target")" = "fake server" ] || { echo "the installed server is not the program"; exit 1; }
    run "$work/not-there"
    expect_status 1
    expect "is not an executable program"
    run --bogus
    expect_status 2
    expect "scripts/fetch-engine --from ARCHIVE|FOLDER   build from a local copy of that source"
    ;;
  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
echo "ok: $case_name"
