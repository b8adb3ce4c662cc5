// Helpers for tests of the karvello tool: scratch folders, whole-file reads
// and writes, running an outside program and capturing its output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/tiny_stub.h"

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

// Random pieces of `piece` bytes, each twice in a row: every second copy
// matches its first a piece back, whatever boundaries cut through it.
inline Bytes RepeatedPieces(size_t size, size_t piece, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        Bytes one(piece);
        for (auto& b : one) b = uint8_t(rng());
        for (int copy = 0; copy < 2; ++copy) out.insert(out.end(), one.begin(), one.begin() + std::ptrdiff_t(std::min(piece, size - out.size())));
    }
    return out;
}

// What a folder compressor fed `data` in stretches of the sizes `steps`
// (taken in turn) makes.
template <class Encoder>
auto FedInStretches(Encoder& encoder, const Bytes& data, const std::vector<size_t>& steps) {
    decltype(encoder.Add(std::span<const uint8_t>())) blocks;
    for (size_t at = 0, k = 0; at < data.size(); k = (k + 1) % steps.size()) {
        const size_t n = std::min(steps[k], data.size() - at);
        for (auto& b : encoder.Add(std::span(data).subspan(at, n))) blocks.push_back(std::move(b));
        at += n;
    }
    return blocks;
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

// Signs `in` into `out` (Authenticode, with a test certificate made in
// `folder`) and checks the signature; the first failing step's output comes
// back with a non-zero exit code.
inline CommandResult SignAndCheck(const fs::path& folder, const fs::path& in, const fs::path& out) {
    const fs::path key = folder / "key.pem", cert = folder / "cert.pem";
    const std::string steps[] = {
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Karvello-Test -keyout " + Quote(key) +
            " -out " + Quote(cert),
        "osslsigncode sign -certs " + Quote(cert) + " -key " + Quote(key) + " -n Karvello-Test -in " + Quote(in) +
            " -out " + Quote(out),
        "osslsigncode verify -CAfile " + Quote(cert) + " " + Quote(out),
    };
    CommandResult result{0, {}};
    for (const auto& step : steps)
        if ((result = RunCommand(step)).exitCode != 0) break;
    return result;
}

// The karvello tool of this build tree.
inline std::string Karvello() { return Quote(fs::path(KV_BINARY_DIR) / "bin" / "karvello"); }

}  // namespace testsupport
