// MSZIP: every data block is "CK" followed by a complete deflate stream whose
// back references may reach into the previous block of the folder. The
// previous block's bytes are still in the caller's output buffer, which is
// therefore read as a 32768-byte ring; the codec keeps no history of its own
// and no state from one block to the next.
#include <bit>
#include <cstddef>
#include <cstring>

#include "codecs/chunk_copy.h"
#include "codecs/codecs.h"
#include "codecs/mszip_internal.h"

namespace {

constexpr uint32_t HistorySize = 32768;
constexpr uint32_t SignatureLength = 2;
constexpr uint32_t InputSlack = 12;  // input buffer = max block + this

constexpr uint32_t MaxLengthCodes = 286;
constexpr uint32_t MaxDistanceCodes = 30;
constexpr uint32_t CodeLengthCodes = 19;
constexpr uint32_t CodeLengthRootBits = 7;
constexpr uint32_t MaxMatch = 258;

// The state block: where the last call stopped (kept for inspection only;
// every call starts a fresh stream) and the table area of the dynamic codes.
struct MszipState {
    uint32_t lastBlock;
    const uint8_t* input;
    uint8_t* outputCursor;
    uint8_t* outputStart;
    uint32_t inputLength;
    uint32_t inputPosition;
    uint32_t outputRemaining;
    uint32_t outputLimit;
    uint64_t bitBuffer;
    uint32_t bitCount;
    MszipEntry tables[MszipDecodeLiteralArea + MszipDecodeDistanceArea];
};

struct MszipHandle {
    uint32_t signature;  // MszipSignature while the handle lives
    CodecFree release;
    uint32_t maxBlockSize;
    MszipState* state;
};

// Lengths of symbols 257..287; 286 and 287 exist only in the fixed code and
// are invalid there.
constexpr uint16_t LengthBase[31] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27, 31,
                                     35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
constexpr uint8_t LengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                     3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, MszipOpInvalid, MszipOpInvalid};
constexpr uint16_t DistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                       193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t CodeLengthOrder[CodeLengthCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr uint32_t Mask[17] = {0,     1,     3,     7,      15,     31,     63,     127,   255,
                               511,   1023,  2047,  4095,   8191,   16383,  32767,  65535};

static_assert(DistanceBase[29] + (1u << DistanceExtra[29]) - 1 == HistorySize,
              "the longest distance reaches exactly one history back");

// The fixed code's tables, built once by the first create that gets its
// memory, then only read. The literal/length code is complete (512 root
// entries, codes of at most 9 bits); the distance code leaves codes 30 and 31
// unused, so they are invalid entries.
constexpr uint32_t FixedLiteralArea = 520;
constexpr uint32_t FixedDistanceArea = 32;
MszipEntry fixedLiteralTable[FixedLiteralArea];
MszipEntry fixedDistanceTable[FixedDistanceArea];
uint32_t fixedLiteralBits;
uint32_t fixedDistanceBits;
bool fixedTablesBuilt;

void BuildFixedTables() {
    uint8_t lengths[288];
    for (uint32_t i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    MszipBuildTable(lengths, 288, 257, LengthBase, LengthExtra, fixedLiteralTable, FixedLiteralArea, 9,
                    &fixedLiteralBits);
    for (uint32_t i = 0; i < 30; ++i) lengths[i] = 5;
    MszipBuildTable(lengths, 30, 0, DistanceBase, DistanceExtra, fixedDistanceTable, FixedDistanceArea, 5,
                    &fixedDistanceBits);
    fixedTablesBuilt = true;
}

uint64_t LoadLe64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = ((v & 0x00000000FFFFFFFFull) << 32) | (v >> 32);
        v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
        v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
    }
    return v;
}

enum BlockStatus { BlockDone, BlockOutputFull, BlockBad };

