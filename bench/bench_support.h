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

// The first line a command prints (a peer's version, for the report).
inline std::string FirstLine(const std::string& command) {
    std::string line;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[256];
        if (fgets(buffer, sizeof buffer, pipe)) line = buffer;
        pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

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

// Rows of timings over the same amount of output, printed as they come: the
// best wall-clock and the best CPU time of `runs` runs each.
class Timings {
  public:
    Timings(double bytes, int runs) : bytes_(bytes), runs_(runs) {}
    void Add(const std::string& name, const std::function<bool()>& run) {
        Row row{name, 1e30, 1e30};
        for (int i = 0; i < runs_; ++i) {
            bool ok = true;
            double cpuBefore = CpuSeconds();
            row.wall = std::min(row.wall, Seconds([&] { ok = run(); }));
            row.cpu = std::min(row.cpu, CpuSeconds() - cpuBefore);
            if (!ok) {
                std::fprintf(stderr, "%s: run failed\n", name.c_str());
                std::exit(1);
            }
        }
        rows_.push_back(row);
        std::printf("  %-34s %8.1f MB/s wall %8.1f MB/s CPU\n", name.c_str(), bytes_ / row.wall / 1e6,
                    bytes_ / row.cpu / 1e6);
        std::fflush(stdout);
    }
    void PrintRatios(size_t peerRow) const {
        std::printf("ratios against %s (wall, CPU):\n", rows_[peerRow].name.c_str());
        for (const Row& r : rows_)
            std::printf("  %-34s %6.2fx %6.2fx\n", r.name.c_str(), rows_[peerRow].wall / r.wall,
                        rows_[peerRow].cpu / r.cpu);
    }

  private:
    struct Row {
        std::string name;
        double wall, cpu;
    };
    double bytes_;
    int runs_;
    std::vector<Row> rows_;
};

}  // namespace bench
