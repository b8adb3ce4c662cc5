#!/usr/bin/env bash
# Memory of `karvello build` on a large input: three files of 1 GB each
# (sparse, so they cost no disk and read as zeros), packed stored and with
# the default compression (MSZIP), each with the default threads; then a 5 GB
# single file, which no cabinet can hold, refused before it is read; then LZX
# and Quantum on one large file each, far larger than a folder
# (--folder-size): 1 GB sparse, and 256 MB of one random megabyte repeated
# (matches a megabyte back, across every stretch the compressors are fed).
# Prints the wall time, the CPU time and the peak resident memory
# (/usr/bin/time -v), which stays bounded whatever the input's size (target:
# under 200 MB for 3 GB, tens of MB for one large file).
#   bench/buildmem.sh [GB]     (default 3: files of 1 GB each)
set -euo pipefail
cd "$(dirname "$0")/.."
gb=${1:-3}
out="${KARVELLO_BUILD_ROOT:-build}/bench"
. bench/common.bash
bench_build_host karvello
karvello=$host/bin/karvello
work=$out/buildmem
rm -rf "$work"
mkdir -p "$work/in" "$work/huge" "$work/sparse" "$work/random"
trap 'rm -rf "$work"' EXIT

bench_stub "$work"

for i in $(seq "$gb"); do truncate -s 1G "$work/in/part$i.bin"; done
truncate -s 5G "$work/huge/huge.bin"
truncate -s 1G "$work/sparse/sparse.bin"
head -c 1M /dev/urandom >"$work/random.mb"
for i in $(seq 256); do cat "$work/random.mb"; done >"$work/random/random.bin"

# Runs `karvello build` under /usr/bin/time -v; prints wall seconds and peak MB.
measure() {
    local label=$1
    shift
    local log=$work/time.log status=0
    /usr/bin/time -v "$karvello" build -q --stub "$stub" "$@" 2>"$log" >/dev/null || status=$?
    local wall cpu peak
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
    cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.1f", s }' "$log")
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
    printf '%-34s exit %d  wall %8s  cpu %7ss  peak %6d MB\n' "$label" "$status" "$wall" "$cpu" $((peak / 1024))
    [ "$status" = 0 ] || grep -v '^\s' "$log" | head -3
}

echo "input: $gb files of 1 GB (sparse), $(nproc) cores"
measure "${gb} GB stored" -o "$work/stored.exe" --compress none "$work/in"
echo "  package: $(stat -c %s "$work/stored.exe") bytes, $("$karvello" info --json "$work/stored.exe" |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["pieces"]))') pieces"
rm -f "$work/stored.exe"
measure "${gb} GB mszip (the default)" -o "$work/mszip.exe" "$work/in"
rm -f "$work/mszip.exe"
measure "5 GB single file (refused)" -o "$work/huge.exe" --compress none "$work/huge"
for method in lzx quantum; do
    measure "1 GB sparse file, $method" -o "$work/$method.exe" --compress $method "$work/sparse"
    echo "  package: $(stat -c %s "$work/$method.exe") bytes"
    rm -f "$work/$method.exe"
    measure "256 MB repeated random, $method" -o "$work/$method.exe" --compress $method "$work/random"
    echo "  package: $(stat -c %s "$work/$method.exe") bytes"
    rm -f "$work/$method.exe"
done
