// Helpers shared by the benchmark programs: whole-file reads, a sink of the
// cabinet client that only counts, shell commands, and a table of timings
// printed as MB/s and as ratios against one of its rows.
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
#include <vector>

#include "cab_client.h"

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

// Rows of timings over the same amount of output, printed as they come.
class Timings {
  public:
    Timings(double bytes, int runs) : bytes_(bytes), runs_(runs) {}
    void Add(const std::string& name, const std::function<bool()>& run) {
        rows_.push_back({name, BestSeconds(runs_, run)});
        std::printf("  %-34s %8.1f MB/s\n", name.c_str(), bytes_ / rows_.back().seconds / 1e6);
        std::fflush(stdout);
    }
    void PrintRatios(size_t peerRow) const {
        std::printf("ratios against %s:\n", rows_[peerRow].name.c_str());
        for (const Row& r : rows_) std::printf("  %-34s %6.2fx\n", r.name.c_str(), rows_[peerRow].seconds / r.seconds);
    }

  private:
    struct Row {
        std::string name;
        double seconds;
    };
    double bytes_;
    int runs_;
    std::vector<Row> rows_;
};

}  // namespace bench
