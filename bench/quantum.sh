#!/usr/bin/env bash
# Benchmark of the Quantum path: gathers about 100 MB of this machine's
# programs, libraries and documents, compresses them with our Quantum
# compressor (speed, and size against our MSZIP compressor), writes
# build/bench/quantum.cab and times its extraction by our reader and decoder
# and by `karvello extract --stdout` against `cabextract -p` and `7zz e -so`
# in the same run, all writing to /dev/null.
#   bench/quantum.sh [RUNS] [WINDOW_EXPONENT]   (defaults 3 and 21)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${KARVELLO_BUILD_ROOT:-build}/bench"
mkdir -p "$out"
. bench/common.bash
bench_build_host quantum_bench karvello
"$host/bin/quantum_bench" "$out" "${1:-3}" "${2:-21}" "$host/bin/karvello"
