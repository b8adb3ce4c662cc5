// Test-only helpers for the cabinet reader tests: a builder of small
// cabinets by hand, an in-memory client of the reader, and MD5.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cabinet/cabinet.h"
#include "codecs/codecs.h"

namespace cabtest {

using Bytes = std::vector<uint8_t>;

// ---- MD5 (for comparing contents with the expected sums) ---------------
inline std::string Md5Hex(const uint8_t* data, size_t size) {
    static const uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    // The message is padded by appending 0x80, then zeros until its length is 56 mod 64, then the
    // bit length as 8 little-endian bytes. For example, 3 input bytes pad to one 64-byte chunk,
    // while 56 input bytes become 57, then 120, then 128, giving two chunks.
    Bytes message(data, data + size);
    message.push_back(0x80);
    while (message.size() % 64 != 56) message.push_back(0);
    uint64_t bits = uint64_t{size} * 8;
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    for (size_t chunk = 0; chunk < message.size(); chunk += 64) {
        uint32_t w[16];
        // Each chunk is read as sixteen little-endian words. The top byte is widened to uint32
        // before its shift by 24, so a byte of 0x80 or more is not shifted into an int's sign bit.
        for (int i = 0; i < 16; ++i)
            w[i] = message[chunk + 4 * i] | (message[chunk + 4 * i + 1] << 8) |
                   (message[chunk + 4 * i + 2] << 16) |
                   (static_cast<uint32_t>(message[chunk + 4 * i + 3]) << 24);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            // The 64 steps fall into four groups of 16, and each group picks its own mixing
            // function f and its own order g for taking message words.
            if (i < 16) f = (b & c) | (~b & d), g = i;
            else if (i < 32) f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
            else if (i < 48) f = b ^ c ^ d, g = (3 * i + 5) % 16;
            else f = c ^ (b | ~d), g = (7 * i) % 16;
            // The registers rotate: a takes the old d, d takes c, c takes b, and b gets the old b
            // plus x rotated left by r[i].
            uint32_t t = d;
            d = c;
            c = b;
            uint32_t x = a + f + k[i] + w[g];
            b = b + ((x << r[i]) | (x >> (32 - r[i])));
            a = t;
        }
        // Each chunk's result is added into the running state, so every later chunk depends on all
        // earlier ones.
        h[0] += a, h[1] += b, h[2] += c, h[3] += d;
    }
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    // Each state word is output least significant byte first, as two lowercase hex digits per
    // byte, giving 32 characters in all.
    for (uint32_t word : h)
        for (int i = 0; i < 4; ++i) {
            uint8_t byte = static_cast<uint8_t>(word >> (8 * i));
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
    return hex;
}
inline std::string Md5Hex(const Bytes& b) { return Md5Hex(b.data(), b.size()); }

// ---- Which codecs are real in this build -------------------------------
// The placeholders refuse even the size query; a real codec answers it.
inline bool CodecAvailable(int type) {
    // Only the create call's return code is checked. Type 0 (stored) needs no codec, and any type
    // above 3 is reported as unavailable.
    uint32_t maxBlock = CodecMaxBlock, input = 0;
    switch (type) {
        case 0: return true;
        case 1: return MszipCreate(&maxBlock, nullptr, nullptr, &input, nullptr) == CodecOk;
        case 2:
            return QuantumCreate(&maxBlock, 15, 1, nullptr, nullptr, nullptr, &input, nullptr) ==
                   CodecOk;
        case 3:
            return LzxCreate(&maxBlock, 1u << 15, nullptr, nullptr, nullptr, &input, nullptr) ==
                   CodecOk;
        default: return false;
    }
}

// ---- A builder of small cabinets ---------------------------------------

// The block checksum written the slow way, byte by byte, as the format
// defines it.
inline uint32_t ReferenceChecksum(const uint8_t* p, size_t n, uint32_t seed) {
    // This XORs the data as little-endian 32-bit words. Any 1 to 3 leftover bytes are packed with
    // the first leftover byte most significant, so bytes 0x01 0x02 give a tail of 0x0102. The seed
    // lets one sum be chained into the next, as BuildCabinet does for the block header.
    uint32_t value = seed;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        value ^= p[i] | (p[i + 1] << 8) | (p[i + 2] << 16) | (static_cast<uint32_t>(p[i + 3]) << 24);
    uint32_t tail = 0;
    for (; i < n; ++i) tail = (tail << 8) | p[i];
    return value ^ tail;
}

// One data block of a folder. The checksum mode chooses what is written: Good writes the computed
// sum, Zero writes 0, Wrong flips bit 8 of it, and LittleEndianTail packs the leftover bytes low
// byte first.
struct TestBlock {
    Bytes data;
    int32_t uncompressed = -1;  // -1: the data size
    enum { Good, Zero, Wrong, LittleEndianTail } checksum = Good;
};

// A blockCount of zero or more is written in place of the real count, so the header can disagree
// with the blocks that actually follow.
struct TestFolder {
    uint16_t type = 0;
    std::vector<TestBlock> blocks;
    int32_t blockCount = -1;  // -1: blocks.size()
};

struct TestFile {
    std::string name;
    uint32_t size = 0;
    uint32_t offset = 0;
    uint16_t folder = 0;
    uint16_t date = 0x3A21;  // 2009-01-01
    uint16_t time = 0x6000;  // 12:00:00
    uint16_t attributes = 0x20;
};

// The reserve flag sets header flag 4 and writes the three reserve sizes. hasPrevious and hasNext
// set flags 1 and 2 and write their two names each.
struct TestCabinet {
    uint16_t version = 0x0103;
    uint16_t setId = 0;
    uint16_t index = 0;
    bool reserve = false;
    uint16_t headerReserve = 0;
    uint8_t folderReserve = 0;
    uint8_t dataReserve = 0;
    bool hasPrevious = false, hasNext = false;
    std::string previousCabinet, previousDisk, nextCabinet, nextDisk;
    std::vector<TestFolder> folders;
    std::vector<TestFile> files;
};

// Put16 and Put32 write little-endian values into bytes that already exist, so the caller must
// size the buffer first.
inline void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline Bytes BuildCabinet(const TestCabinet& c) {
    // The fixed header takes 36 bytes. Any header byte not set below stays zero.
    Bytes out(36, 0);
    memcpy(out.data(), "MSCF", 4);
    uint16_t flags = (c.hasPrevious ? 1 : 0) | (c.hasNext ? 2 : 0) | (c.reserve ? 4 : 0);
    Put16(out, 24, c.version);
    Put16(out, 26, static_cast<uint16_t>(c.folders.size()));
    Put16(out, 28, static_cast<uint16_t>(c.files.size()));
    Put16(out, 30, flags);
    Put16(out, 32, c.setId);
    Put16(out, 34, c.index);
    if (c.reserve) {
        out.push_back(static_cast<uint8_t>(c.headerReserve));
        out.push_back(static_cast<uint8_t>(c.headerReserve >> 8));
        out.push_back(c.folderReserve);
        out.push_back(c.dataReserve);
        // The header reserve bytes get 0xA0 plus their index, cut to 8 bits, so they are nonzero
        // and can be told apart from each other.
        for (int i = 0; i < c.headerReserve; ++i) out.push_back(static_cast<uint8_t>(0xA0 + i));
    }
    auto putName = [&out](const std::string& s) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    };
    if (c.hasPrevious) putName(c.previousCabinet), putName(c.previousDisk);
    if (c.hasNext) putName(c.nextCabinet), putName(c.nextDisk);
    size_t folderTable = out.size();
    size_t folderSize = 8 + (c.reserve ? c.folderReserve : 0);
    // The folder table is reserved here and filled with 0xF0, so folder reserve bytes read as
    // nonzero. Each entry is written later, because a folder's data offset is only known after the
    // file table.
    out.resize(out.size() + folderSize * c.folders.size(), 0xF0);
    // The file table starts right after the folder table, and its offset goes to header position
    // 16.
    Put32(out, 16, static_cast<uint32_t>(out.size()));
    for (const TestFile& f : c.files) {
        size_t at = out.size();
        // Each file entry is 16 fixed bytes followed by its null-terminated name.
        out.resize(at + 16);
        Put32(out, at, f.size);
        Put32(out, at + 4, f.offset);
        Put16(out, at + 8, f.folder);
        Put16(out, at + 10, f.date);
        Put16(out, at + 12, f.time);
        Put16(out, at + 14, f.attributes);
        putName(f.name);
    }
    size_t dataReserve = c.reserve ? c.dataReserve : 0;
    for (size_t i = 0; i < c.folders.size(); ++i) {
        const TestFolder& folder = c.folders[i];
        size_t entry = folderTable + i * folderSize;
        // The folder entry is patched with the offset of the folder's first block, which is the
        // current end of the output.
        Put32(out, entry, static_cast<uint32_t>(out.size()));
        Put16(out, entry + 4,
              static_cast<uint16_t>(folder.blockCount >= 0 ? folder.blockCount : folder.blocks.size()));
        Put16(out, entry + 6, folder.type);
        for (const TestBlock& block : folder.blocks) {
            size_t at = out.size();
            // Each block header is a 4-byte checksum, a 2-byte data size and a 2-byte uncompressed
            // size, followed by data reserve bytes filled with 0xD0.
            out.resize(at + 8 + dataReserve, 0xD0);
            Put16(out, at + 4, static_cast<uint16_t>(block.data.size()));
            // The uncompressed size is cut to 16 bits like the data size, so sizes above 65535
            // wrap.
            Put16(out, at + 6,
                  static_cast<uint16_t>(block.uncompressed >= 0 ? block.uncompressed
                                                                : block.data.size()));
            uint32_t sum = ReferenceChecksum(block.data.data(), block.data.size(), 0);
            if (block.checksum == TestBlock::LittleEndianTail) {
                // For 6 data bytes, whole is 4 and tail is data[4] | data[5] << 8. The
                // low-byte-first order is what makes this differ from ReferenceChecksum's tail.
                size_t whole = block.data.size() & ~size_t{3};
                uint32_t tail = 0;
                for (size_t j = whole; j < block.data.size(); ++j)
                    tail |= static_cast<uint32_t>(block.data[j]) << (8 * (j - whole));
                sum = ReferenceChecksum(block.data.data(), whole, 0) ^ tail;
            }
            // The data sum seeds a second sum over the two size fields and the reserve bytes. The
            // sizes must therefore already be in the output, and damage to either the data or the
            // header changes the result.
            sum = ReferenceChecksum(out.data() + at + 4, 4 + dataReserve, sum);
            if (block.checksum == TestBlock::Zero) sum = 0;
            if (block.checksum == TestBlock::Wrong) sum ^= 0x100;
            Put32(out, at, sum);
            out.insert(out.end(), block.data.begin(), block.data.end());
        }
    }
    // The total cabinet size goes to position 8, which is only possible once every block has been
    // appended.
    Put32(out, 8, static_cast<uint32_t>(out.size()));
    return out;
}

