#!/usr/bin/env bash
# Peak memory of reading a large package: `karvello info`, `list`, `verify`
# and `extract` of a package of two stored files of MB megabytes each (sparse
# files, so the disk holds little), in two pieces. Each reads the package in
# place, a part at a time: the peak must not grow with the package.
#   bench/read_memory.sh [MB]        (default 1000: a package of about 2 GB)
# Building the package is not measured here (see the build benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-1000}
root="${KARVELLO_BUILD_ROOT:-build}"
cmake --build "$root/host" --target karvello karvello_stub_copy >/dev/null
karvello=$root/host/bin/karvello
work=$root/bench/read-memory
rm -rf "$work"
mkdir -p "$work/in"
truncate -s "${mb}M" "$work/in/a.bin"
truncate -s "${mb}M" "$work/in/b.bin"
echo hello >"$work/in/c.txt"
package=$work/big.exe
"$karvello" build -q -o "$package" --compress none --max-piece-size "$((mb + mb / 10))M" "$work/in"
echo "package: $(stat -c %s "$package") bytes, $("$karvello" info --json "$package" |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["pieces"]))') pieces"
measure() {  # prints the peak resident size and wall time of "$@"
    local report=$work/time.txt
    /usr/bin/time -v "$@" >/dev/null 2>"$report"
    python3 - "$report" "$*" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
words = sys.argv[2].split()
print(f"{words[1]:8} peak {peak / 1024:7.1f} MB   {wall}")
PY
}
measure "$karvello" info "$package"
measure "$karvello" list "$package"
measure "$karvello" verify "$package"
measure "$karvello" extract -q -C "$work/out" "$package"
cmp "$work/in/a.bin" "$work/out/a.bin"
rm -rf "$work"
