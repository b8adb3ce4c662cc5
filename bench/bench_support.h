// Helpers shared by the benchmark programs: whole-file reads, a sink of the
// cabinet client that only counts, shell commands, and a table of timings
// printed as MB/s and as ratios against one of its rows. The table keeps CPU
// time (this process and the commands it ran) beside wall-clock time: on a
// machine shared with other work, CPU time is the steadier measure.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <sys/resource.h>
#include <vector>

#include "unpack/cab_client.h"

namespace bench {

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Discards every byte, counting them.
class NullSink : public CabinetSink {
  public:
    uint64_t bytes = 0;
    bool BeginFile(const CabinetFileEntry&, std::string&) override { return true; }
    bool Write(const uint8_t*, size_t size) override {
        bytes += size;
        return true;
    }
    bool EndFile(const CabinetFileEntry&, std::string&) override { return true; }
};

inline double Seconds(const std::function<void()>& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of `runs` wall-clock timings; a failed run ends the program.
inline double BestSeconds(int runs, const std::function<bool()>& run) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        bool ok = true;
        best = std::min(best, Seconds([&] { ok = run(); }));
        if (!ok) {
            std::fprintf(stderr, "run failed\n");
            std::exit(1);
        }
    }
    return best;
}

inline bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// User and system time of this process and of its waited-for children.
inline double CpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

struct Timing {
    double wall = 1e30;
    double cpu = 1e30;
};

// The best wall-clock and the best CPU time of `runs` runs; a failed run ends
// the program.
inline Timing Best(int runs, const std::function<bool()>& run) {
    Timing best;
    for (int i = 0; i < runs; ++i) {
        bool ok = true;
        double cpuBefore = CpuSeconds();
        best.wall = std::min(best.wall, Seconds([&] { ok = run(); }));
        best.cpu = std::min(best.cpu, CpuSeconds() - cpuBefore);
        if (!ok) {
            std::fprintf(stderr, "run failed\n");
            std::exit(1);
        }
    }
    return best;
}

// The first line a command prints (standard output and error), or "(not
// found)": how the benchmarks name the version of each peer they time.
inline std::string FirstLine(const std::string& command) {
    std::string line;
    if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[256];
        while (line.empty() && std::fgets(buffer, sizeof buffer, p)) {
            line = buffer;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
        }
        pclose(p);
    }
    return line.empty() ? "(not found)" : line;
}

// Prints one line per peer: its name and the first non-empty line of the
// command that shows its version.
inline void PrintPeerVersions(const std::vector<std::pair<std::string, std::string>>& peers) {
    std::printf("peers:\n");
    for (const auto& [name, command] : peers) std::printf("  %-18s %s\n", name.c_str(), FirstLine(command).c_str());
    std::fflush(stdout);
}

inline const std::pair<std::string, std::string> SevenZipVersion{"7zz", "7zz | grep -m1 7-Zip"};
inline const std::pair<std::string, std::string> CabextractVersion{"cabextract", "cabextract --version"};
inline const std::pair<std::string, std::string> LibdeflateVersion{
    "libdeflate-gunzip", "echo \"$(libdeflate-gunzip -V | head -1), package $(dpkg-query -W -f='${Version}' libdeflate-tools)\""};

// Rows of timings over the same amount of output, taken in turns: every run
// times each row once, so that a change in the machine's load falls on all
// of them alike. Each row keeps its best wall-clock and best CPU time; the
// table and the ratios asked for come from the same runs.
class Turns {
  public:
    explicit Turns(double bytes) : bytes_(bytes) {}
    void Add(const std::string& name, const std::function<bool()>& run) { rows_.push_back({name, run, {}}); }
    void Run(int runs) {
        for (int i = 0; i < runs; ++i) {
            for (Row& row : rows_) {
                bool ok = true;
                double cpuBefore = CpuSeconds();
                double wall = Seconds([&] { ok = row.run(); });
                double cpu = CpuSeconds() - cpuBefore;
                if (!ok) {
                    std::fprintf(stderr, "%s: run failed\n", row.name.c_str());
                    std::exit(1);
                }
                row.best.wall = std::min(row.best.wall, wall);
                row.best.cpu = std::min(row.best.cpu, cpu);
            }
        }
        std::printf("  %-34s %10s %10s   (best of %d, in turns)\n", "", "wall MB/s", "CPU MB/s", runs);
        for (const Row& r : rows_)
            std::printf("  %-34s %10.1f %10.1f\n", r.name.c_str(), bytes_ / r.best.wall / 1e6, bytes_ / r.best.cpu / 1e6);
        std::fflush(stdout);
    }
    // Speed of row `ours` over that of row `peer` (above 1: ours is faster),
    // and the target it is held to when one is given.
    void Ratio(const std::string& ours, const std::string& peer, double target = 0) const {
        const Timing& a = Find(ours);
        const Timing& b = Find(peer);
        std::printf("  ratio %s / %s: %.2fx wall, %.2fx CPU", ours.c_str(), peer.c_str(), b.wall / a.wall, b.cpu / a.cpu);
        if (target > 0) std::printf("   (target %.2fx)", target);
        std::printf("\n");
        std::fflush(stdout);
    }

  private:
    struct Row {
        std::string name;
        std::function<bool()> run;
        Timing best;
    };
    const Timing& Find(const std::string& name) const {
        for (const Row& r : rows_)
            if (r.name == name) return r.best;
        std::fprintf(stderr, "no row %s\n", name.c_str());
        std::exit(1);
    }
    double bytes_;
    std::vector<Row> rows_;
};

}  // namespace bench