// A stored folder holding `data` in blocks of at most 32768 bytes.
inline TestFolder StoredFolder(const Bytes& data, size_t blockSize = 32768) {
    // The folder's type stays 0 (stored). For example, 70000 bytes give blocks of 32768, 32768 and
    // 4464, and empty data gives no blocks.
    TestFolder folder;
    for (size_t at = 0; at < data.size(); at += blockSize) {
        size_t n = std::min(blockSize, data.size() - at);
        folder.blocks.push_back({Bytes(data.begin() + at, data.begin() + at + n)});
    }
    return folder;
}

// A linear congruential sequence keeps bits 16 to 23 of each state. The same n and seed always
// give the same bytes, so tests can rebuild expected contents.
inline Bytes Pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

// ---- An in-memory client of the reader ---------------------------------
// The reader's callbacks carry no context, so one client is current at a time.

struct Notice {
    // A copy of one notification's fields, taken when it arrives. Null text pointers are stored as
    // empty strings.
    int32_t kind;
    std::string text1, text3;
    int32_t size;
    uint16_t attributes, folderIndex, cabinetIndex, setId;
    int32_t error;
};

struct Output {
    std::string name;
    Bytes data;
    bool closed = false;
    uint16_t attributes = 0;
    // Set from the notification's size field when the file is closed.
    int32_t runFlag = 0;
};