// The decoder's position in one call. Bits are taken least significant first.
// Beyond the end of the input every byte reads as 0 (counted in `overrun`,
// the input cursor stays at the end); that alone is no error.
//
// After a word refill the bits above `count` are not zero but the true next
// bits of the stream (the low bits of *next), so OR-ing those bytes in again
// later changes nothing.
struct Inflater {
    const uint8_t* next;
    const uint8_t* end;
    uint64_t buffer;
    uint32_t count;
    uint32_t overrun;
    uint8_t* outStart;
    uint8_t* out;
    uint8_t* outEnd;
};

// Needs end - next >= 8. Leaves 56 to 63 bits.
inline void RefillWord(const uint8_t*& next, uint64_t& buffer, uint32_t& count) {
    buffer |= LoadLe64(next) << count;
    next += (63 - count) >> 3;
    count |= 56;
}

// Any position. Leaves 56 to 63 bits, like RefillWord.
inline void RefillBytes(const uint8_t*& next, const uint8_t* end, uint64_t& buffer, uint32_t& count,
                        uint32_t& overrun) {
    while (count < 56) {
        uint64_t byte = 0;
        if (next < end)
            byte = *next++;
        else
            ++overrun;
        buffer |= byte << count;
        count += 8;
    }
}

uint32_t ReadBits(Inflater& z, uint32_t n) {
    if (z.count < n) RefillBytes(z.next, z.end, z.buffer, z.count, z.overrun);
    uint32_t v = uint32_t(z.buffer) & Mask[n];
    z.buffer >>= n;
    z.count -= n;
    return v;
}

// Inlined into the decoding loops: a call per match costs more than many a
// copy.
#if defined(__GNUC__)
#define KV_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define KV_ALWAYS_INLINE inline
#endif

// Copies a match whose source lies in this block (distance <= bytes written),
// exactly `length` bytes: nothing past the match may be touched, since the
// bytes there are the previous block's history.
KV_ALWAYS_INLINE void CopyWithinBlock(uint8_t* out, uint32_t length, uint32_t distance) {
    if (distance < 8) {
        if (length < 8) {
            const uint8_t* src = out - distance;
            for (uint32_t i = 0; i < length; ++i) out[i] = src[i];
            return;
        }
        // A short repeating pattern: write its first word byte by byte, then
        // copy words from a whole number of periods back (at least 8 bytes,
        // and never before the pattern's first byte).
        static constexpr uint8_t WordPeriod[8] = {0, 8, 8, 9, 8, 10, 12, 14};
        if (distance == 1) {
            uint64_t word = out[-1] * 0x0101010101010101ull;
            std::memcpy(out, &word, 8);
        } else {
            const uint8_t* from = out - distance;
            for (uint32_t i = 0; i < 8; ++i) out[i] = from[i];
        }
        out += 8;
        length -= 8;
        distance = WordPeriod[distance];
    }
    const uint8_t* src = out - distance;
    if (length >= 8) {
        uint8_t* last = out + length - 8;
        while (out < last) {
            std::memcpy(out, src, 8);
            out += 8;
            src += 8;
        }
        // The final word overlaps bytes already written; with distance >= 8
        // its source is complete, so they are rewritten with equal values.
        std::memcpy(last, last - distance, 8);
    } else if (length >= 4) {
        std::memcpy(out, src, 4);
        std::memcpy(out + length - 4, src + length - 4, 4);
    } else if (length == 3) {
        std::memcpy(out, src, 2);
        out[2] = src[2];
    } else {
        // Fewer when the match was cut at the capacity.
        for (uint32_t i = 0; i < length; ++i) out[i] = src[i];
    }
}

