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
    # The tests' stand-in (tests/host/tiny_stub.h): a PE32 image with a full
    # optional header and an empty resource section last.
    python3 - "$stub" <<'PY'
import struct, sys
pe = bytearray(0x900)
pe[0:2] = b'MZ'; struct.pack_into('<I', pe, 60, 0x80); pe[0x80:0x84] = b'PE\0\0'
struct.pack_into('<HH', pe, 0x84, 0x14C, 2); struct.pack_into('<HH', pe, 0x80 + 20, 224, 0x0102)
opt = 0x80 + 24
for at, fmt, v in [(0, 'H', 0x10B), (16, 'I', 0x1000), (28, 'I', 0x400000), (32, 'I', 0x1000), (36, 'I', 0x200),
                   (40, 'H', 4), (48, 'H', 4), (56, 'I', 0x3000), (60, 'I', 0x400), (68, 'H', 2), (92, 'I', 16),
                   (96 + 16, 'I', 0x2000), (96 + 20, 'I', 16)]:
    struct.pack_into('<' + fmt, pe, opt + at, v)
for i, name in enumerate([b'.text', b'.rsrc']):
    s = opt + 224 + 40 * i
    pe[s:s + len(name)] = name
    struct.pack_into('<IIII', pe, s + 8, 0x100, 0x1000 * (i + 1), 0x200 if i == 0 else 0x300, 0x400 if i == 0 else 0x600)
    struct.pack_into('<I', pe, s + 36, 0x60000020 if i == 0 else 0x40000040)
pe[0x400] = 0xC3
open(sys.argv[1], 'wb').write(pe)
PY
}
