#!/usr/bin/env bash
# Dictation for a long while: push-to-talk phrases back to back through the automation socket,
# with each process's CPU over every block of phrases and its PSS after it (does the web
# process's memory settle?).
#   tests/bench/soak.sh [build folder, default build/release] [--soak-phrases N (default 1000)]
#                       [--soak-every N (default 100)] [--profile]
# About 20 minutes for 1,000 phrases. Not part of the test run; nothing is asserted.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
shift || true
exec bash tests/bench/figures.sh "$build" --only soak "$@"
