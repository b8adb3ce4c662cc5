// Silent extraction of a whole package, three ways in one run (see
// bench/extract.sh):
//   - the stub under Wine (`PACKAGE /s /f DIR`), measured inside Wine by the
//     run_measured helper, with its peak memory;
//   - cabextract natively on the same cabinet;
//   - `karvello extract` natively on the package.
// The whole run as a user sees it is the `wine` command's wall time, Wine's
// start-up and the clean-up included; Wine's start-up and the stub's fixed
// costs are also measured apart on a package of one small file and taken off
// the stub's time to give its extraction work.
//   extract_bench CORPUS_FOLDER KARVELLO_BINARY WIN32_BIN_FOLDER WORK_FOLDER [RUNS]
// Every figure is the best of RUNS wall-clock timings.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pack/cabinet_writer.h"
#include "pack/package_builder.h"
#include "pack/package_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::Quote;

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string WinPath(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

struct StubRun {
    double seconds = 0;         // inside Wine, from start to exit
    double hostSeconds = 0;     // the whole `wine` command
    double peakWorkingSet = 0;  // MB
    double peakPrivate = 0;     // MB
};

StubRun RunStub(const fs::path& win32Bin, const fs::path& package, const fs::path& target) {
    std::string command = "wine " + Quote((win32Bin / "run_measured.exe").string()) + " " + Quote(WinPath(package)) +
                          " " + Quote("/s /f " + WinPath(target)) + " 2>/dev/null";
    auto start = Clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    char line[256] = "";
    if (pipe == nullptr || fgets(line, sizeof line, pipe) == nullptr) {
        fprintf(stderr, "run_measured gave nothing\n");
        exit(1);
    }
    pclose(pipe);
    StubRun run;
    run.hostSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    unsigned exitCode = 1;
    double ms = 0;
    unsigned long peakWs = 0, peakPrivate = 0;
    if (sscanf(line, "exit %x ms %lf peakws %lu peakprivate %lu", &exitCode, &ms, &peakWs, &peakPrivate) != 4 ||
        exitCode != 0) {
        fprintf(stderr, "the stub failed: %s", line);
        exit(1);
    }
    run.seconds = ms / 1000.0;
    run.peakWorkingSet = double(peakWs) / 1048576.0;
    run.peakPrivate = double(peakPrivate) / 1048576.0;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: extract_bench CORPUS KARVELLO WIN32_BIN WORK [RUNS]\n");
        return 2;
    }
    fs::path corpus = argv[1], karvello = argv[2], win32Bin = argv[3], work = argv[4];
    int runs = argc > 5 ? std::max(1, atoi(argv[5])) : 3;
    fs::create_directories(work);
    std::vector<uint8_t> stub = bench::ReadFile(win32Bin / "karvello-stub.exe");

    std::vector<CabinetFile> files = CollectFiles({corpus.string()}, true);
    size_t fileCount = files.size();
    uint64_t totalBytes = 0;
    for (const CabinetFile& file : files) totalBytes += file.data.size();
    std::vector<std::vector<uint8_t>> pieces = BuildPieces(files, CompressionChoice{}, 0);
    PackageOptions options;
    options.welcomePage = false;
    options.keepFolderPaths = true;
    fs::path package = work / "package.exe";
    WriteFile(package, WritePackage(stub, options, pieces));
    fs::path cabinet = work / "package.cab";
    WriteFile(cabinet, pieces[0]);
    files.resize(1);
    files[0].data.resize(100);
    fs::path tiny = work / "tiny.exe";
    WriteFile(tiny, WritePackage(stub, options, BuildPieces(files, CompressionChoice{}, 0)));
    bench::PrintPeerVersions({bench::CabextractVersion, {"wine", "wine --version"}});
    printf("package: %zu files, %.1f MB unpacked, one MSZIP piece of %.1f MB; best of %d\n",
           fileCount, double(totalBytes) / 1e6, double(pieces[0].size()) / 1e6,
           runs);

    fs::path out = work / "out";
    auto fresh = [&out] { fs::remove_all(out); };
    StubRun bestStub, bestTiny;
    bestStub.seconds = bestTiny.seconds = 1e30;
    for (int i = 0; i < runs; ++i) {
        fresh();
        StubRun tinyRun = RunStub(win32Bin, tiny, out);
        if (tinyRun.seconds < bestTiny.seconds) bestTiny = tinyRun;
        fresh();
        StubRun run = RunStub(win32Bin, package, out);
        if (run.seconds < bestStub.seconds) bestStub = run;
    }
    // Each timing starts with the output folder gone, removed untimed.
    auto bestOf = [&](const std::string& command) {
        double best = 1e30;
        for (int i = 0; i < runs; ++i) {
            fresh();
            bool ok = true;
            best = std::min(best, bench::Seconds([&] { ok = bench::Shell(command); }));
            if (!ok) {
                fprintf(stderr, "failed: %s\n", command.c_str());
                exit(1);
            }
        }
        return best;
    };
    double cabextract = bestOf("cabextract -q -d " + Quote(out.string()) + " " + Quote(cabinet.string()));
    double tool = bestOf(Quote(karvello.string()) + " extract -C " + Quote(out.string()) + " " +
                         Quote(package.string()) + " >/dev/null");
    fresh();

    double stubWork = bestStub.seconds - bestTiny.seconds;
    double mb = double(totalBytes) / 1e6;
    printf("peer: %s\n", bench::FirstLine("cabextract --version").c_str());
    printf("whole silent run as a user sees it (the wine command, start to end):\n");
    printf("  stub under Wine                    %7.2f s  %7.1f MB/s\n", bestStub.hostSeconds,
           mb / bestStub.hostSeconds);
    printf("  one-file package                   %7.2f s  (target under 2 s)\n", bestTiny.hostSeconds);
    printf("  cabextract, native                 %7.2f s  %7.1f MB/s\n", cabextract, mb / cabextract);
    printf("  ratio stub / cabextract            %7.2f\n", bestStub.hostSeconds / cabextract);
    printf("inside Wine (run_measured):\n");
    printf("  stub, whole run                    %7.2f s\n", bestStub.seconds);
    printf("  fixed part (one-file package)      %7.2f s  (start-up and clean-up)\n", bestTiny.seconds);
    printf("  extraction work                    %7.2f s  %7.1f MB/s\n", stubWork, mb / stubWork);
    printf("karvello extract, native             %7.2f s  %7.1f MB/s\n", tool, mb / tool);
    printf("ratio stub work / cabextract         %7.2f  (target at most 1.5)\n", stubWork / cabextract);
    printf("ratio karvello extract / cabextract  %7.2f  (target at most 1.0)\n", tool / cabextract);
    printf("stub peak private memory  %6.1f MB  (one-file package: %.1f MB, Wine's own share)\n",
           bestStub.peakPrivate, bestTiny.peakPrivate);
    printf("stub peak working set     %6.1f MB  (one-file package: %.1f MB)\n", bestStub.peakWorkingSet,
           bestTiny.peakWorkingSet);
    return 0;
}
