// Times the MSZIP path against its peers on one cabinet (see bench/mszip.sh):
//   mszip_bench CABINET CORPUS_FOLDER [KARVELLO_BINARY] [RUNS]
// Every figure is the best of RUNS timings taken in turns, in MB (10^6 bytes)
// of output per second: of wall-clock time, and of CPU time (user + system,
// of this process or of the child commands), which holds up better on a busy
// machine. The peers: libdeflate-gunzip on the corpus as one gzip stream,
// cabextract and 7zz on the cabinet, zlib inflating that one stream.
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

using bench::NullSink;
using bench::Quote;
using bench::ReadFile;
using bench::Shell;

// The corpus in the cabinet's order as one raw deflate stream (zlib level 6,
// gcab's default), made once next to the cabinet.
std::vector<uint8_t> DeflateCorpus(const fs::path& corpus, const fs::path& cache, uint64_t* total) {
    // Files are taken in sorted path order; WriteGzip walks the corpus the same way, so the CRC it
    // computes covers the same bytes in the same order as this stream.
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(corpus))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    *total = 0;
    // The total is summed before the cache check, so the caller gets the corpus size even when the
    // stream comes from the cache.
    for (const auto& f : files) *total += fs::file_size(f);
    // An existing cache is returned without comparing it with the corpus; deleting it makes the
    // next run rebuild it.
    if (fs::exists(cache)) return ReadFile(cache);

    z_stream s{};
    // Negative window bits give a raw deflate stream with no zlib header or Adler-32, the form
    // that the gzip wrapper and Inflate's matching -15 expect.
    deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound for the whole corpus sizes one output buffer up front, so avail_out is set once
    // and never refilled.
    std::vector<uint8_t> out(deflateBound(&s, uLong(*total)));
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    for (size_t i = 0; i < files.size(); ++i) {
        std::vector<uint8_t> data = ReadFile(files[i]);
        s.next_in = data.data();
        s.avail_in = uInt(data.size());
        // Only the last file gets Z_FINISH; the others use Z_NO_FLUSH, so the corpus forms one
        // continuous stream whose matches can reach across file boundaries.
        deflate(&s, i + 1 == files.size() ? Z_FINISH : Z_NO_FLUSH);
    }
    // Shrinks the buffer from the bound to the length deflate actually wrote.
    out.resize(s.total_out);
    deflateEnd(&s);
    std::ofstream(cache, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    return out;
}

// The same stream as a gzip file (header, stream, CRC-32 and size of the
// corpus), made once, for libdeflate-gunzip.
void WriteGzip(const fs::path& corpus, const std::vector<uint8_t>& deflated, uint64_t total, const fs::path& gz) {
    // Like the deflate cache, an existing gzip file is kept as it is.
    if (fs::exists(gz)) return;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(corpus))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    // crc32 called with no data returns the starting value, which is then carried through every
    // file in turn.
    uLong crc = crc32(0, nullptr, 0);
    for (const auto& f : files) {
        std::vector<uint8_t> data = ReadFile(f);
        crc = crc32(crc, data.data(), uInt(data.size()));
    }
    // A fixed ten-byte gzip header, followed directly by the raw stream.
    const uint8_t header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    uint8_t trailer[8];
    // The trailer is little-endian: the CRC-32, then the size in its low 32 bits. For example, a
    // total of 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) {
        trailer[i] = uint8_t(crc >> (8 * i));
        trailer[4 + i] = uint8_t(total >> (8 * i));
    }
    // Writing to a temporary name and renaming it means an interrupted write leaves no partial
    // corpus.gz, which the check above would otherwise keep.
    const fs::path temporary = gz.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary);
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        out.write(reinterpret_cast<const char*>(deflated.data()), std::streamsize(deflated.size()));
        out.write(reinterpret_cast<const char*>(trailer), sizeof trailer);
    }
    fs::rename(temporary, gz);
}

