// Times the LZX path (see bench/lzx.sh):
//   lzx_bench CORPUS_FOLDER WORK_FOLDER [RUNS] [ZEROS_MB] [LONG_MB] [KARVELLO] [decode]
// Compresses the corpus with LZX:21 at the default and at the max level
// (timing the compressor and comparing its size with MSZIP, zlib level 9 per
// 32 KB block with the previous block as dictionary) into one cabinet, makes
// (once) a cabinet of a large file of almost only zeros and one of a file of
// long matches, then decodes the three with our reader and codec (to a
// client that keeps nothing, and to one that writes every block to
// /dev/null as the peers do), with `karvello extract --stdout` for the long
// matches, and with `7zz e -so` and `cabextract -p` (to /dev/null), in turns.
// Decode figures are the best of RUNS, in MB (10^6 bytes) of output per
// second, with our speed over 7zz's. With `decode` the compressor is not
// timed: the corpus cabinet is made once at the default level and kept.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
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

// Writes every block it is given to /dev/null, one write(2) a block: the
// work `7zz e -so > /dev/null` does with its output.
class DevNullSink : public NullSink {
  public:
    DevNullSink() : fd_(open("/dev/null", O_WRONLY)) {}
    ~DevNullSink() override { close(fd_); }
    bool Write(const uint8_t* data, size_t size) override {
        bytes += size;
        return write(fd_, data, size) == ssize_t(size);
    }

  private:
    int fd_;
};

// Our reader (and `karvello extract --stdout` when given), cabextract and
// 7zz decode one cabinet in turns; prints the table and our speed over 7zz's
// against `target`, for the same work: decoding, and writing the output to
// /dev/null.
void DecodeRows(const std::string& title, const fs::path& cabinet, uint64_t total, int runs, double target,
                const std::string& karvello) {
    std::printf("%s: %.1f MB in a cabinet of %.1f MB\n", title.c_str(), total / 1e6, fs::file_size(cabinet) / 1e6);
    bench::Turns turns{double(total)};
    turns.Add("reader + LZX, null client", [&] {
        NullSink sink;
        CabinetSetResult r = ExtractCabinetSet(cabinet.string(), sink);
        return r.ok && sink.bytes == total;
    });
    turns.Add("reader + LZX, write to /dev/null", [&] {
        DevNullSink sink;
        CabinetSetResult r = ExtractCabinetSet(cabinet.string(), sink);
        return r.ok && sink.bytes == total;
    });
    if (!karvello.empty())
        turns.Add("karvello extract --stdout", [&] {
            return Shell(Quote(karvello) + " extract --stdout " + Quote(cabinet) + " > /dev/null");
        });
    turns.Add("7zz e -so", [&] { return Shell("7zz e -so " + Quote(cabinet) + " > /dev/null 2>&1"); });
    turns.Add("cabextract -p", [&] { return Shell("cabextract -q -p " + Quote(cabinet) + " > /dev/null"); });
    turns.Run(runs);
    turns.Ratio("reader + LZX, write to /dev/null", "7zz e -so", target);
    turns.Ratio("reader + LZX, null client", "7zz e -so");
    if (!karvello.empty()) turns.Ratio("karvello extract --stdout", "7zz e -so", target);
    turns.Ratio("reader + LZX, null client", "cabextract -p");
}

// Writes a cabinet of one file of `bytes` made by `fill`, once.
void MakeOneFileCabinet(const fs::path& cabinet, const std::string& name, uint64_t bytes,
                        const std::function<void(std::vector<uint8_t>&)>& fill) {
    if (fs::exists(cabinet)) return;
    CabinetFile f;
    f.name = name;
    f.data.resize(bytes);
    fill(f.data);
    auto start = Clock::now();
    std::vector<CabinetFile> one;
    one.push_back(std::move(f));
    WriteFile(cabinet, BuildCabinet(one, {CompressLzx, 21}));
    std::printf("%s: compressed %.0f MB in %.1f s\n", name.c_str(), bytes / 1e6,
                std::chrono::duration<double>(Clock::now() - start).count());
}

