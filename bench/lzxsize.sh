#!/usr/bin/env bash
# Size and speed of the LZX compressor on the mixed corpus of about 100 MB
# that bench/mszip.sh gathers under $KARVELLO_BUILD_ROOT/bench/ (default
# build/): MSZIP, then LZX:21 at the default and the max level, each as one
# folder; prints the sizes as ratios of MSZIP's size with their targets and
# the compress speeds (wall-clock and CPU). Then `karvello build` of the
# whole corpus at the default LZX level, with every core (the default -j) and
# with one, and with MSZIP: MB/s wall and per CPU second, and the packages'
# size ratio (bench_build_speed in bench/common.bash).
#   bench/lzxsize.sh [EVERY] [LEVELS] [BUILD_RUNS]
#     EVERY: take every EVERY-th file of the corpus only (default 1, all)
#     LEVELS: default,max (the default), default or max
#     BUILD_RUNS: timed builds of each kind, best taken (default 3; 0: none)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${KARVELLO_BUILD_ROOT:-build}/bench"
[ -d "$out/corpus" ] || bench/mszip.sh 1 >/dev/null
. bench/common.bash
bench_build_host lzxsize_bench karvello
"$host/bin/lzxsize_bench" "$out/corpus" "${1:-1}" "${2:-default,max}"
[ "${3:-3}" = 0 ] || bench_build_speed "$out/lzxsize" "${3:-3}"
