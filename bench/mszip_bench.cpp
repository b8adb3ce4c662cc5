// Times the MSZIP path against its peers on one cabinet (see bench/mszip.sh):
//   mszip_bench CABINET CORPUS_FOLDER [KARVELLO_BINARY] [RUNS]
// Every figure is the best of RUNS timings, in MB (10^6 bytes) of output per
// second: of wall-clock time, and of CPU time (user + system, of this process
// or of the child commands), which holds up better on a busy machine.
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
#include <string>
#include <vector>

#include "bench_support.h"
#include "unpack/cab_client.h"

namespace fs = std::filesystem;

namespace {

using bench::Best;
using bench::NullSink;
using bench::Quote;
using bench::ReadFile;
using bench::Shell;
using bench::Timing;

// The corpus in the cabinet's order as one raw deflate stream (zlib level 6,
// gcab's default), made once next to the cabinet.
std::vector<uint8_t> DeflateCorpus(const fs::path& corpus, const fs::path& cache, uint64_t* total) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(corpus))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    *total = 0;
    for (const auto& f : files) *total += fs::file_size(f);
    if (fs::exists(cache)) return ReadFile(cache);

    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&s, uLong(*total)));
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    for (size_t i = 0; i < files.size(); ++i) {
        std::vector<uint8_t> data = ReadFile(files[i]);
        s.next_in = data.data();
        s.avail_in = uInt(data.size());
        deflate(&s, i + 1 == files.size() ? Z_FINISH : Z_NO_FLUSH);
    }
    out.resize(s.total_out);
    deflateEnd(&s);
    std::ofstream(cache, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    return out;
}

bool Inflate(const std::vector<uint8_t>& stream, uint64_t expected) {
    static std::vector<uint8_t> sink(1 << 18);
    z_stream s{};
    inflateInit2(&s, -15);
    s.next_in = const_cast<Bytef*>(stream.data());
    s.avail_in = uInt(stream.size());
    int r = Z_OK;
    while (r == Z_OK) {
        s.next_out = sink.data();
        s.avail_out = uInt(sink.size());
        r = inflate(&s, Z_NO_FLUSH);
    }
    bool ok = r == Z_STREAM_END && s.total_out == expected;
    inflateEnd(&s);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CABINET CORPUS_FOLDER [KARVELLO_BINARY] [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string cabinet = argv[1];
    const fs::path corpus = argv[2];
    const std::string karvello = argc > 3 ? argv[3] : "";
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

    uint64_t total = 0;
    std::vector<uint8_t> deflated = DeflateCorpus(corpus, fs::path(cabinet).parent_path() / "corpus.deflate", &total);
    std::printf("corpus %.1f MB, cabinet %.1f MB, %d runs each (best)\n", total / 1e6,
                fs::file_size(cabinet) / 1e6, runs);

    struct Row {
        std::string name;
        Timing time;
    };
    std::vector<Row> rows;
    std::printf("  %-34s %10s %10s\n", "", "wall MB/s", "CPU MB/s");
    auto add = [&](const std::string& name, const std::function<bool()>& run) {
        rows.push_back({name, Best(runs, run)});
        std::printf("  %-34s %10.1f %10.1f\n", name.c_str(), total / rows.back().time.wall / 1e6,
                    total / rows.back().time.cpu / 1e6);
        std::fflush(stdout);
    };

    add("reader + MSZIP, null client", [&] {
        NullSink sink;
        CabinetSetResult r = ExtractCabinetSet(cabinet, sink);
        return r.ok && sink.bytes == total;
    });
    const fs::path filesOut = fs::path(cabinet).parent_path() / "extracted";
    add("reader + MSZIP, writing files", [&] {
        fs::remove_all(filesOut);
        fs::create_directories(filesOut);
        DirectorySink sink(filesOut.string());
        return ExtractCabinetSet(cabinet, sink).ok;
    });
    fs::remove_all(filesOut);
    if (!karvello.empty())
        add("karvello extract --stdout", [&] {
            return Shell(Quote(karvello) + " extract --stdout " + Quote(cabinet) + " > /dev/null");
        });
    add("cabextract -p", [&] { return Shell("cabextract -q -p " + Quote(cabinet) + " > /dev/null"); });
    add("7zz e -so", [&] { return Shell("7zz e -so " + Quote(cabinet) + " > /dev/null 2>&1"); });
    add("zlib inflate, one stream", [&] { return Inflate(deflated, total); });

    const Timing& cabextract = rows[rows.size() - 3].time;
    const Timing& sevenZip = rows[rows.size() - 2].time;
    double peerWall = std::min(cabextract.wall, sevenZip.wall);
    double peerCpu = std::min(cabextract.cpu, sevenZip.cpu);
    std::printf("ratios against the faster of cabextract and 7zz:\n  %-34s %10s %10s\n", "", "wall", "CPU");
    for (const Row& r : rows)
        std::printf("  %-34s %9.2fx %9.2fx\n", r.name.c_str(), peerWall / r.time.wall, peerCpu / r.time.cpu);
    return 0;
}
