// Quantum decoder on arbitrary blocks: directly, one handle decoding the
// blocks of a folder in order, or through the cabinet reader, the blocks
// wrapped in a cabinet of one Quantum folder and one file.
//
// Input: one byte (bit 7: through the reader; bits 0-6 modulo 12: the window
// exponent minus 10), then up to 12 records of
//   u16 LE  uncompressed size (modulo 32769)
//   u8      flags (bit 0: reset the decoder before this block; direct only)
//   u16 LE  compressed length, then that many bytes (cut at the input's end).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cabinet/cabinet.h"
#include "codecs/codecs.h"

namespace {

void* Alloc(uint32_t size) { return std::malloc(size); }
void Release(void* block) { std::free(block); }

struct Block {
    uint16_t uncompressed;
    bool reset;
    const uint8_t* data;
    uint16_t length;
};

// At most MaxBlocks blocks, so that one input stays quick to run.
constexpr size_t MaxBlocks = 12;

std::vector<Block> ReadBlocks(const uint8_t* data, size_t size) {
    std::vector<Block> blocks;
    while (size >= 5 && blocks.size() < MaxBlocks) {
        Block b;
        b.uncompressed = uint16_t((data[0] | (data[1] << 8)) % 32769);
        b.reset = data[2] & 1;
        uint32_t length = data[3] | (data[4] << 8);
        data += 5;
        size -= 5;
        if (length > size) length = uint32_t(size);
        b.data = data;
        b.length = uint16_t(length);
        data += length;
        size -= length;
        blocks.push_back(b);
    }
    return blocks;
}

void DecodeDirectly(const std::vector<Block>& blocks, uint32_t exponent) {
    static uint8_t output[32768];
    uint32_t maxBlock = 0, inputSize = 0;
    CodecHandle handle = nullptr;
    if (QuantumCreate(&maxBlock, exponent, 0, nullptr, Alloc, Release, &inputSize, &handle) != CodecOk) std::abort();
    for (const Block& b : blocks) {
        if (b.reset && QuantumReset(handle) != CodecOk) std::abort();
        uint32_t length = b.uncompressed;
        CodecResult r = QuantumDecompress(handle, b.data, b.length, output, &length);
        if ((r != CodecOk && r != CodecDataError) || length != b.uncompressed) std::abort();
    }
    if (QuantumDestroy(handle) != CodecOk) std::abort();
}

// ---- Through the reader: an in-memory cabinet and a client that keeps
// nothing but the byte counts. ----

std::vector<uint8_t> cabinet;
size_t positions[8];
int openCount;

void Put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    Put16(v, x);
    Put16(v, x >> 16);
}

void BuildCabinet(const std::vector<Block>& blocks, uint32_t exponent) {
    const char name[] = "fuzz.bin";
    uint32_t fileSize = 0;
    for (const Block& b : blocks) fileSize += b.uncompressed;
    const uint32_t headerSize = 36, folderSize = 8, fileEntrySize = 16 + sizeof name;
    const uint32_t dataStart = headerSize + folderSize + fileEntrySize;
    uint32_t total = dataStart;
    for (const Block& b : blocks) total += 8 + b.length;
    cabinet.clear();
    for (char c : {'M', 'S', 'C', 'F'}) cabinet.push_back(uint8_t(c));
    Put32(cabinet, 0);
    Put32(cabinet, total);
    Put32(cabinet, 0);
    Put32(cabinet, headerSize + folderSize);  // first file entry
    Put32(cabinet, 0);
    cabinet.push_back(3);  // version 1.3
    cabinet.push_back(1);
    Put16(cabinet, 1);  // folders
    Put16(cabinet, 1);  // files
    Put16(cabinet, 0);  // flags
    Put16(cabinet, 0);  // set id
    Put16(cabinet, 0);  // cabinet index
    Put32(cabinet, dataStart);
    Put16(cabinet, uint32_t(blocks.size()));
    Put16(cabinet, 2 | (exponent << 8));
    Put32(cabinet, fileSize);
    Put32(cabinet, 0);       // offset in the folder
    Put16(cabinet, 0);       // folder index
    Put16(cabinet, 0x21);    // date
    Put16(cabinet, 0);       // time
    Put16(cabinet, 0x20);    // attributes
    cabinet.insert(cabinet.end(), name, name + sizeof name);
    for (const Block& b : blocks) {
        Put32(cabinet, 0);  // no checksum
        Put16(cabinet, b.length);
        Put16(cabinet, b.uncompressed);
        cabinet.insert(cabinet.end(), b.data, b.data + b.length);
    }
}

constexpr CabinetHandle OutputHandle = 100;

CabinetHandle MemOpen(const char*, int32_t, int32_t) {
    if (openCount >= 8) return CabinetNoHandle;
    positions[openCount] = 0;
    return ++openCount;
}
int32_t MemRead(CabinetHandle h, void* buffer, uint32_t count) {
    size_t& pos = positions[h - 1];
    size_t n = pos < cabinet.size() ? std::min<size_t>(count, cabinet.size() - pos) : 0;
    std::memcpy(buffer, cabinet.data() + pos, n);
    pos += n;
    return int32_t(n);
}
int32_t MemWrite(CabinetHandle h, const void*, uint32_t count) { return h == OutputHandle ? int32_t(count) : -1; }
int32_t MemClose(CabinetHandle) { return 0; }
int32_t MemSeek(CabinetHandle h, int32_t offset, int32_t origin) {
    size_t& pos = positions[h - 1];
    int64_t target = (origin == 0 ? 0 : int64_t(pos)) + offset;
    if (target < 0) return -1;
    pos = size_t(target);
    return int32_t(target);
}
// A block declared 0 bytes long continues in a next cabinet; there is none.
CabinetHandle Notify(int32_t kind, CabinetNotification*) {
    if (kind == NotifyCopyFile) return OutputHandle;
    if (kind == NotifyCloseFile) return 1;
    if (kind == NotifyNextCabinet) return -1;
    return 0;
}

void DecodeThroughReader(const std::vector<Block>& blocks, uint32_t exponent) {
    BuildCabinet(blocks, exponent);
    openCount = 0;
    CabinetIoCallbacks io{Alloc, Release, MemOpen, MemRead, MemWrite, MemClose, MemSeek};
    CabinetErrorRecord errors{};
    CabinetReader* reader = CabinetReaderCreate(&io, 0, &errors);
    if (!reader) std::abort();
    bool ok = CabinetReaderCopy(reader, "fuzz.cab", "", 0, Notify, nullptr, nullptr);
    if (!ok && !errors.occurred) std::abort();
    CabinetReaderDestroy(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool throughReader = data[0] & 0x80;
    const uint32_t exponent = 10 + (data[0] & 0x7F) % 12;
    std::vector<Block> blocks = ReadBlocks(data + 1, size - 1);
    if (throughReader) {
        if (!blocks.empty()) DecodeThroughReader(blocks, exponent);
    } else {
        DecodeDirectly(blocks, exponent);
    }
    return 0;
}