// Copies `length` bytes of a match at `out`, `distance` back through the ring
// (the caller has checked the output room). With `RoomAfter`, at least 32
// bytes of the output lie past the match: a source in this block at least 16
// bytes back (or the match's own length back) is then copied by whole chunks.
template <bool RoomAfter>
KV_ALWAYS_INLINE void CopyMatch(uint8_t* outStart, uint8_t* out, uint32_t length, uint32_t distance) {
    uint32_t written = uint32_t(out - outStart);
    if (distance <= written) {
        if (RoomAfter && (distance >= 16 || distance >= length))
            CopyMatchChunks(out, out - distance, length);
        else
            CopyWithinBlock(out, length, distance);
        return;
    }
    // The source starts in the previous block's bytes, which lie ahead of the
    // cursor in the same buffer, so a forward move reads each byte before it
    // is overwritten.
    const uint8_t* src = outStart + (written + HistorySize - distance);
    uint32_t beforeWrap = distance - written;
    if (length <= beforeWrap) {
        std::memmove(out, src, length);
        return;
    }
    std::memmove(out, src, beforeWrap);
    src = outStart;
    for (uint32_t i = beforeWrap; i < length; ++i) out[i] = *src++;
}

// The bit buffer and count of DecodeCodes stay plain locals (these macros
// rather than helpers taking references), so that they live in registers.
#define KV_DROP(n)        \
    do {                  \
        uint32_t n_ = (n); \
        buffer >>= n_;    \
        count -= n_;      \
    } while (0)
// Follows links from a root entry to the entry of the code, dropping the link
// bits on the way (not the final entry's). Stops at an invalid entry.
#define KV_FOLLOW_LINKS(e, table)                                                                        \
    while (MszipEntryOp(e) > MszipOpLiteral && MszipEntryOp(e) != MszipOpInvalid) {                     \
        KV_DROP(MszipEntryBits(e));                                                                      \
        e = (table)[MszipEntryValue(e) + (uint32_t(buffer) & Mask[MszipEntryOp(e) - MszipOpLiteral])]; \
    }
// The length and distance of a match whose literal/length entry `e` has been
// resolved and dropped: at most 5 + 15 + 13 bits. Leaves on an invalid
// distance code.
#define KV_DECODE_MATCH(e)                                                     \
    length = MszipEntryValue(e) + (uint32_t(buffer) & Mask[MszipEntryOp(e)]); \
    KV_DROP(MszipEntryOp(e));                                                  \
    e = dist[uint32_t(buffer) & distMask];                                     \
    KV_FOLLOW_LINKS(e, dist);                                                  \
    if (MszipEntryOp(e) == MszipOpInvalid) goto done;                          \
    KV_DROP(MszipEntryBits(e));                                                \
    distance = MszipEntryValue(e) + (uint32_t(buffer) & Mask[MszipEntryOp(e)]); \
    KV_DROP(MszipEntryOp(e));