// Long matches: 1 MiB of random bytes, then copies of 4 to 64 KiB of what
// lies up to 1.5 MiB back, each followed by 8 random bytes. Decoding it is
// almost only copies of 257 bytes (the longest match) from far away.
void FillLongMatches(std::vector<uint8_t>& data) {
    std::mt19937 rng(2);
    const size_t n = data.size();
    size_t at = std::min<size_t>(n, 1 << 20);
    for (size_t i = 0; i < at; i++) data[i] = uint8_t(rng());
    while (at < n) {
        size_t length = std::min<size_t>(n - at, 4096 + rng() % (60 * 1024));
        size_t back = 4096 + rng() % (std::min<size_t>(at, 3 << 19) - 4096 + 1);
        for (size_t i = 0; i < length; i++) data[at + i] = data[at - back + i];
        at += length;
        for (int i = 0; i < 8 && at < n; i++) data[at++] = uint8_t(rng());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER WORK_FOLDER [RUNS] [ZEROS_MB] [LONG_MB] [KARVELLO]\n", argv[0]);
        return 2;
    }
    const fs::path corpus = argv[1], work = argv[2];
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const uint64_t repetitiveBytes = uint64_t(argc > 4 ? std::max(1, std::atoi(argv[4])) : 1024) << 20;
    const uint64_t longBytes = uint64_t(argc > 5 ? std::max(2, std::atoi(argv[5])) : 512) << 20;
    const std::string karvello = argc > 6 ? argv[6] : "";
    const bool decodeOnly = argc > 7 && std::string(argv[7]) == "decode";
    fs::create_directories(work);
    bench::PrintPeerVersions({bench::SevenZipVersion, bench::CabextractVersion});
    std::printf("decode rows: our reader and codec in this process, its client counting the bytes (null client)\n"
                "  or also writing each block to /dev/null (the same work as the peers); `karvello extract\n"
                "  --stdout`, `7zz e -so` and `cabextract -p` as processes, output to /dev/null\n");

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

    const fs::path corpusCab = work / "lzx21.cab";
    if (decodeOnly) {
        std::printf("corpus: %zu files, %.1f MB\n", files.size(), total / 1e6);
        if (!fs::exists(corpusCab)) WriteFile(corpusCab, WriteCabinet(files, TypeCompressLzx(21), EncodeFolderLzx(folder, 21)));
    } else {
        std::vector<EncodedBlock> lzx, lzxMax, mszip;
        Timing lzxTime = Best(1, [&] {
            lzx = EncodeFolderLzx(folder, 21);
            return true;
        });
        Timing lzxMaxTime = Best(1, [&] {
            lzxMax = EncodeFolderLzx(folder, 21, LzxLevelMax);
            return true;
        });
        Timing mszipTime = Best(1, [&] {
            mszip = EncodeFolderMszip(folder);
            return true;
        });
        const uint64_t lzxSize = PackedSize(lzx), lzxMaxSize = PackedSize(lzxMax), mszipSize = PackedSize(mszip);
        std::printf("corpus: %zu files, %.1f MB\n", files.size(), total / 1e6);
        auto row = [&](const char* name, uint64_t size, const Timing& t) {
            std::printf("  %-10s %.2f MB (%.1f%% of input) in %.1f s wall, %.1f s CPU: %.1f MB/s wall, %.1f MB/s CPU\n",
                        name, size / 1e6, 100.0 * size / total, t.wall, t.cpu, total / t.wall / 1e6, total / t.cpu / 1e6);
        };
        row("lzx:21", lzxSize, lzxTime);
        row("lzx:21:max", lzxMaxSize, lzxMaxTime);
        row("mszip", mszipSize, mszipTime);
        std::printf("  size lzx:21 / mszip: %.3f (target at most 0.85)\n", double(lzxSize) / double(mszipSize));
        std::printf("  size lzx:21:max / mszip: %.3f (target at most 0.80)\n", double(lzxMaxSize) / double(mszipSize));
        std::fflush(stdout);
        lzxMax.clear();
        WriteFile(corpusCab, WriteCabinet(files, TypeCompressLzx(21), lzx));
    }
    folder.clear();
    files.clear();

    // Almost only zeros: a few random bytes every MiB.
    const fs::path repetitiveCab = work / ("zeros" + std::to_string(repetitiveBytes >> 20) + "m.cab");
    MakeOneFileCabinet(repetitiveCab, "zeros.bin", repetitiveBytes, [](std::vector<uint8_t>& data) {
        std::mt19937 rng(1);
        for (uint64_t at = 0; at + 16 <= data.size(); at += 1 << 20)
            for (int i = 0; i < 16; i++) data[at + i] = uint8_t(rng());
    });
    const fs::path longCab = work / ("long" + std::to_string(longBytes >> 20) + "m.cab");
    MakeOneFileCabinet(longCab, "long-matches.bin", longBytes, FillLongMatches);

    DecodeRows("corpus lzx:21", corpusCab, total, runs, 1.2, "");
    DecodeRows("zeros lzx:21", repetitiveCab, repetitiveBytes, runs, 1.1, "");
    DecodeRows("long matches lzx:21", longCab, longBytes, runs, 1.1, karvello);
    return 0;
}
