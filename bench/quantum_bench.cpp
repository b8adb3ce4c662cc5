// Times the Quantum path against its peers (see bench/quantum.sh):
//   quantum_bench OUT_FOLDER [RUNS] [WINDOW_EXPONENT] [KARVELLO_BINARY]
// Gathers about 100 MB of this machine's files (programs from /usr/bin,
// libraries from /usr/lib, documents from /usr/share/doc), compresses them
// into one Quantum folder with our compressor (timed, and compared in size
// with our MSZIP compressor on the same folder), writes OUT_FOLDER/quantum.cab
// and times its extraction by our reader and decoder, by the decoder alone,
// by `karvello extract --stdout` when the tool is given (the figure held to
// the target: it writes to /dev/null as the peers do), by `7zz e -so` and by
// `cabextract -p`, taking turns. Decoding figures are
// the best of RUNS wall-clock and CPU timings, in MB (10^6 bytes) of output
// per second, with our speed over each peer's; the compressors run once each.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pack/cabinet_writer.h"
#include "codecs/codecs.h"
#include "pack/folder_encoder.h"

namespace fs = std::filesystem;
using bench::Seconds;

namespace {

// Regular files under `root` in name order, skipping already compressed ones
// and any above 16 MB, until about `limit` bytes.
void Gather(const fs::path& root, const std::string& tag, uint64_t limit, std::vector<CabinetFile>& files) {
    std::vector<fs::path> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::string ext = it->path().extension().string();
        if (ext == ".gz" || ext == ".xz" || ext == ".bz2" || ext == ".zst") continue;
        paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    uint64_t total = 0;
    for (const fs::path& p : paths) {
        uint64_t size = fs::file_size(p, ec);
        if (ec || size == 0 || size > (16u << 20)) continue;
        CabinetFile f;
        f.name = tag + "\\" + std::to_string(files.size()) + "-" + p.filename().string();
        f.data = bench::ReadFile(p);
        if (f.data.size() != size) continue;
        total += size;
        files.push_back(std::move(f));
        if (total >= limit) break;
    }
}

size_t StoredSize(const std::vector<EncodedBlock>& blocks) {
    size_t size = 0;
    for (const EncodedBlock& b : blocks) size += 8 + b.data.size();  // with each block's header
    return size;
}

void* Alloc(uint32_t size) { return std::malloc(size); }
void Release(void* block) { std::free(block); }

bool DecodeBlocks(const std::vector<EncodedBlock>& blocks, int exponent) {
    static uint8_t out[32768];
    uint32_t maxBlock = 0, inputSize = 0;
    CodecHandle handle = nullptr;
    if (QuantumCreate(&maxBlock, uint32_t(exponent), 0, nullptr, Alloc, Release, &inputSize, &handle) != CodecOk)
        return false;
    bool ok = true;
    for (const EncodedBlock& b : blocks) {
        uint32_t length = b.uncompressedSize;
        if (QuantumDecompress(handle, b.data.data(), uint32_t(b.data.size()), out, &length) != CodecOk) ok = false;
    }
    QuantumDestroy(handle);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT_FOLDER [RUNS] [WINDOW_EXPONENT] [KARVELLO_BINARY]\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int exponent = argc > 3 ? std::atoi(argv[3]) : 21;
    const std::string karvello = argc > 4 ? argv[4] : "";
    fs::create_directories(out);
    bench::PrintPeerVersions({bench::SevenZipVersion, bench::CabextractVersion});

    std::vector<CabinetFile> files;
    Gather("/usr/bin", "bin", 45u << 20, files);
    Gather("/usr/lib", "lib", 40u << 20, files);
    Gather("/usr/share/doc", "doc", 15u << 20, files);
    std::vector<uint8_t> folder;
    for (const CabinetFile& f : files) folder.insert(folder.end(), f.data.begin(), f.data.end());
    const double total = double(folder.size());
    std::printf("corpus: %zu files, %.1f MB (programs, libraries, documents)\n", files.size(), total / 1e6);

    std::vector<EncodedBlock> quantum, mszip;
    std::printf("compressors (one run each):\n");
    auto compress = [&](const std::string& name, const std::function<std::vector<EncodedBlock>()>& encode) {
        std::vector<EncodedBlock> blocks;
        double cpuBefore = bench::CpuSeconds();
        double wall = Seconds([&] { blocks = encode(); });
        double cpu = bench::CpuSeconds() - cpuBefore;
        std::printf("  %-20s %6.2f MB/s wall %6.2f MB/s CPU %7.1f MB, %.4f of the input\n", name.c_str(),
                    total / wall / 1e6, total / cpu / 1e6, StoredSize(blocks) / 1e6, StoredSize(blocks) / total);
        return blocks;
    };
    quantum = compress("quantum:" + std::to_string(exponent), [&] { return EncodeFolderQuantum(folder, exponent); });
    mszip = compress("mszip", [&] { return EncodeFolderMszip(folder); });
    std::printf("  quantum / mszip size: %.4f\n", double(StoredSize(quantum)) / double(StoredSize(mszip)));

    const fs::path cabinet = out / "quantum.cab";
    {
        std::vector<uint8_t> bytes = WriteCabinet(files, TypeCompressQuantum(exponent), quantum);
        std::ofstream(cabinet, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    files.clear();
    folder.clear();
    folder.shrink_to_fit();

    bench::Turns turns(total);
    std::printf("decoding %s (%.1f MB):\n", cabinet.c_str(), fs::file_size(cabinet) / 1e6);
    const std::string quoted = bench::Quote(cabinet.string());
    turns.Add("reader + Quantum, null client", [&] {
        bench::NullSink sink;
        CabinetSetResult r = ExtractCabinetSet(cabinet.string(), sink);
        return r.ok && double(sink.bytes) == total;
    });
    turns.Add("Quantum decoder alone", [&] { return DecodeBlocks(quantum, exponent); });
    if (!karvello.empty())
        turns.Add("karvello extract --stdout", [&] {
            return bench::Shell(bench::Quote(karvello) + " extract --stdout " + quoted + " > /dev/null");
        });
    std::printf("every row decodes the same cabinet and discards the output:\n"
                "  reader + Quantum          our cabinet reader in this process, files to a client that only counts\n"
                "  Quantum decoder alone     the blocks from memory into one 32 KB buffer\n"
                "  karvello extract --stdout our tool, stdout to /dev/null\n"
                "  7zz e -so, cabextract -p  stdout to /dev/null\n");
    turns.Add("7zz e -so", [&] { return bench::Shell("7zz e -so " + quoted + " > /dev/null 2>&1"); });
    turns.Add("cabextract -p", [&] { return bench::Shell("cabextract -q -p " + quoted + " > /dev/null"); });
    turns.Run(runs);
    std::printf("ratios (speed of ours over the peer's, same runs):\n");
    const std::string ours = karvello.empty() ? "reader + Quantum, null client" : "karvello extract --stdout";
    turns.Ratio(ours, "7zz e -so", 1.3);
    turns.Ratio(ours, "cabextract -p");
    if (!karvello.empty()) turns.Ratio("reader + Quantum, null client", "7zz e -so");
    return 0;
}