// Decodes literal/length and distance codes until the end-of-block code, a
// full output or an invalid code.
BlockStatus DecodeCodes(Inflater& z, const MszipEntry* lit, uint32_t litBits, const MszipEntry* dist,
                        uint32_t distBits) {
    const uint8_t* next = z.next;
    const uint8_t* const end = z.end;
    uint64_t buffer = z.buffer;
    uint32_t count = z.count;
    uint32_t overrun = z.overrun;
    uint8_t* const outStart = z.outStart;
    uint8_t* out = z.out;
    uint8_t* const outEnd = z.outEnd;
    const uint32_t litMask = Mask[litBits];
    const uint32_t distMask = Mask[distBits];
    BlockStatus status = BlockBad;
    MszipEntry e;
    uint32_t length, distance;

    // Fast loop. One pass takes at most two word refills (each moves the
    // cursor by at most 7 bytes and reads 8) and writes at most two literals
    // and one longest match, or three literals; no further bounds checks are
    // needed inside. After a refill there are at least 56 bits: two root
    // literals (<= 15 bits each) leave enough to look up a third root entry,
    // and a whole length/distance pair takes at most 15 + 5 + 15 + 13 = 48.
    // The output keeps 32 bytes of room past the match for copies by chunks.
    constexpr std::ptrdiff_t FastInput = 15;
    constexpr std::ptrdiff_t FastOutput = 2 + MaxMatch + 32;
    while (end - next >= FastInput && outEnd - out >= FastOutput) {
        RefillWord(next, buffer, count);
        e = lit[uint32_t(buffer) & litMask];
        if (MszipEntryOp(e) == MszipOpLiteral) {
            KV_DROP(MszipEntryBits(e));
            *out++ = uint8_t(MszipEntryValue(e));
            e = lit[uint32_t(buffer) & litMask];
            if (MszipEntryOp(e) == MszipOpLiteral) {
                KV_DROP(MszipEntryBits(e));
                *out++ = uint8_t(MszipEntryValue(e));
                e = lit[uint32_t(buffer) & litMask];
                if (MszipEntryOp(e) == MszipOpLiteral) {
                    KV_DROP(MszipEntryBits(e));
                    *out++ = uint8_t(MszipEntryValue(e));
                    continue;
                }
            }
            RefillWord(next, buffer, count);
        }
        KV_FOLLOW_LINKS(e, lit);
        if (MszipEntryOp(e) == MszipOpInvalid) goto done;
        KV_DROP(MszipEntryBits(e));
        if (MszipEntryOp(e) == MszipOpLiteral) {
            *out++ = uint8_t(MszipEntryValue(e));
            continue;
        }
        if (MszipEntryOp(e) == MszipOpEndOfBlock) {
            status = BlockDone;
            goto done;
        }
        KV_DECODE_MATCH(e);
        CopyMatch<true>(outStart, out, length, distance);
        out += length;
    }

    // Careful loop for the last bytes of input or output room: byte refills
    // that read zeros past the end, and a stop the moment the output is full,
    // even inside a match.
    for (;;) {
        if (out == outEnd) {
            status = BlockOutputFull;
            break;
        }
        RefillBytes(next, end, buffer, count, overrun);
        e = lit[uint32_t(buffer) & litMask];
        KV_FOLLOW_LINKS(e, lit);
        if (MszipEntryOp(e) == MszipOpInvalid) break;
        KV_DROP(MszipEntryBits(e));
        if (MszipEntryOp(e) == MszipOpLiteral) {
            *out++ = uint8_t(MszipEntryValue(e));
            continue;
        }
        if (MszipEntryOp(e) == MszipOpEndOfBlock) {
            status = BlockDone;
            break;
        }
        KV_DECODE_MATCH(e);
        uint32_t room = uint32_t(outEnd - out);
        if (length > room) length = room;
        CopyMatch<false>(outStart, out, length, distance);
        out += length;
    }

done:
    z.next = next;
    z.buffer = buffer;
    z.count = count;
    z.overrun = overrun;
    z.out = out;
    return status;
}

#undef KV_DECODE_MATCH
#undef KV_FOLLOW_LINKS
#undef KV_DROP
#undef KV_ALWAYS_INLINE

// A stored block: LEN and NLEN at the next byte boundary, then LEN raw bytes.
bool CopyStoredBlock(Inflater& z) {
    // Give back the whole bytes still in the bit buffer; the ones read past
    // the end of the input were zeros that never moved the cursor.
    z.buffer = 0;
    uint32_t bytes = z.count >> 3;
    z.count = 0;
    uint32_t virtualBytes = bytes < z.overrun ? bytes : z.overrun;
    z.overrun -= virtualBytes;
    z.next -= bytes - virtualBytes;

    uint8_t header[4] = {0, 0, 0, 0};
    for (uint8_t& b : header)
        if (z.next < z.end) b = *z.next++;
    uint32_t len = header[0] | (header[1] << 8);
    uint32_t nlen = header[2] | (header[3] << 8);
    if (len != (~nlen & 0xFFFF)) return false;
    if (len > uint32_t(z.end - z.next)) return false;
    uint32_t room = uint32_t(z.outEnd - z.out);
    uint32_t n = len < room ? len : room;
    std::memcpy(z.out, z.next, n);
    z.out += n;
    z.next += len;
    return true;
}

