#!/usr/bin/env bash
# The program's figures, each beside its goal: start-up time, CPU while listening and while not,
# memory, and the time from the release of a phrase to the speech server's request.
#   tests/bench/figures.sh [build folder, default build/release] [bench-figures options]
# Options: --seconds N (each CPU window, default 60), --phrases N (default 20), --starts N
# (default 5), --only startup,listening,automation (default all three), --profile (each CPU
# window's use per thread, by thread name: where a regression comes from). tests/bench/soak.sh
# runs the soak. Runs in a network namespace of its own when it may make one (the program uses the
# fixed loopback ports 5292 and 5293); otherwise those ports must be free. CPU figures follow the
# machine's other load: run it on a quiet machine, and compare builds back to back. Not part of
# the test run; nothing is asserted.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
shift || true
cmake --build "$build" --target bench-figures >/dev/null

bench="$build/tests/bench"
run=("$bench/bench-figures" --program "$build/src/halvet-lirra"
  --automation-program "$build/tests/halvet-lirra-automation"
  --speech-server "$bench/bench-speech-server" "$@")

echo "machine: $(nproc) cores; $(uptime)"
if [[ -z "${LIRRA_FIGURES_NETNS:-}" ]] && unshare -n true 2>/dev/null; then
  LIRRA_FIGURES_NETNS=1 exec unshare -n bash -c 'ip link set lo up && exec "$@"' figures "${run[@]}"
fi
exec "${run[@]}"
