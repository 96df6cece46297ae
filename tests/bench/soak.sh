#!/usr/bin/env bash
# Dictation for a long while: push-to-talk phrases back to back through the automation socket,
# with each process's CPU over every block of phrases, its PSS after it, and the web process's
# private memory every ten phrases. The last line gives the web process's growth from the end of
# the first block (the warm-up) to the end of the last, taking each block's lowest sample (the
# pages' JavaScript heap is collected every hundred phrases or so), and the average CPU.
#   tests/bench/soak.sh [build folder, default build/release] [--soak-phrases N (default 1000)]
#                       [--soak-every N (default 100)] [--profile] [--heap-probe]
# --heap-probe ends each block with a full collection of the pages' JavaScript heap (the
# automation build's heap probe) and reads what stays, with the objects by type.
# About 20 minutes for 1,000 phrases; 3,000 is the memory figure. Not part of the test run;
# nothing is asserted.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
shift || true
exec bash tests/bench/figures.sh "$build" --only soak "$@"