// Reads the code lengths of a dynamic block and builds its two tables in the
// state's area. On success *litBits and *distBits are the root sizes.
bool ReadDynamicTables(Inflater& z, MszipEntry* area, uint32_t* litBits, uint32_t* distBits) {
    uint32_t literalCount = ReadBits(z, 5) + 257;
    uint32_t distanceCount = ReadBits(z, 5) + 1;
    uint32_t codeLengthCount = ReadBits(z, 4) + 4;
    if (literalCount > MaxLengthCodes || distanceCount > MaxDistanceCodes) return false;

    uint8_t codeLengths[CodeLengthCodes] = {};
    for (uint32_t i = 0; i < codeLengthCount; ++i) codeLengths[CodeLengthOrder[i]] = uint8_t(ReadBits(z, 3));
    uint32_t rootBits = 0;
    if (MszipBuildTable(codeLengths, CodeLengthCodes, CodeLengthCodes, nullptr, nullptr, area, MszipLengthArea,
                        CodeLengthRootBits, &rootBits) != MszipTableOk)
        return false;
    // A code-length code with no codes cannot give a single length.
    if (rootBits == 0) return false;

    // One sequence: a repeat may run from the literal/length lengths on into
    // the distance lengths.
    uint8_t lengths[MaxLengthCodes + MaxDistanceCodes];
    uint32_t total = literalCount + distanceCount;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < total;) {
        if (z.count < 16) RefillBytes(z.next, z.end, z.buffer, z.count, z.overrun);
        MszipEntry e = area[uint32_t(z.buffer) & Mask[rootBits]];
        // The one-bit case: a single code-length code leaves its twin unused.
        if (MszipEntryOp(e) == MszipOpInvalid) return false;
        z.buffer >>= MszipEntryBits(e);
        z.count -= MszipEntryBits(e);
        uint32_t symbol = MszipEntryValue(e);
        uint32_t repeat;
        uint32_t value;
        if (symbol < 16) {
            lengths[i++] = uint8_t(symbol);
            previous = symbol;
            continue;
        } else if (symbol == 16) {
            repeat = 3 + ReadBits(z, 2);
            value = previous;
        } else if (symbol == 17) {
            repeat = 3 + ReadBits(z, 3);
            value = previous = 0;
        } else {
            repeat = 11 + ReadBits(z, 7);
            value = previous = 0;
        }
        if (repeat > total - i) return false;
        while (repeat--) lengths[i++] = uint8_t(value);
    }

    // Overwrites the code-length table, which is no longer needed. Each code
    // must also fit the area that caps it (see MszipTableEntries).
    if (MszipBuildTable(lengths, literalCount, 257, LengthBase, LengthExtra, area, MszipDecodeLiteralArea,
                        MszipDecodeLiteralRoot, litBits) != MszipTableOk ||
        MszipTableEntries(lengths, literalCount, MszipLimitLiteralRoot) > MszipLengthArea)
        return false;
    // Without literal/length codes not even the end of the block can be coded.
    if (*litBits == 0) return false;
    MszipEntry* distArea = area + MszipDecodeLiteralArea;
    if (MszipBuildTable(lengths + literalCount, distanceCount, 0, DistanceBase, DistanceExtra, distArea,
                        MszipDecodeDistanceArea, MszipDecodeDistanceRoot, distBits) != MszipTableOk ||
        MszipTableEntries(lengths + literalCount, distanceCount, MszipLimitDistanceRoot) > MszipDistanceArea)
        return false;
    // A block of literals only may carry no distance code; make any length
    // code in it find an invalid entry instead of stale table contents.
    if (*distBits == 0) distArea[0] = MszipMakeEntry(MszipOpInvalid, 0, 0);
    return true;
}

MszipHandle* AsMszip(CodecHandle handle) {
    auto* h = reinterpret_cast<MszipHandle*>(handle);
    return h && h->signature == MszipSignature ? h : nullptr;
}

}  // namespace

