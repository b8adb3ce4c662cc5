// The Quantum decoder as the 32-bit stub builds it (where model totals are
// divided without a 128-bit product): a folder made by the tool's compressor
// and the Quantum file of the shared test cabinets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/codecs.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string HostPath(const std::string& path) {
    std::string out = "Z:" + path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

Bytes ReadWhole(const std::string& path) {
    std::ifstream in(HostPath(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void* Alloc(uint32_t size) { return std::malloc(size); }
void Release(void* block) { std::free(block); }

// The folder of tests/fixtures/quantum/mixed_n16.blocks: words and random
// bytes from a fixed generator.
Bytes FixtureFolder() {
    static const char* const words[] = {"quantum ", "window ", "slot ", "model\n", "\x55\x8b\xec\x83"};
    Bytes folder;
    uint32_t x = 12345;
    while (folder.size() < 100000) {
        x = x * 1103515245u + 12345u;
        uint32_t r = x >> 16;
        if (r % 4) {
            const char* w = words[r % 5];
            folder.insert(folder.end(), w, w + std::strlen(w));
        } else {
            folder.push_back(uint8_t(r));
        }
    }
    return folder;
}

struct Decoder {
    explicit Decoder(uint32_t exponent) {
        uint32_t maxBlock = 0, inputSize = 0;
        EXPECT_EQ(QuantumCreate(&maxBlock, exponent, 0, nullptr, Alloc, Release, &inputSize, &handle), CodecOk);
    }
    ~Decoder() { QuantumDestroy(handle); }
    CodecHandle handle = nullptr;
};

TEST(QuantumDecoder, FolderOfTheToolsCompressor) {
    // Records of u16 compressed size, u16 uncompressed size, the block.
    Bytes blocks = ReadWhole(KV_SOURCE_DIR "/tests/fixtures/quantum/mixed_n16.blocks");
    ASSERT_FALSE(blocks.empty());
    Bytes expected = FixtureFolder(), folder;
    Decoder d(16);
    uint8_t out[32768];
    for (size_t p = 0; p + 4 <= blocks.size();) {
        uint32_t size = blocks[p] | (blocks[p + 1] << 8), length = blocks[p + 2] | (blocks[p + 3] << 8);
        ASSERT_LE(p + 4 + size, blocks.size());
        ASSERT_EQ(QuantumDecompress(d.handle, &blocks[p + 4], size, out, &length), CodecOk) << p;
        folder.insert(folder.end(), out, out + length);
        p += 4 + size;
    }
    EXPECT_TRUE(folder == expected);
}

TEST(QuantumDecoder, QuantumFileOfTheSharedCabinets) {
    // mszip_lzx_qtm.cab: the third folder (window 2^18) holds one block.
    Bytes cab = ReadWhole(KV_TESTDATA_DIR "/cabs/mszip_lzx_qtm.cab");
    ASSERT_GT(cab.size(), 60u);
    auto u16 = [&](size_t at) { return uint32_t(cab.at(at) | (cab.at(at + 1) << 8)); };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    const size_t folder = 36 + 2 * 8;
    ASSERT_EQ(u16(folder + 6), 0x1222u);
    size_t block = u32(folder);
    uint32_t size = u16(block + 4), length = u16(block + 6);
    uint8_t out[32768];
    Decoder d(18);
    ASSERT_EQ(QuantumDecompress(d.handle, &cab.at(block + 8), size, out, &length), CodecOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length),
              "If you can read this, the Quantum decompressor is working!\n");
}

}  // namespace
