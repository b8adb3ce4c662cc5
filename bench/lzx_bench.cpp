// Times the LZX path (see bench/lzx.sh):
//   lzx_bench CORPUS_FOLDER WORK_FOLDER [RUNS] [REPETITIVE_MB]
// Compresses the corpus into one LZX:21 cabinet (timing the compressor and
// comparing its size with MSZIP, zlib level 9 per 32 KB block with the
// previous block as dictionary), makes a cabinet of a large file of almost
// only zeros, then decodes both cabinets with our reader and codec (to a
// client that keeps nothing), `cabextract -p` and `7zz e -so` (to /dev/null).
// Decode figures are the best of RUNS, in MB (10^6 bytes) of output per second.
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pack/cabinet_writer.h"
#include "pack/folder_encoder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::NullSink;
using bench::Quote;
using bench::ReadFile;
using bench::Shell;

void WriteFile(const fs::path& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

using bench::Best;
using bench::Timing;

uint64_t PackedSize(const std::vector<EncodedBlock>& blocks) {
    uint64_t total = 0;
    for (const auto& b : blocks) total += b.data.size() + 8;  // with the CFDATA header
    return total;
}

// The three decoders take turns, run after run, so that a change in the
// machine's load falls on all of them alike; each keeps its best timing.
void DecodeRows(const std::string& title, const fs::path& cabinet, uint64_t total, int runs) {
    std::printf("%s: %.1f MB in a cabinet of %.1f MB, best of %d taking turns\n", title.c_str(), total / 1e6,
                fs::file_size(cabinet) / 1e6, runs);
    struct Row {
        std::string name;
        std::function<bool()> run;
        Timing best;
    };
    std::vector<Row> rows = {
        {"reader + LZX, null client",
         [&] {
             NullSink sink;
             CabinetSetResult r = ExtractCabinetSet(cabinet.string(), sink);
             return r.ok && sink.bytes == total;
         },
         {}},
        {"cabextract -p", [&] { return Shell("cabextract -q -p " + Quote(cabinet) + " > /dev/null"); }, {}},
        {"7zz e -so", [&] { return Shell("7zz e -so " + Quote(cabinet) + " > /dev/null 2>&1"); }, {}},
    };
    for (int i = 0; i < runs; i++) {
        for (Row& row : rows) {
            Timing t = Best(1, row.run);
            row.best.wall = std::min(row.best.wall, t.wall);
            row.best.cpu = std::min(row.best.cpu, t.cpu);
        }
    }
    std::printf("  %-26s %10s %10s\n", "", "wall MB/s", "CPU MB/s");
    for (const Row& row : rows)
        std::printf("  %-26s %10.1f %10.1f\n", row.name.c_str(), total / row.best.wall / 1e6, total / row.best.cpu / 1e6);
    double peerWall = std::min(rows[1].best.wall, rows[2].best.wall);
    double peerCpu = std::min(rows[1].best.cpu, rows[2].best.cpu);
    std::printf("  ours against the faster peer: %.2fx wall, %.2fx CPU; against cabextract %.2fx, 7zz %.2fx (wall)\n",
                peerWall / rows[0].best.wall, peerCpu / rows[0].best.cpu, rows[1].best.wall / rows[0].best.wall,
                rows[2].best.wall / rows[0].best.wall);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER WORK_FOLDER [RUNS] [REPETITIVE_MB]\n", argv[0]);
        return 2;
    }
    const fs::path corpus = argv[1], work = argv[2];
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const uint64_t repetitiveBytes = uint64_t(argc > 4 ? std::max(1, std::atoi(argv[4])) : 1024) << 20;
    fs::create_directories(work);

    // The corpus as one folder, files in name order.
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(corpus))
        if (e.is_regular_file()) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::vector<CabinetFile> files;
    std::vector<uint8_t> folder;
    for (const auto& p : paths) {
        CabinetFile f;
        f.name = fs::relative(p, corpus).string();
        std::replace(f.name.begin(), f.name.end(), '/', '\\');
        f.data = ReadFile(p);
        folder.insert(folder.end(), f.data.begin(), f.data.end());
        files.push_back(std::move(f));
    }
    const uint64_t total = folder.size();

    std::vector<EncodedBlock> lzx, mszip;
    Timing lzxTime = Best(1, [&] {
        lzx = EncodeFolderLzx(folder, 21);
        return true;
    });
    Timing mszipTime = Best(1, [&] {
        mszip = EncodeFolderMszip(folder);
        return true;
    });
    const uint64_t lzxSize = PackedSize(lzx), mszipSize = PackedSize(mszip);
    std::printf("corpus: %zu files, %.1f MB\n", files.size(), total / 1e6);
    std::printf("  lzx:21 %.2f MB (%.1f%% of input) in %.1f s wall, %.1f s CPU: %.1f MB/s wall, %.1f MB/s CPU\n",
                lzxSize / 1e6, 100.0 * lzxSize / total, lzxTime.wall, lzxTime.cpu, total / lzxTime.wall / 1e6,
                total / lzxTime.cpu / 1e6);
    std::printf("  mszip  %.2f MB (%.1f%% of input) in %.1f s wall (zlib 9, 32 KB blocks with dictionary)\n",
                mszipSize / 1e6, 100.0 * mszipSize / total, mszipTime.wall);
    std::printf("  lzx:21 is %.1f%% smaller than mszip\n", 100.0 * (1.0 - double(lzxSize) / double(mszipSize)));
    std::fflush(stdout);
    const fs::path corpusCab = work / "lzx21.cab";
    WriteFile(corpusCab, WriteCabinet(files, TypeCompressLzx(21), lzx));
    lzx.clear();
    mszip.clear();
    folder.clear();
    files.clear();

    // Almost only zeros: a few random bytes every MiB.
    const fs::path repetitiveCab = work / ("zeros" + std::to_string(repetitiveBytes >> 20) + "m.cab");
    if (!fs::exists(repetitiveCab)) {
        CabinetFile f;
        f.name = "zeros.bin";
        f.data.assign(repetitiveBytes, 0);
        std::mt19937 rng(1);
        for (uint64_t at = 0; at + 16 <= repetitiveBytes; at += 1 << 20)
            for (int i = 0; i < 16; i++) f.data[at + i] = uint8_t(rng());
        auto start = Clock::now();
        std::vector<CabinetFile> one;
        one.push_back(std::move(f));
        WriteFile(repetitiveCab, BuildCabinet(one, {CompressLzx, 21}));
        std::printf("zeros: compressed %.0f MB in %.1f s\n", repetitiveBytes / 1e6,
                    std::chrono::duration<double>(Clock::now() - start).count());
    }

    DecodeRows("corpus lzx:21", corpusCab, total, runs);
    DecodeRows("zeros lzx:21", repetitiveCab, repetitiveBytes, runs);
    return 0;
}
