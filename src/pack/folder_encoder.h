// Compressors of the karvello tool: each turns one cabinet folder's whole
// uncompressed stream into CFDATA blocks. Every block but the last decodes to
// exactly 32768 bytes; the last to the rest (an empty folder has no block).
// The cabinet writer puts the blocks into the folder in order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct EncodedBlock {
    std::vector<uint8_t> data;  // the compressed bytes (cbData)
    uint16_t uncompressedSize;  // cbUncomp, 1..32768
};

// The folder's typeCompress word for each method: bits 0-3 the method
// (0 none, 1 MSZIP, 2 Quantum, 3 LZX), bits 8-12 the window exponent.
constexpr uint16_t TypeCompressNone = 0;
constexpr uint16_t TypeCompressMszip = 1;
constexpr uint16_t TypeCompressQuantum(int windowExponent) { return uint16_t(2 | (windowExponent << 8)); }
constexpr uint16_t TypeCompressLzx(int windowExponent) { return uint16_t(3 | (windowExponent << 8)); }

std::vector<EncodedBlock> EncodeFolderStored(std::span<const uint8_t> folder);
// zlib deflate, one independent stream per block ("CK" + raw deflate) with the
// previous block as dictionary.
std::vector<EncodedBlock> EncodeFolderMszip(std::span<const uint8_t> folder);
// The MSZIP blocks of a stretch of a folder that starts on a block boundary:
// `dictionary` is the block before it (empty at the folder's start). The
// blocks are those EncodeFolderMszip makes for that stretch of the folder.
std::vector<EncodedBlock> EncodeMszipBlocks(std::span<const uint8_t> dictionary, std::span<const uint8_t> data);
// windowExponent 15..21. The max level parses each frame by its cheapest
// path, priced from the code the frame itself gets: smaller and several
// times slower.
enum LzxLevel { LzxLevelDefault, LzxLevelMax };
std::vector<EncodedBlock> EncodeFolderLzx(std::span<const uint8_t> folder, int windowExponent,
                                          LzxLevel level = LzxLevelDefault);
// windowExponent 10..21.
std::vector<EncodedBlock> EncodeFolderQuantum(std::span<const uint8_t> folder, int windowExponent);
