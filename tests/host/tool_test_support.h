// Helpers for tests of the karvello tool: scratch folders, whole-file reads
// and writes, running an outside program and capturing its output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A fresh folder under the build tree, removed when the test ends.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::path(KV_BINARY_DIR) / "test-scratch" /
                (tag + "-" + (info ? std::string(info->name()) : "x") + "-" + std::to_string(::getpid()));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto& e : fs::recursive_directory_iterator(path_, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& path, const Bytes& data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline void WriteFile(const fs::path& path, const std::string& text) { WriteFile(path, Bytes(text.begin(), text.end())); }

// Mixed data that compresses somewhat: runs of text with random bytes between.
inline Bytes MixedData(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    const std::string words = "the quick brown fox jumps over the lazy dog 0123456789 ";
    while (out.size() < size) {
        if (rng() % 3) {
            size_t start = rng() % words.size();
            for (size_t i = 0; i < 40 && out.size() < size; ++i) out.push_back(uint8_t(words[(start + i) % words.size()]));
        } else {
            for (size_t i = 0; i < 20 && out.size() < size; ++i) out.push_back(uint8_t(rng()));
        }
    }
    return out;
}

struct CommandResult {
    int exitCode;
    std::string output;  // stdout and stderr together
};

// Runs a shell command line; the caller quotes its arguments.
inline CommandResult RunCommand(const std::string& command) {
    CommandResult result{-1, {}};
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string Quote(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The smallest stand-in for a stub: a DOS header, a PE file header with a
// 224-byte optional header, and two sections at 0x400 (0x200 bytes) and 0x600
// (0x300 bytes), so the image ends at 0x900, the end of the bytes.
inline Bytes TinyStub() {
    Bytes pe(0x900, 0);
    pe[0] = 'M';
    pe[1] = 'Z';
    pe[60] = 0x80;
    pe[0x80] = 'P';
    pe[0x81] = 'E';
    pe[0x80 + 6] = 2;     // sections
    pe[0x80 + 20] = 224;  // optional header size
    const uint32_t table = 0x80 + 24 + 224;
    auto put32 = [&](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) pe[at + i] = uint8_t(v >> (8 * i));
    };
    put32(table + 16, 0x200);
    put32(table + 20, 0x400);
    put32(table + 40 + 16, 0x300);
    put32(table + 40 + 20, 0x600);
    return pe;
}

// The karvello tool of this build tree.
inline std::string Karvello() { return Quote(fs::path(KV_BINARY_DIR) / "bin" / "karvello"); }

}  // namespace testsupport
