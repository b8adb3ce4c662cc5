// Size and speed of the LZX compressor against MSZIP (see bench/lzxsize.sh):
//   lzxsize_bench CORPUS_FOLDER [EVERY] [LEVELS]
// The corpus (every EVERY-th file in name order, default every file) is laid
// end to end as one folder, as the LZX benchmark does, and compressed by the
// MSZIP compressor and by LZX:21 at the levels named in LEVELS (a comma list
// of "default" and "max", default both). Each LZX result is decoded again by
// our codec and compared with the input. Prints the packed sizes in bytes (with the
// 8-byte CFDATA header of every block), each LZX size over MSZIP's with its
// target, the compress speeds in MB (10^6 bytes) per second of wall-clock
// and of CPU time, and the machine's load average before and after.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "codecs/codecs.h"
#include "pack/folder_encoder.h"

namespace fs = std::filesystem;

namespace {

uint64_t PackedSize(const std::vector<EncodedBlock>& blocks) {
    uint64_t total = 0;
    for (const auto& b : blocks) total += b.data.size() + 8;
    return total;
}

void* Alloc(uint32_t size) { return std::malloc(size); }
void Release(void* block) { std::free(block); }

// Whether our codec turns the blocks back into `folder`.
bool DecodesTo(const std::vector<EncodedBlock>& blocks, const std::vector<uint8_t>& folder, int windowBits) {
    uint32_t maxBlock = 32768, inputSize = 0;
    CodecHandle handle = nullptr;
    if (LzxCreate(&maxBlock, 1u << windowBits, nullptr, Alloc, Release, &inputSize, &handle) != CodecOk) return false;
    std::vector<uint8_t> out(32768);
    size_t at = 0;
    bool ok = true;
    for (const auto& b : blocks) {
        uint32_t length = b.uncompressedSize;
        if (LzxDecompress(handle, b.data.data(), uint32_t(b.data.size()), out.data(), &length) != CodecOk ||
            length != b.uncompressedSize || at + length > folder.size() ||
            std::memcmp(out.data(), folder.data() + at, length) != 0) {
            std::fprintf(stderr, "LZX block %zu does not decode to the input\n", at / 32768);
            ok = false;
            break;
        }
        at += length;
    }
    LzxDestroy(handle);
    return ok && at == folder.size();
}

void PrintLoad(const char* when) {
    double load[3] = {};
    if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER [EVERY] [LEVELS]\n", argv[0]);
        return 2;
    }
    const fs::path corpus = argv[1];
    const size_t every = argc > 2 ? size_t(std::max(1, std::atoi(argv[2]))) : 1;
    const std::string levels = argc > 3 ? argv[3] : "default,max";
    PrintLoad("before");

    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(corpus))
        if (e.is_regular_file()) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::vector<uint8_t> folder;
    size_t files = 0;
    for (size_t i = 0; i < paths.size(); i += every, files++) {
        std::vector<uint8_t> data = bench::ReadFile(paths[i]);
        folder.insert(folder.end(), data.begin(), data.end());
    }
    const double mb = double(folder.size()) / 1e6;
    std::printf("corpus: %zu of %zu files (every %zu), %.1f MB as one folder\n", files, paths.size(), every, mb);

    auto row = [&](const char* name, uint64_t size, const bench::Timing& t) {
        std::printf("  %-11s %10llu bytes  %5.1f%% of input  %6.1f s wall %6.1f s CPU  "
                    "%6.2f MB/s wall %6.2f MB/s CPU\n",
                    name, static_cast<unsigned long long>(size), 100.0 * double(size) / double(folder.size()), t.wall,
                    t.cpu, mb / t.wall, mb / t.cpu);
        std::fflush(stdout);
    };
    std::vector<EncodedBlock> blocks;
    bench::Timing t = bench::Best(1, [&] {
        blocks = EncodeFolderMszip(folder);
        return true;
    });
    const uint64_t mszip = PackedSize(blocks);
    row("mszip", mszip, t);

    struct Level {
        const char* option;
        const char* name;
        LzxLevel level;
        double target;
    };
    const Level all[] = {{"default", "lzx:21", LzxLevelDefault, 0.85}, {"max", "lzx:21:max", LzxLevelMax, 0.80}};
    std::vector<std::string> ratios;
    bool ok = true;
    for (const Level& l : all) {
        if (("," + levels + ",").find("," + std::string(l.option) + ",") == std::string::npos) continue;
        t = bench::Best(1, [&] {
            blocks = EncodeFolderLzx(folder, 21, l.level);
            return true;
        });
        const uint64_t size = PackedSize(blocks);
        row(l.name, size, t);
        const bool decoded = DecodesTo(blocks, folder, 21);
        ok = ok && decoded;
        char line[160];
        std::snprintf(line, sizeof line, "  size %s / mszip: %.4f (target at most %.2f)%s", l.name,
                      double(size) / double(mszip), l.target, decoded ? "" : "  DECODE FAILED");
        ratios.push_back(line);
    }
    for (const auto& r : ratios) std::printf("%s\n", r.c_str());
    PrintLoad("after");
    return ok ? 0 : 1;
}
