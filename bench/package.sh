#!/usr/bin/env bash
# Benchmark of native package extraction: `karvello extract` of a package of
# about 100 MB of mixed files (the corpus bench/mszip.sh gathers), beside
# cabextract extracting the same cabinet piece, both into a fresh folder.
# Prints the best of RUNS wall-clock times and the ratio.
#   bench/package.sh [RUNS] [COMPRESSION]   (defaults: 3, mszip)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
compress=${2:-mszip}
out="${KARVELLO_BUILD_ROOT:-build}/bench"
corpus=$out/corpus
[ -d "$corpus" ] || bench/mszip.sh 1 >/dev/null
. bench/common.bash
bench_build_host karvello
karvello=$host/bin/karvello
work=$out/package
mkdir -p "$work"

bench_stub "$work"

package=$work/package-$compress.exe
[ -f "$package" ] || "$karvello" build -q -o "$package" --stub "$stub" --keep-paths --compress "$compress" "$corpus"
read -r offset size < <("$karvello" info --json "$package" |
    python3 -c 'import json,sys; p=json.load(sys.stdin)["pieces"]; assert len(p)==1; print(p[0]["offset"], p[0]["size"])')
piece=$work/piece-$compress.cab
python3 -c 'import sys; f=open(sys.argv[1],"rb"); f.seek(int(sys.argv[2])); open(sys.argv[4],"wb").write(f.read(int(sys.argv[3])))' \
    "$package" "$offset" "$size" "$piece"
unpacked=$(du -sb "$corpus" | cut -f1)

best() {  # best wall-clock seconds of $runs runs of "$@" into a fresh folder
    local best=""
    for _ in $(seq "$runs"); do
        rm -rf "$work/out"
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null
        end=$(date +%s.%N)
        best=$(python3 -c "import sys; t=$end-$start; b='$best'; print(t if not b else min(t, float(b)))")
    done
    rm -rf "$work/out"
    echo "$best"
}

echo "peers: $(cabextract --version)"
k=$(best "$karvello" extract -C "$work/out" "$package")
c=$(best cabextract -q -d "$work/out" "$piece")
python3 - "$k" "$c" "$unpacked" "$compress" "$(stat -c %s "$package")" <<'PY'
import sys
k, c, unpacked, method, packed = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
mb = unpacked / 1e6
print(f"package: {mb:.1f} MB unpacked, {packed / 1e6:.1f} MB packed ({method})")
print(f"karvello extract  {k:6.3f} s  {mb / k:7.1f} MB/s")
print(f"cabextract        {c:6.3f} s  {mb / c:7.1f} MB/s")
print(f"ratio karvello/cabextract: {k / c:.2f} (target at most 1.0)")
PY