// Inflates the whole stream into one reused buffer, overwriting it on each pass. It succeeds only
// if the stream ends and the byte count equals `expected`.
bool Inflate(const std::vector<uint8_t>& stream, uint64_t expected) {
    // The buffer is static, so it is allocated once and not inside every timed turn.
    static std::vector<uint8_t> sink(1 << 18);
    z_stream s{};
    inflateInit2(&s, -15);
    s.next_in = const_cast<Bytef*>(stream.data());
    s.avail_in = uInt(stream.size());
    int r = Z_OK;
    // Each pass refills the full buffer. Any result other than Z_OK, such as Z_STREAM_END or an
    // error, ends the loop.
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
    // A missing or non-numeric count becomes at least 1, since atoi returns 0 for it.
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

    bench::PrintPeerVersions({bench::LibdeflateVersion, bench::SevenZipVersion, bench::CabextractVersion,
                              {"zlib", std::string("echo ") + zlibVersion()}});
    uint64_t total = 0;
    // The deflate cache, the gzip file and the extracted folder all live in the cabinet's folder.
    const fs::path work = fs::path(cabinet).parent_path();
    std::vector<uint8_t> deflated = DeflateCorpus(corpus, work / "corpus.deflate", &total);
    const fs::path gz = work / "corpus.gz";
    WriteGzip(corpus, deflated, total, gz);
    std::printf("corpus %.1f MB, cabinet %.1f MB, the corpus as one gzip stream %.1f MB\n", total / 1e6,
                fs::file_size(cabinet) / 1e6, fs::file_size(gz) / 1e6);

    std::printf("every row decodes the same corpus and discards the output:\n"
                "  reader + MSZIP rows       our cabinet reader in this process (block checksums checked), files to\n"
                "                            a client that only counts, or written to %s\n"
                "  karvello extract --stdout our tool on the cabinet (32 KB MSZIP blocks made by gcab), stdout to /dev/null\n"
                "  libdeflate-gunzip -c      the corpus as one gzip stream (zlib level 6), CRC-32 checked, stdout to /dev/null\n"
                "  cabextract -p, 7zz e -so  the same cabinet, stdout to /dev/null\n"
                "  zlib inflate, one stream  that gzip file's deflate stream in this process, into one 256 KB buffer\n",
                (work / "extracted").c_str());
    // Every row is measured against the corpus size, so MB/s means output bytes per second for
    // each row.
    bench::Turns turns{double(total)};
    turns.Add("reader + MSZIP, null client", [&] {
        NullSink sink;
        CabinetSetResult r = ExtractCabinetSet(cabinet, sink);
        return r.ok && sink.bytes == total;
    });
    const fs::path filesOut = work / "extracted";
    // The folder is removed and remade inside the timed run, so each turn writes every file anew
    // and pays for the deletion too.
    turns.Add("reader + MSZIP, writing files", [&] {
        fs::remove_all(filesOut);
        fs::create_directories(filesOut);
        DirectorySink sink(filesOut.string());
        return ExtractCabinetSet(cabinet, sink).ok;
    });
    if (!karvello.empty())
        turns.Add("karvello extract --stdout", [&] {
            return Shell(Quote(karvello) + " extract --stdout " + Quote(cabinet) + " > /dev/null");
        });
    turns.Add("libdeflate-gunzip -c", [&] { return Shell("libdeflate-gunzip -c " + Quote(gz) + " > /dev/null"); });
    turns.Add("cabextract -p", [&] { return Shell("cabextract -q -p " + Quote(cabinet) + " > /dev/null"); });
    turns.Add("7zz e -so", [&] { return Shell("7zz e -so " + Quote(cabinet) + " > /dev/null 2>&1"); });
    turns.Add("zlib inflate, one stream", [&] { return Inflate(deflated, total); });
    turns.Run(runs);
    // Clears the extracted files once all turns are done.
    fs::remove_all(filesOut);

    // Our headline row is the tool when a binary is given, otherwise the in-process reader with
    // the counting client.
    const std::string ours = karvello.empty() ? "reader + MSZIP, null client" : "karvello extract --stdout";
    std::printf("ratios (speed of ours over the peer's, same runs):\n");
    turns.Ratio(ours, "libdeflate-gunzip -c", 0.87);
    turns.Ratio("reader + MSZIP, null client", "libdeflate-gunzip -c");
    turns.Ratio(ours, "7zz e -so");
    turns.Ratio(ours, "cabextract -p");
    turns.Ratio("reader + MSZIP, null client", "zlib inflate, one stream");
    return 0;
}
