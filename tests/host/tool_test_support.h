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

// The smallest stand-in for a stub: a PE32 image with a full optional header
// (so signing tools accept it) and two sections at 0x400 (0x200 bytes) and
// 0x600 (0x300 bytes), so the image ends at 0x900, the end of the bytes. The
// second is an empty resource section, last as in the real stub, for
// `karvello build` to rewrite.
inline Bytes TinyStub() {
    Bytes pe(0x900, 0);
    auto put16 = [&](uint32_t at, uint32_t v) {
        pe[at] = uint8_t(v);
        pe[at + 1] = uint8_t(v >> 8);
    };
    auto put32 = [&](uint32_t at, uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    pe[0] = 'M';
    pe[1] = 'Z';
    put32(60, 0x80);
    pe[0x80] = 'P';
    pe[0x81] = 'E';
    put16(0x84, 0x14C);        // i386
    put16(0x86, 2);            // sections
    put16(0x80 + 20, 224);     // optional header size
    put16(0x80 + 22, 0x0102);  // executable, 32-bit
    const uint32_t opt = 0x80 + 24;
    put16(opt, 0x10B);          // PE32
    put32(opt + 16, 0x1000);    // entry point
    put32(opt + 28, 0x400000);  // image base
    put32(opt + 32, 0x1000);    // section alignment
    put32(opt + 36, 0x200);     // file alignment
    put16(opt + 40, 4);         // OS version
    put16(opt + 48, 4);         // subsystem version
    put32(opt + 56, 0x3000);    // size of image
    put32(opt + 60, 0x400);     // size of headers
    put16(opt + 68, 2);         // GUI subsystem
    put32(opt + 92, 16);        // data directories
    const uint32_t table = opt + 224;
    const char* names[2] = {".text", ".rsrc"};
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t s = table + 40 * i;
        for (int k = 0; names[i][k]; ++k) pe[s + k] = uint8_t(names[i][k]);
        put32(s + 8, 0x100);                    // virtual size
        put32(s + 12, 0x1000 * (i + 1));        // virtual address
        put32(s + 16, i == 0 ? 0x200 : 0x300);  // raw size
        put32(s + 20, i == 0 ? 0x400 : 0x600);  // raw offset
        put32(s + 36, i == 0 ? 0x60000020 : 0x40000040);
    }
    put32(opt + 96 + 2 * 8, 0x2000);  // the resource directory: an empty root
    put32(opt + 96 + 2 * 8 + 4, 16);
    pe[0x400] = 0xC3;  // ret
    return pe;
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
