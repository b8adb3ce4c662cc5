# Shared by the bench/*.sh scripts (sourced, not run: scripts/bench runs only
# the .sh files). Call from the repository's root.

# The Release host tree of the benchmarks, $out/host, with TARGETS built.
bench_build_host() {
    host=$out/host
    [ -f "$host/build.ninja" ] || cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$host" --target "$@" >/dev/null
}

# Sets `stub` to the built stub, or to a minimal PE image made in FOLDER when
# there is none: only the appended package is read, so any image serves.
bench_stub() {
    stub="${KARVELLO_BUILD_ROOT:-build}/win32/bin/karvello-stub.exe"
    [ -f "$stub" ] && return
    stub=$1/stand-in-stub.exe
    python3 - "$stub" <<'PY'
import struct, sys
pe = bytearray(0x400)
pe[0:2] = b'MZ'; struct.pack_into('<I', pe, 60, 0x80); pe[0x80:0x84] = b'PE\0\0'
struct.pack_into('<HH', pe, 0x84, 0x14C, 1); struct.pack_into('<H', pe, 0x80 + 20, 224)
struct.pack_into('<II', pe, 0x80 + 24 + 224 + 16, 0x200, 0x200)
open(sys.argv[1], 'wb').write(pe)
PY
}