// The I/O callbacks reach their client through the static current pointer, while Notify and
// Decrypt use the userContext that Copy passes as this. A newer client replaces current, and a
// destructor clears it only if it is still that client.
class MemoryClient {
public:
    std::map<std::string, Bytes> files;  // path -> contents
    std::vector<Notice> notices;
    std::vector<Output> outputs;
    std::vector<CabinetDecryptRequest> decrypts;
    std::vector<Bytes> decryptData;
    CabinetErrorRecord errors{};
    // Answers; the defaults extract everything and never give a next cabinet.
    std::function<bool(const CabinetNotification&)> copy = [](const CabinetNotification&) {
        return true;
    };
    CabinetHandle closeAnswer = 1;
    // Gives the next cabinet's name (written to text1) or "" to abort.
    std::function<std::string(const CabinetNotification&)> next = [](const CabinetNotification&) {
        return std::string();
    };
    std::function<void(CabinetNotification&)> enumerate;
    bool useDecrypt = false;
    // This is compared with the allocation counter before it is incremented, so 0 fails the very
    // first allocation. A failed allocation is not counted in live.
    int64_t failAllocAt = -1;  // the n-th allocation (from 0) fails
    int fill = -1;             // a byte every allocation is filled with, as old heap contents
    uint32_t writeLimit = UINT32_MAX;           // the most bytes one write takes, as on a full disk
    std::map<int32_t, CabinetHandle> answers;   // answers that replace the usual ones, by notification kind
    // live counts blocks allocated and not yet freed, so it can be checked to see whether every
    // allocation was returned.
    int64_t allocations = 0, live = 0;
    size_t blockReads = 0;

