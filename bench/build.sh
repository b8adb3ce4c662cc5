#!/usr/bin/env bash
# Speed of `karvello build` on the corpus of about 100 MB that bench/mszip.sh
# gathers: MB/s of input (wall clock and per CPU second) for the default LZX
# level and for MSZIP with -j 1 and with -j 2 (the packages must be the same
# bytes), and the LZX package's size for several --folder-size values against
# one folder for everything (what cutting folders for the threads costs).
#   bench/build.sh [RUNS]     (best of RUNS timings each, default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-1}
out="${KARVELLO_BUILD_ROOT:-build}/bench"
corpus=$out/corpus
[ -d "$corpus" ] || bench/mszip.sh 1 >/dev/null
. bench/common.bash
bench_build_host karvello
karvello=$host/bin/karvello
work=$out/build
mkdir -p "$work"
bench_stub "$work"
size=$(du -sb "$corpus" | cut -f1)
echo "corpus: $size bytes, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"

# Best wall and CPU seconds of $runs builds; the package stays as
# $work/$1/package.exe (one name for all: the name is stored in the package).
timed() {
    local name=$1 best="" cpu=""
    shift
    mkdir -p "$work/$name"
    for _ in $(seq "$runs"); do
        /usr/bin/time -f "%e %U %S" -o "$work/time" "$karvello" build -q --stub "$stub" --keep-paths \
            -o "$work/$name/package.exe" "$@" "$corpus"
        read -r wall user sys <"$work/time"
        best=$(python3 -c "b='$best'; print($wall if not b else min($wall, float(b)))")
        cpu=$(python3 -c "c='$cpu'; t=$user+$sys; print(t if not c else min(t, float(c)))")
    done
    python3 -c "s=$size/1e6; print(f'%-28s %6.1f MB/s wall  %6.1f MB/s per CPU second  %10d bytes' % ('$name', s/$best, s/$cpu, $(stat -c %s "$work/$name/package.exe")))"
}

for method in lzx mszip; do
    timed "$method-j1" --compress "$method" -j 1
    timed "$method-j2" --compress "$method" -j 2
    cmp -s "$work/$method-j1/package.exe" "$work/$method-j2/package.exe" && echo "  -j 1 and -j 2: the same bytes" ||
        { echo "  -j 1 and -j 2 DIFFER"; exit 1; }
done
whole=""
for folder in 2047M 32M 16M 8M 4M; do
    timed "lzx-folder-$folder" --compress lzx --folder-size "$folder"
    bytes=$(stat -c %s "$work/lzx-folder-$folder/package.exe")
    [ -n "$whole" ] || whole=$bytes
    python3 -c "print('  size against one folder: %.4f' % ($bytes / $whole))"
done
