#!/usr/bin/env bash
# Benchmark of the MSZIP path. Once, it gathers a corpus of about 100 MB of
# this machine's files (programs, shared libraries, headers and documents)
# under $KARVELLO_BUILD_ROOT/bench/ (default build/) and packs it into an
# MSZIP cabinet with gcab; every run then times, in turns: our reader and
# codec with a client that writes nothing and with one that writes files,
# `karvello extract --stdout`, libdeflate-gunzip on the same files as one
# gzip stream, `cabextract -p` and `7zz e -so` (all to /dev/null), and zlib
# inflating that stream. It prints the peers' versions, MB/s of output and
# the ratios.
#   bench/mszip.sh [RUNS]      (best of RUNS timings each, default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${KARVELLO_BUILD_ROOT:-build}/bench"
corpus=$out/corpus
cab=$out/mszip.cab
mkdir -p "$out"

# Copies regular files from the given places into $corpus/$1 until about $2
# MB, skipping compressed ones and files above 16 MB.
gather() {
    local dest=$corpus/$1 limit=$(($2 * 1024 * 1024)) total=0 n=0
    shift 2
    mkdir -p "$dest"
    while IFS= read -r f; do
        local size
        size=$(stat -c %s "$f")
        [ "$size" -gt 0 ] && [ "$size" -le $((16 * 1024 * 1024)) ] || continue
        cp "$f" "$dest/$n-$(basename "$f")"
        n=$((n + 1))
        total=$((total + size))
        [ "$total" -lt "$limit" ] || break
    done < <(find "$@" -type f ! -name '*.gz' ! -name '*.xz' ! -name '*.bz2' ! -name '*.zst' 2>/dev/null | sort)
}

if [ ! -f "$cab" ]; then
    rm -rf "$corpus"
    gather bin 35 /usr/bin
    gather lib 35 /usr/lib/x86_64-linux-gnu
    gather text 20 /usr/include
    gather doc 10 /usr/share/doc
    mapfile -t files < <(cd "$corpus" && find . -type f | sed 's|^\./||' | sort)
    (cd "$corpus" && gcab -c -z "../mszip.cab.tmp" "${files[@]}")
    mv "$out/mszip.cab.tmp" "$cab"
fi

. bench/common.bash
bench_build_host mszip_bench karvello
"$host/bin/mszip_bench" "$cab" "$corpus" "$host/bin/karvello" "${1:-3}"
