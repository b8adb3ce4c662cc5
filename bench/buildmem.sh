#!/usr/bin/env bash
# Memory of `karvello build` on a large input: three files of 1 GB each
# (sparse, so they cost no disk and read as zeros), packed stored and with
# the default compression (MSZIP), each with the default threads. Prints the
# wall time and the peak resident memory (/usr/bin/time -v), which stays
# bounded whatever the input's size (target: under 200 MB for 3 GB); then a
# 5 GB single file, which no cabinet can hold, refused before it is read.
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
mkdir -p "$work/in" "$work/huge"
trap 'rm -rf "$work"' EXIT

bench_stub "$work"

for i in $(seq "$gb"); do truncate -s 1G "$work/in/part$i.bin"; done
truncate -s 5G "$work/huge/huge.bin"

# Runs `karvello build` under /usr/bin/time -v; prints wall seconds and peak MB.
measure() {
    local label=$1
    shift
    local log=$work/time.log status=0
    /usr/bin/time -v "$karvello" build -q --stub "$stub" "$@" 2>"$log" >/dev/null || status=$?
    local wall peak
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
    printf '%-34s exit %d  wall %8s  peak %6d MB\n' "$label" "$status" "$wall" $((peak / 1024))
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
