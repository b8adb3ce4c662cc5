#!/usr/bin/env bash
# Benchmark of a whole silent extraction: about 100 MB of this machine's files
# (the corpus of bench/mszip.sh, gathered by it on first use) packed into a
# package, unpacked by the stub under Wine, by cabextract and by
# `karvello extract`; it prints the times, the ratios to cabextract and the
# stub's peak memory (see extract_bench.cpp).
#   bench/extract.sh [RUNS]      (best of RUNS timings each, default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${KARVELLO_BUILD_ROOT:-build}/bench"
[ -f "$out/mszip.cab" ] || bench/mszip.sh 1 >/dev/null
root="$(cd "$out" && pwd)"
common=(-G Ninja -DKARVELLO_WIN32_BUILD="$root/win32" -DKARVELLO_HOST_BUILD="$root/host"
        -DKARVELLO_WINE_PREFIX="$root/wineprefix")
[ -f "$root/host/build.ninja" ] || cmake -S . -B "$root/host" "${common[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
[ -f "$root/win32/build.ninja" ] || cmake -S . -B "$root/win32" "${common[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$root/host" --target extract_bench karvello >/dev/null
cmake --build "$root/win32" --target karvello-stub run_measured >/dev/null
. scripts/wine-env
kv_wine_prefix "$root"
"$root/host/bin/extract_bench" "$root/corpus" "$root/host/bin/karvello" "$root/win32/bin" "$root/extract" "${1:-3}"
