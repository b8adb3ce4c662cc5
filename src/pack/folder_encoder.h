// Compressors of the karvello tool: each turns one cabinet folder's whole
// uncompressed stream into CFDATA blocks. Every block but the last decodes to
// exactly 32768 bytes; the last to the rest (an empty folder has no block).
// The cabinet writer puts the blocks into the folder in order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cabinet/cabinet_format.h"

struct EncodedBlock {
    std::vector<uint8_t> data;  // the compressed bytes (cbData)
    uint16_t uncompressedSize;  // cbUncomp, 1..32768
};

// The folder's typeCompress word for each method (its layout: cabinet_format.h).
constexpr uint16_t TypeCompressNone = MethodStored;
constexpr uint16_t TypeCompressMszip = MethodMszip;
constexpr uint16_t TypeCompressQuantum(int windowExponent) { return uint16_t(MethodQuantum | (windowExponent << 8)); }
constexpr uint16_t TypeCompressLzx(int windowExponent) { return uint16_t(MethodLzx | (windowExponent << 8)); }

std::vector<EncodedBlock> EncodeFolderStored(std::span<const uint8_t> folder);
// zlib deflate, one independent stream per block ("CK" + raw deflate) with the
// previous block as dictionary.
std::vector<EncodedBlock> EncodeFolderMszip(std::span<const uint8_t> folder);
// The MSZIP blocks of a stretch of a folder that starts on a block boundary:
// `dictionary` is the block before it (empty at the folder's start). The
// blocks are those EncodeFolderMszip makes for that stretch of the folder.
std::vector<EncodedBlock> EncodeMszipBlocks(std::span<const uint8_t> dictionary, std::span<const uint8_t> data);
// windowExponent 15..21. The max level parses each frame by its cheapest
// path, priced from the code the frame itself gets: smaller and some 20
// times slower.
enum LzxLevel { LzxLevelDefault, LzxLevelMax };
std::vector<EncodedBlock> EncodeFolderLzx(std::span<const uint8_t> folder, int windowExponent,
                                          LzxLevel level = LzxLevelDefault);
// windowExponent 10..21.
std::vector<EncodedBlock> EncodeFolderQuantum(std::span<const uint8_t> folder, int windowExponent);

// The same compressors fed a folder a stretch at a time, for folders of any
// size: each keeps the window, a frame ahead and its match finder, never
// the folder (a few MB with the largest window, plus LZX's open block of up
// to 32 frames). Add takes the folder's next bytes, in stretches of any
// size, and returns the blocks they complete; the folder's last byte
// completes the rest. The blocks are those of EncodeFolderLzx and
// EncodeFolderQuantum, whatever the stretches. Bytes beyond `folderSize`
// throw std::runtime_error.
class LzxFolderEncoder {
public:
    // `x86`: whether the folder gets the call translation for x86 code, as
    // LzxCallCount decides from the whole folder.
    LzxFolderEncoder(uint64_t folderSize, int windowExponent, LzxLevel level, bool x86);
    ~LzxFolderEncoder();
    std::vector<EncodedBlock> Add(std::span<const uint8_t> bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Counts the call instructions of a folder seen a stretch at a time, to
// decide whether LZX treats it as x86 code (the decision comes before the
// first block, so it takes a pass over the folder of its own).
class LzxCallCount {
public:
    void Add(std::span<const uint8_t> bytes);
    bool LooksLikeX86() const;

private:
    uint64_t size_ = 0, calls_ = 0;
    uint8_t tail_[4] = {};  // the last bytes, whose operands are not all seen yet
    size_t tailSize_ = 0;
};

class QuantumFolderEncoder {
public:
    QuantumFolderEncoder(uint64_t folderSize, int windowExponent);
    ~QuantumFolderEncoder();
    std::vector<EncodedBlock> Add(std::span<const uint8_t> bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};