    MemoryClient() { current = this; }
    ~MemoryClient() {
        if (current == this) current = nullptr;
    }

    CabinetIoCallbacks Callbacks() const {
        return {Alloc, Free, Open, Read, Write, Close, Seek};
    }

    // Copy of one cabinet through a fresh reader (or the given one).
    bool Copy(const std::string& name, CabinetReader* reader = nullptr) {
        // A reader is created and destroyed here only when none is given. If creation fails, Copy
        // returns false and the details are left in errors.
        bool own = !reader;
        CabinetIoCallbacks io = Callbacks();
        if (own) reader = CabinetReaderCreate(&io, 1, &errors);
        if (!reader) return false;
        bool ok = CabinetReaderCopy(reader, name.c_str(), "", 0, Notify,
                                    useDecrypt ? Decrypt : nullptr, this);
        if (own) CabinetReaderDestroy(reader);
        return ok;
    }

    std::string Contents(const std::string& name) const {
        for (const Output& o : outputs)
            if (o.name == name) return std::string(o.data.begin(), o.data.end());
        // The placeholder "<missing>" can never equal real contents the tests compare against.
        return "<missing>";
    }
    size_t Count(int32_t kind) const {
        size_t n = 0;
        for (const Notice& notice : notices) n += notice.kind == kind;
        return n;
    }

    // Output files the client still has open.
    size_t OpenOutputs() const {
        size_t n = 0;
        // Input and output handles share handles_, and only entries with an output index count
        // here.
        for (const OpenFile& f : handles_) n += f.output >= 0 && f.open;
        return n;
    }

    static inline MemoryClient* current = nullptr;

private:
    struct OpenFile {
        std::string path;
        size_t position = 0;
        int output = -1;
        bool open = true;
    };
    std::vector<OpenFile> handles_;