MszipTableResult MszipBuildTable(const uint8_t* lengths, uint32_t count, uint32_t simpleCount,
                                 const uint16_t* base, const uint8_t* extra, MszipEntry* area,
                                 uint32_t capacity, uint32_t requestedRoot, uint32_t* rootBits) {
    constexpr uint32_t MaxBits = 16;
    constexpr uint32_t MaxSymbols = 288;
    uint32_t lengthCount[MaxBits + 1] = {};
    for (uint32_t s = 0; s < count; ++s) ++lengthCount[lengths[s]];
    if (lengthCount[0] == count) {
        *rootBits = 0;
        return MszipTableOk;
    }
    uint32_t shortest = 1;
    while (lengthCount[shortest] == 0) ++shortest;
    uint32_t longest = MaxBits;
    while (lengthCount[longest] == 0) --longest;
    uint32_t root = requestedRoot;
    if (root < shortest) root = shortest;
    if (root > longest) root = longest;
    *rootBits = root;

    // Count the unused codes of the longest length; they get invalid entries,
    // so the table always covers every bit pattern.
    int32_t unused = 1 << shortest;
    for (uint32_t k = shortest; k < longest; ++k, unused <<= 1)
        if ((unused -= int32_t(lengthCount[k])) < 0) return MszipTableOverSubscribed;
    if ((unused -= int32_t(lengthCount[longest])) < 0) return MszipTableOverSubscribed;

    // Symbols in code order: by length, then by symbol.
    uint16_t ordered[MaxSymbols];
    uint32_t offset[MaxBits + 2] = {};
    for (uint32_t k = 1; k <= MaxBits; ++k) offset[k + 1] = offset[k] + lengthCount[k];
    uint32_t symbolCount = offset[MaxBits + 1];
    for (uint32_t s = 0; s < count; ++s)
        if (lengths[s] != 0) ordered[offset[lengths[s]]++] = uint16_t(s);
    lengthCount[longest] += uint32_t(unused);

    // Tables are levels of `root` bits each: level h resolves bits
    // [resolved, resolved + its index size) of a code. `code` is the current
    // code bit-reversed (its first bit in bit 0), so a table's index is a
    // plain shift of it.
    MszipEntry* levelTable[MaxBits + 1];
    uint32_t levelSize[MaxBits + 1];
    uint32_t levelPattern[MaxBits + 1];
    int32_t level = -1;
    int32_t resolved = -int32_t(root);
    uint32_t used = 0;
    uint32_t code = 0;
    uint32_t placed = 0;
    for (uint32_t k = shortest; k <= longest; ++k) {
        for (uint32_t left = lengthCount[k]; left > 0; --left) {
            while (int32_t(k) > resolved + int32_t(root)) {
                ++level;
                resolved += int32_t(root);
                uint32_t limit = longest - uint32_t(resolved);
                if (limit > root) limit = root;
                // Size the table: start with the bits this code needs and widen
                // it while the codes of the following lengths would still not
                // fill it.
                uint32_t bits = k - uint32_t(resolved);
                uint32_t surplus = 1u << bits;
                if (surplus > left) {
                    surplus -= left;
                    uint32_t nextLength = k;
                    while (bits < limit) {
                        if (++bits == limit) break;
                        surplus <<= 1;
                        if (surplus <= lengthCount[++nextLength]) break;
                        surplus -= lengthCount[nextLength];
                    }
                }
                uint32_t size = 1u << bits;
                if (size > capacity - used) return MszipTableAreaExhausted;
                levelTable[level] = area + used;
                levelSize[level] = size;
                levelPattern[level] = code;
                if (level > 0) {
                    uint32_t parentIndex = code >> (uint32_t(resolved) - root);
                    // Holds for every complete code; a guard, not a case.
                    if (parentIndex >= levelSize[level - 1]) return MszipTableOverSubscribed;
                    levelTable[level - 1][parentIndex] = MszipMakeEntry(MszipOpLiteral + bits, root, used);
                }
                used += size;
            }

            uint32_t bits = k - uint32_t(resolved);
            MszipEntry entry;
            if (placed >= symbolCount) {
                entry = MszipMakeEntry(MszipOpInvalid, bits, 0);
            } else {
                uint32_t s = ordered[placed++];
                if (s < simpleCount)
                    entry = MszipMakeEntry(s < 256 ? MszipOpLiteral : MszipOpEndOfBlock, bits, s);
                else
                    entry = MszipMakeEntry(extra[s - simpleCount], bits, base[s - simpleCount]);
            }
            MszipEntry* table = levelTable[level];
            for (uint32_t i = code >> resolved; i < levelSize[level]; i += 1u << bits) table[i] = entry;

            // Next code of this length, counting in bit-reversed order.
            uint32_t bit = 1u << (k - 1);
            while (code & bit) {
                code ^= bit;
                bit >>= 1;
            }
            code ^= bit;
            // Leave the tables whose prefix the new code no longer shares.
            while (level > 0 && (code & ((1u << resolved) - 1)) != levelPattern[level]) {
                --level;
                resolved -= int32_t(root);
            }
        }
    }
    return unused != 0 && longest != 1 ? MszipTableIncomplete : MszipTableOk;
}

