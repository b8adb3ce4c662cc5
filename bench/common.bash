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

# Times `karvello build` ($host/bin/karvello, bench_build_host it first) of
# the corpus: LZX at the default level with the default -j (every core) and
# with -j 1, taken in turns RUNS times (best wall and best CPU seconds of
# each), and MSZIP once with the default -j for the size ratio. Prints MB/s
# of input against wall time and per CPU second, the load, whether -j 1 and
# the default -j gave the same bytes, and the LZX package's size over the
# MSZIP package's. Packages go to WORK.
#   bench_build_speed WORK RUNS
bench_build_speed() {
    local work=$1 runs=$2 corpus=$out/corpus
    mkdir -p "$work"
    bench_stub "$work"
    python3 - "$host/bin/karvello" "$stub" "$corpus" "$work" "$runs" "$(nproc)" <<'PY'
import os, subprocess, sys, time
karvello, stub, corpus, work, runs, cores = sys.argv[1:5] + [int(sys.argv[5]), int(sys.argv[6])]
size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(corpus) for f in fs)
def build(name, *args):
    out = os.path.join(work, name, 'package.exe')  # one name for all: it is stored in the package
    os.makedirs(os.path.dirname(out), exist_ok=True)
    before, start = os.times(), time.monotonic()
    subprocess.run([karvello, 'build', '-q', '--stub', stub, '--keep-paths', '-o', out, *args, corpus], check=True)
    wall, after = time.monotonic() - start, os.times()
    return wall, (after.children_user - before.children_user) + (after.children_system - before.children_system), out
best = {}
loads = []
for _ in range(runs):
    for name, args in (('lzx', ()), ('lzx-j1', ('-j', '1'))):
        loads.append(os.getloadavg()[0])
        wall, cpu, path = build(name, '--compress', 'lzx', *args)
        w, c, _ = best.get(name, (1e30, 1e30, path))
        best[name] = (min(w, wall), min(c, cpu), path)
_, _, mszip = build('mszip', '--compress', 'mszip')
print(f'karvello build of the corpus ({size / 1e6:.1f} MB, {cores} cores), best of {runs} in turns, '
      f'load average {min(loads):.1f} to {max(loads):.1f} (1 min) before the runs:')
for name, label in (('lzx', f'lzx, default level, default -j ({cores})'), ('lzx-j1', 'lzx, default level, -j 1')):
    wall, cpu, _ = best[name]
    print(f'  {label:38} {size / 1e6 / wall:6.1f} MB/s wall {wall:6.1f} s   {size / 1e6 / cpu:6.1f} MB/s per CPU second')
same = open(best['lzx'][2], 'rb').read() == open(best['lzx-j1'][2], 'rb').read()
print('  -j 1 and the default -j: ' + ('the same bytes' if same else 'DIFFERENT BYTES'))
lzx, ms = os.path.getsize(best['lzx'][2]), os.path.getsize(mszip)
print(f'  package sizes: lzx {lzx} bytes, mszip {ms} bytes; lzx / mszip {lzx / ms:.4f} (target at most 0.85)')
busy = f' (the machine was busy: load up to {max(loads):.1f} on {cores} cores)' if max(loads) > cores - 0.5 else ''
print(f'build speed, lzx default level, default -j: {size / 1e6 / best["lzx"][0]:.1f} MB/s wall (target at least 15){busy}')
sys.exit(0 if same else 1)
PY
}