    // Zero-size requests still get a distinct block, so Alloc never returns null except on a
    // forced failure.
    static void* Alloc(uint32_t size) {
        if (current->allocations++ == current->failAllocAt) return nullptr;
        ++current->live;
        void* block = malloc(size ? size : 1);
        if (current->fill >= 0) memset(block, current->fill, size);
        return block;
    }
    static void Free(void* p) {
        --current->live;
        free(p);
    }
    static CabinetHandle Open(const char* path, int32_t flags, int32_t mode) {
        EXPECT_EQ(flags, 0x8000);
        EXPECT_EQ(mode, 0x180);
        // Unknown paths return -1. Otherwise the handle is the entry's index plus 101, which
        // Handle reverses.
        if (!current->files.count(path)) return -1;
        current->handles_.push_back({path});
        return static_cast<CabinetHandle>(current->handles_.size() + 100);
    }
    static OpenFile& Handle(CabinetHandle h) {
        size_t index = static_cast<size_t>(h - 101);
        EXPECT_LT(index, current->handles_.size());
        EXPECT_TRUE(current->handles_[index].open);
        return current->handles_[index];
    }
    static int32_t Read(CabinetHandle h, void* buffer, uint32_t count) {
        OpenFile& f = Handle(h);
        const Bytes& data = current->files[f.path];
        // A read at or past the end returns 0, and a read near the end returns only the bytes that
        // remain.
        size_t n = f.position >= data.size() ? 0 : std::min<size_t>(count, data.size() - f.position);
        memcpy(buffer, data.data() + f.position, n);
        f.position += n;
        return static_cast<int32_t>(n);
    }
    static int32_t Write(CabinetHandle h, const void* buffer, uint32_t count) {
        OpenFile& f = Handle(h);
        EXPECT_GE(f.output, 0);
        Bytes& data = current->outputs[f.output].data;
        // The write is cut to writeLimit and that count is returned, so the reader sees a short
        // write.
        count = std::min(count, current->writeLimit);
        data.insert(data.end(), static_cast<const uint8_t*>(buffer),
                    static_cast<const uint8_t*>(buffer) + count);
        return static_cast<int32_t>(count);
    }
    static int32_t Close(CabinetHandle h) {
        Handle(h).open = false;
        return 0;
    }
    static int32_t Seek(CabinetHandle h, int32_t offset, int32_t origin) {
        OpenFile& f = Handle(h);
        // Origin 0 is absolute, and any other origin is relative to the current position. From
        // position 10, offset -4 with origin 1 gives 6, while a negative result returns -1 and
        // leaves the position unchanged.
        int64_t position = origin == 0 ? offset : static_cast<int64_t>(f.position) + offset;
        if (position < 0) return -1;
        f.position = static_cast<size_t>(position);
        return static_cast<int32_t>(position);
    }
    static CabinetHandle Notify(int32_t kind, CabinetNotification* n) {
        MemoryClient& c = *static_cast<MemoryClient*>(n->userContext);
        CabinetHandle answer = Answer(c, kind, n);
        // Answer always runs first, so a forced answer still records the notice and creates or
        // closes outputs as usual.
        auto forced = c.answers.find(kind);
        return forced == c.answers.end() ? answer : forced->second;
    }
    static CabinetHandle Answer(MemoryClient& c, int32_t kind, CabinetNotification* n) {
        c.notices.push_back({kind, n->text1 ? n->text1 : "", n->text3 ? n->text3 : "", n->size,
                             n->attributes, n->folderIndex, n->cabinetIndex, n->setId, n->error});
        switch (kind) {
            case NotifyCopyFile: {
                // When the copy predicate declines, 0 is returned and no output is created.
                if (!c.copy(*n)) return 0;
                c.outputs.emplace_back();
                c.outputs.back().name = n->text1;
                // A new output gets a handle entry with the placeholder path "<output>" and the
                // index of its Output.
                c.handles_.push_back({"<output>", 0, static_cast<int>(c.outputs.size() - 1)});
                return static_cast<CabinetHandle>(c.handles_.size() + 100);
            }
            case NotifyCloseFile: {
                OpenFile& f = Handle(n->handle);
                f.open = false;
                c.outputs[f.output].closed = true;
                c.outputs[f.output].attributes = n->attributes;
                c.outputs[f.output].runFlag = n->size;
                return c.closeAnswer;
            }
            case NotifyNextCabinet: {
                // An empty name returns -1. Otherwise the name is copied into the notification's
                // text1 buffer and 0 is returned.
                std::string name = c.next(*n);
                if (name.empty()) return -1;
                strcpy(n->text1, name.c_str());
                return 0;
            }
            case NotifyEnumerate:
                if (c.enumerate) c.enumerate(*n);
                return 0;
            default: return 0;
        }
    }
    static int32_t Decrypt(CabinetDecryptRequest* request) {
        MemoryClient& c = *static_cast<MemoryClient*>(request->userContext);
        // Every request is recorded. Reserve bytes are copied for block requests and for
        // new-cabinet requests that carry reserve data, and the result is always 0.
        c.decrypts.push_back(*request);
        if (request->kind == DecryptBlock) {
            ++c.blockReads;
            c.decryptData.emplace_back(request->block.reserve,
                                       request->block.reserve + request->block.reserveSize);
        } else if (request->kind == DecryptNewCabinet && request->newCabinet.reserve) {
            c.decryptData.emplace_back(request->newCabinet.reserve,
                                       request->newCabinet.reserve + request->newCabinet.reserveSize);
        }
        return 0;
    }
};

}  // namespace cabtest
