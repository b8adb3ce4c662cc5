#!/usr/bin/env bash
# Benchmark of the LZX path: the compressor (speed, size against MSZIP) on the
# corpus of about 100 MB that bench/mszip.sh gathers under build/bench/, and
# the decode speed of our reader against `cabextract -p` and `7zz e -so` on an
# LZX:21 cabinet of that corpus and on one of a large file of almost only
# zeros (made once, kept in build/bench/lzx/).
#   bench/lzx.sh [RUNS] [ZEROS_MB]     (defaults 3 and 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/bench
[ -d "$out/corpus" ] || bench/mszip.sh 1
host=$out/host
[ -f "$host/build.ninja" ] || cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$host" --target lzx_bench >/dev/null
"$host/bin/lzx_bench" "$out/corpus" "$out/lzx" "${1:-3}" "${2:-1024}"