uint32_t MszipTableEntries(const uint8_t* lengths, uint32_t count, uint32_t requestedRoot) {
    constexpr uint32_t MaxBits = 16;
    uint32_t lengthCount[MaxBits + 1] = {};
    for (uint32_t s = 0; s < count; ++s) ++lengthCount[lengths[s]];
    if (lengthCount[0] == count) return 0;
    uint32_t shortest = 1;
    while (lengthCount[shortest] == 0) ++shortest;
    uint32_t longest = MaxBits;
    while (lengthCount[longest] == 0) --longest;
    uint32_t root = requestedRoot < shortest ? shortest : requestedRoot > longest ? longest : requestedRoot;
    uint64_t entries = uint64_t(1) << root;
    if (longest <= root) return uint32_t(entries);

    // The builder fills the unused codes of the longest length too.
    int64_t unused = int64_t(1) << shortest;
    for (uint32_t k = shortest; k < longest; ++k) unused = (unused - lengthCount[k]) * 2;
    unused -= lengthCount[longest];
    if (unused > 0) lengthCount[longest] += uint32_t(unused);

    // The first canonical code of each length.
    uint64_t first[MaxBits + 1] = {};
    uint64_t code = 0;
    for (uint32_t k = 2; k <= longest; ++k) first[k] = code = (code + lengthCount[k - 1]) << 1;

    // The tables below the root resolve `root` more bits each: a code longer
    // than w bits (w a multiple of the root) needs a table for its first w
    // bits, one per such prefix. The builder sizes it by the prefix's codes:
    // 2^(shortest - w) entries when its shortest code is longer than
    // w + root, else 2^(longest - w), at most 2^root. The prefixes of one
    // length's codes form a range; the next length's range starts at or
    // after its end, so only a range's ends are shared between lengths.
    for (uint32_t w = root; w < longest; w += root) {
        auto size = [&](uint32_t shortestHere, uint32_t longestHere) {
            if (shortestHere - w > root) return uint64_t(1) << (shortestHere - w);
            return uint64_t(1) << (longestHere - w < root ? longestHere - w : root);
        };
        bool open = false;  // a prefix whose longest code may still come
        uint64_t openPrefix = 0;
        uint32_t openShortest = 0, openLongest = 0;
        for (uint32_t k = w + 1; k <= longest; ++k) {
            if (lengthCount[k] == 0) continue;
            uint64_t low = first[k] >> (k - w);
            uint64_t high = (first[k] + lengthCount[k] - 1) >> (k - w);
            if (open && low == openPrefix) {
                openLongest = k;
                if (high == low) continue;
                ++low;
            }
            if (open) entries += size(openShortest, openLongest);
            entries += (high - low) * size(k, k);
            open = true;
            openPrefix = high;
            openShortest = openLongest = k;
        }
        if (open) entries += size(openShortest, openLongest);
        if (entries > UINT32_MAX) break;
    }
    return entries > UINT32_MAX ? UINT32_MAX : uint32_t(entries);
}

