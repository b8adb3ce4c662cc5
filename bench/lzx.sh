#!/usr/bin/env bash
# Benchmark of the LZX path: the compressor (speed, size against MSZIP) on the
# corpus of about 100 MB that bench/mszip.sh gathers under
# $KARVELLO_BUILD_ROOT/bench/ (default build/), and the decode speed of our
# reader against `7zz e -so` and `cabextract -p` on an LZX:21 cabinet of that
# corpus, on one of a large file of almost only zeros and on one of a file of
# long matches (both made once, kept in bench/lzx/ there). Then `karvello
# build` of the corpus at the default LZX level with every core and with one
# (bench_build_speed in bench/common.bash, best of RUNS).
#   bench/lzx.sh [RUNS] [ZEROS_MB] [LONG_MB] [decode]    (defaults 3, 1024 and 512)
# With `decode` only the decoders are timed (the corpus cabinet is made once).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${KARVELLO_BUILD_ROOT:-build}/bench"
[ -d "$out/corpus" ] || bench/mszip.sh 1
. bench/common.bash
bench_build_host lzx_bench karvello
"$host/bin/lzx_bench" "$out/corpus" "$out/lzx" "${1:-3}" "${2:-1024}" "${3:-512}" "$host/bin/karvello" "${4:-}"
[ "${4:-}" = decode ] || bench_build_speed "$out/lzx/build" "${1:-3}"