CodecResult MszipCreate(uint32_t* maxBlockSize, CodecAlloc alloc, CodecFree release, uint32_t* inputBufferSize,
                        CodecHandle* slot) {
    if (*maxBlockSize == 0 || *maxBlockSize > CodecMaxBlock) *maxBlockSize = CodecMaxBlock;
    *inputBufferSize = *maxBlockSize + InputSlack;
    if (!slot) return CodecOk;
    *slot = nullptr;
    auto* handle = static_cast<MszipHandle*>(alloc(sizeof(MszipHandle)));
    if (!handle) return CodecOutOfMemory;
    auto* state = static_cast<MszipState*>(alloc(sizeof(MszipState)));
    if (!state) {
        release(handle);
        return CodecOutOfMemory;
    }
    std::memset(state, 0, sizeof *state);
    state->outputLimit = *maxBlockSize;
    handle->signature = MszipSignature;
    handle->release = release;
    handle->maxBlockSize = *maxBlockSize;
    handle->state = state;
    if (!fixedTablesBuilt) BuildFixedTables();
    *slot = reinterpret_cast<CodecHandle>(handle);
    return CodecOk;
}

CodecResult MszipDecompress(CodecHandle handle, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                            uint32_t* outputLength) {
    MszipHandle* h = AsMszip(handle);
    if (!h) return CodecBadHandle;
    if (inputLength > h->maxBlockSize + InputSlack) return CodecBlockTooLarge;
    if (inputLength < SignatureLength || input[0] != 'C' || input[1] != 'K') {
        *outputLength = 0;
        return CodecDataError;
    }

    MszipState* state = h->state;
    uint32_t capacity = *outputLength < h->maxBlockSize ? *outputLength : h->maxBlockSize;
    Inflater z{};
    z.next = input + SignatureLength;
    z.end = input + inputLength;
    z.outStart = output;
    z.out = output;
    z.outEnd = output + capacity;

    CodecResult result = CodecOk;
    uint32_t lastBlock = 0;
    while (lastBlock == 0 && z.out < z.outEnd) {
        lastBlock = ReadBits(z, 1);
        uint32_t type = ReadBits(z, 2);
        BlockStatus status = BlockBad;
        if (type == 0) {
            status = CopyStoredBlock(z) ? BlockDone : BlockBad;
        } else if (type == 1) {
            status = DecodeCodes(z, fixedLiteralTable, fixedLiteralBits, fixedDistanceTable, fixedDistanceBits);
        } else if (type == 2) {
            uint32_t litBits, distBits;
            if (ReadDynamicTables(z, state->tables, &litBits, &distBits))
                status = DecodeCodes(z, state->tables, litBits, state->tables + MszipDecodeLiteralArea, distBits);
        }
        if (status == BlockBad) {
            result = CodecDataError;
            break;
        }
        if (status == BlockOutputFull) break;
    }

    state->lastBlock = lastBlock;
    state->input = input + SignatureLength;
    state->inputLength = inputLength - SignatureLength;
    state->inputPosition = uint32_t(z.next - state->input);
    state->outputStart = output;
    state->outputCursor = z.out;
    state->outputRemaining = uint32_t(z.outEnd - z.out);
    state->bitBuffer = z.buffer;
    state->bitCount = z.count;
    *outputLength = uint32_t(z.out - output);
    return result;
}

CodecResult MszipReset(CodecHandle handle) { return AsMszip(handle) ? CodecOk : CodecBadHandle; }

CodecResult MszipDestroy(CodecHandle handle) {
    MszipHandle* h = AsMszip(handle);
    if (!h) return CodecBadHandle;
    h->signature = 0;
    CodecFree release = h->release;
    release(h->state);
    release(h);
    return CodecOk;
}
