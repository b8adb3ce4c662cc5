// LZX: an LZ77 method with a window of 2^15..2^21 bytes, Huffman-coded
// literals and matches, three repeated offsets and an optional E8 (x86 call)
// translation undone on the caller's copy of each frame that holds a 0xE8 byte.
//
// One call decodes one frame (one cabinet data block, at most 32768 bytes).
// The window, the trees, the repeated offsets, the current block and the E8
// state carry over from frame to frame; the bit stream does not: every frame
// starts on its own first 16-bit word.
//
// The window lives in a buffer of twice its size, so that a frame is one run
// of bytes there and the bytes just ahead of the write position are beyond
// any offset's reach: literals and match copies write whole words and chunks
// without checking where the window ends. The main tree's table pairs
// literals, so most lookups give two of them while enough output remains.
//
// Two bit readers share one model of the input. Headers and trees are read by
// a 32-bit reader that never loads a word at or past the input limit (it sets
// the overrun flag instead). The verbatim and aligned loops use a 64-bit
// reader that loads freely (zero bytes past the end) and compare their
// position with the limit once per symbol; the two convert into each other
// exactly, so the limit checks fire where the 32-bit reader's pointer would
// have reached the limit.
#include <algorithm>
#include <cstddef>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "codecs/codecs.h"
#include "codecs/little_endian.h"
#include "codecs/lzx_format.h"

namespace {

using namespace lzx;

constexpr uint32_t MainLengthRoom = 672;
constexpr uint32_t InputSlack = 6144;
// The window is decoded into a buffer of twice its size: the bytes just ahead
// of the write position are then older than any offset can reach, so match
// copies may write whole chunks past their end, and a frame always lies in
// one piece. Behind the buffer: room for the chunks a copy reads and writes
// beyond its last byte.
constexpr uint32_t WindowTail = 64;

#ifdef __OPTIMIZE_SIZE__
constexpr bool OptimizedForSize = true;  // the stub's build: smaller forms of the same steps
#else
constexpr bool OptimizedForSize = false;
#endif

// Root sizes of the decoding tables. Codes longer than the root are resolved
// by a walk through tree nodes, one bit a step.
constexpr uint32_t MainRootBits = 12;
constexpr uint32_t LengthRootBits = 10;
constexpr uint32_t PretreeRootBits = 8;
constexpr uint32_t AlignedRootBits = 7;
constexpr uint32_t MaxCodeLength = 16;

enum HeaderState : uint32_t { HeaderNext = 1, InsideBlock = 2 };

// A decoding-table entry: a value of 0 or more is (symbol << 5 | code length);
// a negative value −(m + 1) leads to tree node m, whose two halves are
// entries of the same kind (left for a 0 bit, right for a 1 bit).
using TableEntry = int16_t;

// The main tree's root table holds wider entries, so that one lookup may
// give two literals, or a whole match's length. A value of 0 or more is a
// leaf:
//   bits 0-4    bits the entry consumes in the decoding loop's fast path
//   bit 5       two literals: bits 8-15 the first, 16-23 the second, and
//               bits 24-28 the bits of the first alone
//   bit 6       a match: bits 8-15 its length − 2, bits 16-21 its position
//               slot, bits 24-28 the slot's extra bits
//   bit 7       (with bit 6) the length tree's symbol is still to be added
//               to the length: its code did not fit the root with the main
//               code's
//   bits 8-15   otherwise the literal, and bits 24-28 its bits again
// A negative value −(m + 1) leads to tree node m, as in TableEntry.
using MainEntry = int32_t;
constexpr uint32_t PairFlag = 1u << 5;
constexpr uint32_t MatchFlag = 1u << 6;
constexpr uint32_t LengthFlag = 1u << 7;

struct LzxState {
    uint8_t* window;  // the buffer of 2 × windowSize bytes
    uint32_t windowSize;
    uint32_t windowMask;
    uint32_t bufferMask;  // 2 × windowSize − 1
    uint32_t r0, r1, r2;
    MainEntry mainTable[1u << MainRootBits];
    TableEntry lengthTable[1u << LengthRootBits];
    TableEntry pretreeTable[1u << PretreeRootBits];
    TableEntry mainNodes[2 * MainLengthRoom];
    TableEntry lengthNodes[2 * LengthSymbols];
    TableEntry pretreeNodes[2 * PretreeSymbols];
    uint8_t mainLengths[MainLengthRoom];
    uint8_t lengthLengths[LengthSymbols];
    uint8_t mainPrevious[MainLengthRoom];
    uint8_t lengthPrevious[LengthSymbols];
    uint8_t pretreeLengths[PretreeSymbols];
    uint8_t alignedTable[1u << AlignedRootBits];
    uint8_t alignedLengths[AlignedSymbols];
    // The current frame's compressed bytes; reads past inputLength yield 0.
    const uint8_t* input;
    int64_t inputLength;
    // The same bytes with the two of every 16-bit word exchanged, counting
    // words from swappedParity, so that one big-endian load gives four words
    // in stream order; complete words up to swappedEnd (−1: none yet), then
    // zeros where the copy holds the whole input.
    uint8_t* swapped;
    int64_t swappedEnd;
    int32_t swappedParity;
    int64_t inputLimit;  // inputLength + 4
    // The 32-bit reader: next bit at the top; bitCount valid bits below the
    // top 16; inputPos is the next word to load.
    uint32_t bitBuffer;
    int32_t bitCount;
    int64_t inputPos;
    uint32_t slotCount;
    uint32_t mainSymbols;
    bool firstHeader;
    bool overrun;
    uint32_t windowPos;  // in the buffer
    uint32_t e8Size;
    uint32_t e8Pos;
    uint32_t frameCount;
    uint32_t blockSize;
    uint32_t blockRemaining;
    uint32_t blockType;
    uint32_t headerState;
};

struct LzxHandleRecord {
    uint32_t signature;
    CodecAlloc alloc;
    CodecFree release;
    uint32_t maxBlockSize;
    const void* fileCallbacks;
    LzxState* state;
};

LzxHandleRecord* OwnHandle(CodecHandle handle) {
    if (handle == nullptr) return nullptr;
    uint32_t signature;
    std::memcpy(&signature, handle, sizeof signature);
    return signature == LzxSignature ? reinterpret_cast<LzxHandleRecord*>(handle) : nullptr;
}

template <typename Input>
inline uint32_t InputByte(const Input& s, int64_t at) {
    return at >= 0 && at < s.inputLength ? s.input[at] : 0;
}

template <typename Input>
inline uint32_t InputWord(const Input& s, int64_t at) {
    return InputByte(s, at) | InputByte(s, at + 1) << 8;
}

// ---- The 32-bit reader (headers and trees) ----

// Its fields, copied out of the state where a loop would otherwise reload
// them after every store through a byte pointer (the tree lengths').
struct HeaderBits {
    const uint8_t* input;
    int64_t inputLength;
    int64_t inputLimit;
    uint32_t bitBuffer;
    int32_t bitCount;
    int64_t inputPos;
    bool overrun;
};

template <typename Bits>
inline uint32_t LoadWordChecked(Bits& s) {
    if (s.inputPos >= s.inputLimit) {
        s.overrun = true;
        return 0;
    }
    uint32_t w = InputWord(s, s.inputPos);
    s.inputPos += 2;
    return w;
}

// Loads the words that bring bitCount above 0 again.
template <typename Bits>
inline void RefillBits(Bits& s) {
    for (int i = 0; i < 2 && s.bitCount <= 0; i++) {
        s.bitBuffer |= LoadWordChecked(s) << -s.bitCount;
        s.bitCount += 16;
    }
}

template <typename Bits>
inline void DropBits(Bits& s, uint32_t n) {
    s.bitBuffer = n >= 32 ? 0 : s.bitBuffer << n;
    s.bitCount -= int32_t(n);
    if (s.bitCount <= 0) RefillBits(s);
}

template <typename Bits>
inline uint32_t TakeBits(Bits& s, uint32_t n) {
    uint32_t v = n == 0 ? 0 : s.bitBuffer >> (32 - n);
    DropBits(s, n);
    return v;
}

void PrimeBits(LzxState& s) {
    if (s.inputLimit - s.inputPos < 4) return;
    s.bitBuffer = InputWord(s, s.inputPos) << 16 | InputWord(s, s.inputPos + 2);
    s.inputPos += 4;
    s.bitCount = 16;
}

// ---- Decoding tables ----

inline TableEntry Leaf(uint32_t symbol, uint32_t length) { return TableEntry(symbol << 5 | length); }

// Fills a range of a table with one entry, four entries a store (the main
// table's wider ones only where not built for size).
template <typename Entry>
inline void FillRange(Entry* fill, uint32_t size, Entry entry) {
    if constexpr (sizeof(Entry) == 2) {
        if (size >= 4) {
            const uint64_t four = 0x0001000100010001ull * uint16_t(entry);
            for (uint32_t i = 0; i < size; i += 4) std::memcpy(fill + i, &four, 8);
            return;
        }
    } else if constexpr (!OptimizedForSize) {
        if (size >= 4) {
            const Entry four[4] = {entry, entry, entry, entry};
            for (uint32_t i = 0; i < size; i += 4) std::memcpy(fill + i, four, sizeof four);
            return;
        }
    }
    for (uint32_t i = 0; i < size; i++) fill[i] = entry;
}

// Walks a code longer than the root into the tree nodes below its root
// entry, making the nodes it lacks.
template <typename Entry>
void PlaceLongCode(Entry* table, TableEntry* nodes, uint32_t& freeNode, uint32_t rootBits, uint32_t sym, uint32_t len,
                   uint32_t code) {
    Entry* root = &table[code >> (len - rootBits)];
    if (*root == 0) {
        nodes[2 * freeNode] = nodes[2 * freeNode + 1] = 0;
        *root = Entry(-int32_t(++freeNode));
    }
    uint32_t bit = len - rootBits - 1;
    TableEntry* slot = &nodes[2 * (-int32_t(*root) - 1) + ((code >> bit) & 1)];
    while (bit-- > 0) {
        if (*slot == 0) {
            nodes[2 * freeNode] = nodes[2 * freeNode + 1] = 0;
            *slot = TableEntry(-int32_t(++freeNode));
        }
        slot = &nodes[2 * (-*slot - 1) + ((code >> bit) & 1)];
    }
    *slot = Leaf(sym, len);
}

// Builds the table for a canonical code (most significant bit first, codes of
// one length assigned in symbol order). The lengths must form a complete code,
// or all be zero: then every lookup yields symbol 0 and consumes no bits.
// Root entries are made by `leaf` (a zero entry is free); the nodes of longer
// codes are TableEntry values.
template <typename Entry>
bool BuildTable(const uint8_t* lengths, uint32_t n, uint32_t rootBits, Entry* table, TableEntry* nodes,
                Entry (*leaf)(uint32_t, uint32_t)) {
    uint32_t count[MaxCodeLength + 1] = {};
    for (uint32_t i = 0; i < n; i++) count[lengths[i]]++;
    uint32_t space = 0;
    for (uint32_t len = 1; len <= MaxCodeLength; len++) space += count[len] << (MaxCodeLength - len);
    const uint32_t tableSize = 1u << rootBits;
    if (space == 0) {
        std::memset(table, 0, tableSize * sizeof *table);
        return true;
    }
    if (space != 1u << MaxCodeLength) return false;
    uint32_t next[MaxCodeLength + 2];
    next[1] = 0;
    for (uint32_t len = 1; len <= MaxCodeLength; len++) next[len + 1] = (next[len] + count[len]) << 1;
    // next[len] is now the first code of that length, as a len-bit number.
    // Short codes cover the table up to the first prefix of a long code;
    // only the rest needs clearing before the long codes are walked in.
    const uint32_t firstLong = next[rootBits + 1] >> 1;
    std::memset(table + firstLong, 0, (tableSize - firstLong) * sizeof *table);
    uint32_t freeNode = 0;
    if constexpr (OptimizedForSize) {
        for (uint32_t sym = 0; sym < n; sym++) {
            const uint32_t len = lengths[sym];
            if (len == 0) continue;
            const uint32_t code = next[len]++;
            if (len <= rootBits)
                FillRange(table + (code << (rootBits - len)), 1u << (rootBits - len), leaf(sym, len));
            else
                PlaceLongCode(table, nodes, freeNode, rootBits, sym, len, code);
        }
        return true;
    }
    // The symbols in code order, by length and then by symbol (a counting
    // sort, zero lengths first): the codes of one length fill ranges of one
    // size one after the other from the table's start, without a branch per
    // symbol.
    uint32_t place[MaxCodeLength + 1];
    place[0] = 0;
    for (uint32_t len = 0; len < MaxCodeLength; len++) place[len + 1] = place[len] + count[len];
    uint16_t order[MainLengthRoom];
    for (uint32_t sym = 0; sym < n; sym++) order[place[lengths[sym]]++] = uint16_t(sym);
    const uint16_t* nextSymbol = order + count[0];
    Entry* fill = table;
    for (uint32_t len = 1; len <= rootBits; len++) {
        const uint32_t size = 1u << (rootBits - len);
        for (uint32_t k = count[len]; k > 0; k--, fill += size) FillRange(fill, size, leaf(*nextSymbol++, len));
    }
    for (uint32_t len = rootBits + 1; len <= MaxCodeLength; len++)
        for (uint32_t k = count[len]; k > 0; k--)
            PlaceLongCode(table, nodes, freeNode, rootBits, *nextSymbol++, len, next[len]++);
    return true;
}

// The aligned-offset table is built in 16-bit arithmetic: the code space must
// add up to 0 modulo 65536, and every symbol's range must stay inside the
// table.
bool BuildAlignedTable(const uint8_t* lengths, uint8_t* table) {
    uint16_t count[9] = {}, start[10] = {};
    for (uint32_t i = 0; i < AlignedSymbols; i++) count[lengths[i]]++;
    start[1] = 0;
    for (uint32_t len = 1; len <= 8; len++) start[len + 1] = uint16_t(start[len] + (count[len] << (16 - len)));
    if (start[9] != 0) return false;
    for (uint32_t len = 1; len <= AlignedRootBits; len++) start[len] = uint16_t(start[len] >> (16 - AlignedRootBits));
    std::memset(table, 0, 1u << AlignedRootBits);
    for (uint32_t sym = 0; sym < AlignedSymbols; sym++) {
        uint32_t len = lengths[sym];
        if (len == 0) continue;
        uint32_t k = start[len], next = k + (1u << (AlignedRootBits - len));
        if (next > (1u << AlignedRootBits)) return false;
        std::memset(table + k, int(sym), next - k);
        start[len] = uint16_t(next);
    }
    return true;
}

inline MainEntry MainLeaf(uint32_t symbol, uint32_t length) {
    if (symbol < 256) return MainEntry(length << 24 | symbol << 8 | length);
    const uint32_t header = symbol & 7, slot = (symbol - 256) >> 3;
    return MainEntry(uint32_t(Slots.extraBits[slot]) << 24 | slot << 16 | header << 8 |
                     (header == 7 ? LengthFlag : 0) | MatchFlag | length);
}

// A match entry of header 7 with the length tree's entry folded in, where
// both codes fit the root together; else `first` as it is.
inline MainEntry FoldLength(MainEntry first, uint32_t length, TableEntry lengthEntry) {
    const uint32_t both = length + (uint32_t(lengthEntry) & 31);
    if (lengthEntry < 0 || both > MainRootBits) return first;
    return MainEntry((uint32_t(first) & ~(LengthFlag | 31)) + (uint32_t(lengthEntry) >> 5 << 8) + both);
}

// A literal entry paired with the literal of `second`, where both codes fit
// the root together; else `first` as it is.
inline MainEntry PairLiterals(MainEntry first, uint32_t length, MainEntry second) {
    const uint32_t both = length + ((uint32_t(second) >> 24) & 31);
    if (second < 0 || (second & MatchFlag) || both > MainRootBits) return first;
    return MainEntry(length << 24 | (uint32_t(second) >> 8 & 0xFF) << 16 | (uint32_t(first) >> 8 & 0xFF) << 8 |
                     PairFlag | both);
}

// The shortest code length of lengths[0..n) other than zero, or zero where
// all are zero.
inline uint32_t ShortestLength(const uint8_t* lengths, uint32_t n) {
    uint8_t shortest = 0xFF;  // one less than the length, zero wrapping round
    for (uint32_t i = 0; i < n; i++) shortest = std::min<uint8_t>(shortest, uint8_t(lengths[i] - 1));
    return shortest == 0xFF ? 0 : shortest + 1u;
}

// Builds the main tree's table (after the length tree's), then, for every
// root entry: pairs a literal with the literal its code's following bits
// give, where both codes fit the root together; and gives a match of header
// 7 its whole length where the length tree's code fits the root behind the
// main code. Entries are changed in place: an entry read as the second may be
// paired already, its first symbol kept.
bool BuildMainTable(LzxState& s) {
    if (!BuildTable<MainEntry>(s.mainLengths, s.mainSymbols, MainRootBits, s.mainTable, s.mainNodes, MainLeaf))
        return false;
    constexpr uint32_t rootMask = (1u << MainRootBits) - 1;
    constexpr uint32_t lengthShift = MainRootBits - LengthRootBits;
    if constexpr (OptimizedForSize) {
        for (uint32_t i = 0; i <= rootMask; i++) {
            const MainEntry first = s.mainTable[i];
            const uint32_t length = uint32_t(first) & 31;
            if (first < 0 || length >= MainRootBits) continue;
            const uint32_t next = (i << length) & rootMask;
            if (!(first & MatchFlag))
                s.mainTable[i] = PairLiterals(first, length, s.mainTable[next]);
            else if (first & LengthFlag)
                s.mainTable[i] = FoldLength(first, length, s.lengthTable[next >> lengthShift]);
        }
        return true;
    }
    // A range pairs or folds nothing where even the shortest literal or
    // length code does not fit behind its own (with no codes at all, zero).
    const uint32_t shortestLiteral = ShortestLength(s.mainLengths, 256);
    const uint32_t shortestLength = ShortestLength(s.lengthLengths, LengthSymbols);
    // A leaf of a code shorter than the root fills an aligned range of the
    // table; the bits after its code are the range's offset, so the whole
    // range is worked at once, its first entry read once.
    for (uint32_t i = 0; i <= rootMask;) {
        const MainEntry first = s.mainTable[i];
        const uint32_t length = uint32_t(first) & 31;
        if (first < 0 || length >= MainRootBits) {
            i++;
            continue;
        }
        const uint32_t size = 1u << (MainRootBits - length);
        MainEntry* range = s.mainTable + i;
        i += size;
        if (!(first & MatchFlag)) {
            if (length + shortestLiteral > MainRootBits) continue;
            for (uint32_t j = 0; j < size; j++) range[j] = PairLiterals(first, length, s.mainTable[j << length]);
        } else if ((first & LengthFlag) && length + shortestLength <= MainRootBits) {
            for (uint32_t j = 0; j < size; j++)
                range[j] = FoldLength(first, length, s.lengthTable[(j << length) >> lengthShift]);
        }
    }
    return true;
}

template <typename Bits>
inline uint32_t DecodePretreeSymbol(Bits& b, const LzxState& s) {
    TableEntry e = s.pretreeTable[b.bitBuffer >> (32 - PretreeRootBits)];
    for (uint32_t bit = 31 - PretreeRootBits; e < 0; bit--) e = s.pretreeNodes[2 * (-e - 1) + ((b.bitBuffer >> bit) & 1)];
    DropBits(b, uint32_t(e) & 31);
    return uint32_t(e) >> 5;
}

inline uint8_t LengthDelta(uint32_t previous, uint32_t x) { return uint8_t((previous + 17 * 2 - x) % 17); }

// Reads lengths[first..end) as differences from previous[] through a pretree
// of its own. Runs are cut at the end of the range.
template <typename Bits>
bool ReadLengthsWith(Bits& b, LzxState& s, uint8_t* lengths, const uint8_t* previous, uint32_t first, uint32_t end) {
    for (uint32_t i = 0; i < PretreeSymbols; i++) s.pretreeLengths[i] = uint8_t(TakeBits(b, 4));
    if (b.overrun) return false;
    if (!BuildTable<TableEntry>(s.pretreeLengths, PretreeSymbols, PretreeRootBits, s.pretreeTable, s.pretreeNodes, Leaf))
        return false;
    for (uint32_t i = first; i < end;) {
        uint32_t x = DecodePretreeSymbol(b, s);
        if (b.overrun) return false;
        uint32_t run;
        uint8_t value = 0;
        if (x <= 16) {
            lengths[i] = LengthDelta(previous[i], x);
            i++;
            continue;
        }
        if (x == 17) {
            run = 4 + TakeBits(b, 4);
        } else if (x == 18) {
            run = 20 + TakeBits(b, 5);
        } else {
            run = 4 + TakeBits(b, 1);
            value = LengthDelta(previous[i], DecodePretreeSymbol(b, s));
        }
        for (; run > 0 && i < end; run--) lengths[i++] = value;
    }
    return !b.overrun;
}

bool ReadLengths(LzxState& s, uint8_t* lengths, const uint8_t* previous, uint32_t first, uint32_t end) {
    if constexpr (OptimizedForSize) {
        return ReadLengthsWith(s, s, lengths, previous, first, end);
    } else {
        HeaderBits b{s.input, s.inputLength, s.inputLimit, s.bitBuffer, s.bitCount, s.inputPos, s.overrun};
        const bool ok = ReadLengthsWith(b, s, lengths, previous, first, end);
        s.bitBuffer = b.bitBuffer;
        s.bitCount = b.bitCount;
        s.inputPos = b.inputPos;
        s.overrun = b.overrun;
        return ok;
    }
}

bool ReadTrees(LzxState& s) {
    std::memcpy(s.mainPrevious, s.mainLengths, s.mainSymbols);
    std::memcpy(s.lengthPrevious, s.lengthLengths, LengthSymbols);
    return ReadLengths(s, s.mainLengths, s.mainPrevious, 0, 256) &&
           ReadLengths(s, s.mainLengths, s.mainPrevious, 256, s.mainSymbols) &&
           ReadLengths(s, s.lengthLengths, s.lengthPrevious, 0, LengthSymbols) &&
           BuildTable<TableEntry>(s.lengthLengths, LengthSymbols, LengthRootBits, s.lengthTable, s.lengthNodes, Leaf) &&
           BuildMainTable(s);
}

bool ReadAlignedTree(LzxState& s) {
    for (uint32_t i = 0; i < AlignedSymbols; i++) s.alignedLengths[i] = uint8_t(TakeBits(s, 3));
    return !s.overrun && BuildAlignedTable(s.alignedLengths, s.alignedTable);
}

inline uint32_t ReadLe32(const LzxState& s, int64_t at) {
    return InputWord(s, at) | InputWord(s, at + 2) << 16;
}

// After the 24-bit size: the rest of the current 16-bit word is padding (a
// whole word when the header ended on a word boundary), then R0..R2.
bool ReadUncompressedHeader(LzxState& s) {
    // The reader holds the unread rest of the current word and, below it, the
    // whole word loaded last: the raw bytes start at that word.
    int64_t raw = s.inputPos - 2;
    if (s.inputLength - raw < 12) return false;
    s.r0 = ReadLe32(s, raw);
    s.r1 = ReadLe32(s, raw + 4);
    s.r2 = ReadLe32(s, raw + 8);
    s.inputPos = raw + 12;
    return true;
}

bool ReadBlockHeader(LzxState& s) {
    if (s.firstHeader) {
        s.firstHeader = false;
        if (TakeBits(s, 1)) {
            uint32_t high = TakeBits(s, 16);
            s.e8Size = high << 16 | TakeBits(s, 16);
        } else {
            s.e8Size = 0;
        }
    }
    if (s.blockType == BlockUncompressed) {
        if ((s.blockSize & 1) && s.inputPos < s.inputLimit) s.inputPos++;
        s.blockType = BlockNone;
        PrimeBits(s);
    }
    uint32_t type = TakeBits(s, 3);
    uint32_t high = TakeBits(s, 8), middle = TakeBits(s, 8);
    s.blockSize = high << 16 | middle << 8 | TakeBits(s, 8);
    s.blockRemaining = s.blockSize;
    s.blockType = type;
    switch (type) {
    case BlockAligned:
        return ReadAlignedTree(s) && ReadTrees(s);
    case BlockVerbatim:
        return ReadTrees(s);
    case BlockUncompressed:
        return ReadUncompressedHeader(s);
    default:
        return false;
    }
}

// ---- The 64-bit reader of the decoding loops ----

struct FastBits {
    uint64_t buffer;  // next bit at the top; bits below `count` are 0 or correct
    int32_t count;    // at most 63
    const uint8_t* next;  // the next byte to load, in the swapped copy
};

// Input bytes the decoding loops may load swapped, at most.
constexpr uint32_t SwappedCapacity = CodecMaxBlock + InputSlack;
// Zeros after a swapped copy that holds the whole input: the stream's bytes
// past the input, so that loads there need no other path.
constexpr uint32_t SwappedPad = 64;

// Fills the swapped copy of the frame's input for words that start at the
// parity of `pos`.
void PrepareSwapped(LzxState& s, int64_t pos) {
    const int32_t parity = int32_t(pos & 1);
    if (s.swappedParity == parity) return;
    const int64_t n = std::min<int64_t>(s.inputLength, SwappedCapacity);
    int64_t i = parity;
#ifdef __SSE2__
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.input + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s.swapped + i), _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8)));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, s.input + i, 8);
        x = ((x >> 8) & 0x00FF00FF00FF00FFull) | ((x & 0x00FF00FF00FF00FFull) << 8);
        std::memcpy(s.swapped + i, &x, 8);
    }
    for (; i + 2 <= n; i += 2) {
        s.swapped[i] = s.input[i + 1];
        s.swapped[i + 1] = s.input[i];
    }
    if (n == s.inputLength) {
        // The last word may have one byte; zeros follow.
        std::memset(s.swapped + i, 0, SwappedPad);
        if (i < n) s.swapped[i + 1] = s.input[i];
        i += SwappedPad;
    }
    s.swappedEnd = i;
    s.swappedParity = parity;
}

// Makes at least 56 bits valid, a byte at a time: the swapped copy holds the
// stream's bytes in order, so any byte may start a load. Away from the end
// of that copy no branch depends on how many bits are held.
// The decoding loop passes the end of the loads (the swapped copy's end − 7)
// from a local: read through `s`, it would be loaded again after every byte
// stored. `Untested`: the caller knows the load lies within the copy.
template <bool Untested>
inline void Refill(FastBits& b, const LzxState& s, const uint8_t* loadEnd) {
    if (Untested || __builtin_expect(b.next < loadEnd, 1)) {
        uint64_t bytes;
        std::memcpy(&bytes, b.next, 8);
        b.buffer |= __builtin_bswap64(bytes) >> b.count;
        b.next += (63 - b.count) >> 3;
        b.count |= 56;
        return;
    }
    int64_t pos = b.next - s.swapped;
    while (b.count < 56) {
        // The stream's byte at pos: the high byte of its word comes first.
        const int64_t at = (pos - s.swappedParity) & 1 ? pos - 1 : pos + 1;
        const uint64_t byte = at < s.inputLength ? s.input[at] : 0;
        b.buffer |= byte << (56 - b.count);
        pos++;
        b.count += 8;
    }
    b.next = s.swapped + pos;
}

inline uint32_t Peek(const FastBits& b, uint32_t n) { return uint32_t(b.buffer >> (64 - n)); }

inline void Drop(FastBits& b, uint32_t n) {
    b.buffer <<= n;
    b.count -= int32_t(n);
}

inline uint32_t Take(FastBits& b, uint32_t n) {
    uint32_t v = n == 0 ? 0 : Peek(b, n);
    Drop(b, n);
    return v;
}

// The main table's entry for the next bits, a code longer than the root
// resolved to a single leaf.
__attribute__((always_inline)) inline MainEntry LookUpMain(const FastBits& b, const LzxState& s) {
    MainEntry e = s.mainTable[Peek(b, MainRootBits)];
    if (__builtin_expect(e < 0, 0)) {
        TableEntry t = TableEntry(e);
        for (uint32_t bit = 63 - MainRootBits; t < 0; bit--) t = s.mainNodes[2 * (-t - 1) + ((b.buffer >> bit) & 1)];
        e = MainLeaf(uint32_t(t) >> 5, uint32_t(t) & 31);
    }
    return e;
}

// Refills, then looks up the main table. Made in four places of the
// decoding loop: out of line where the build is for size (the stub).
template <bool Untested>
#ifdef __OPTIMIZE_SIZE__
__attribute__((noinline))
#else
__attribute__((always_inline)) inline
#endif
MainEntry RefillAndLookUp(FastBits& b, const LzxState& s, const uint8_t* loadEnd) {
    Refill<Untested>(b, s, loadEnd);
    return LookUpMain(b, s);
}

// Puts the one or two literals of entry `e` at p; may write one byte more.
__attribute__((always_inline)) inline void PutLiterals(uint8_t* window, uint32_t& p, MainEntry e) {
    const uint16_t two = uint16_t(uint32_t(e) >> 8);
    std::memcpy(window + p, &two, 2);
    p += 1 + ((uint32_t(e) >> 5) & 1);
}

// One 16-byte chunk from `from` to `to`.
__attribute__((always_inline)) inline void Copy16(uint8_t* to, const uint8_t* from) {
    uint8_t chunk[16];
    std::memcpy(chunk, from, 16);
    std::memcpy(to, chunk, 16);
}

// Copies a match of `length` bytes from `distance` (1 to windowSize − 1)
// back to buffer position p. The copy may write up to 62 bytes past the
// match (history no offset reaches any more) and read as far past its
// source; the buffer's tail covers both at the buffer's end.
__attribute__((always_inline)) inline void CopyMatch(uint8_t* buffer, uint32_t bufferMask, uint32_t p,
                                                     uint32_t distance, uint32_t length) {
    uint8_t* const dst = buffer + p;
    if (__builtin_expect(distance > p, 0)) {
        // The source lies behind the buffer's start: at its end.
        const uint8_t* src = dst - distance + bufferMask + 1;
        if (distance - p < length) {
            // It runs past the end and on from the start.
            for (uint32_t i = 0; i < length; i++) dst[i] = buffer[(p - distance + i) & bufferMask];
            return;
        }
        for (uint32_t i = 0; i < length; i += 32) {
            Copy16(dst + i, src + i);
            Copy16(dst + i + 16, src + i + 16);
        }
        return;
    }
    const uint8_t* const src = dst - distance;
    if (__builtin_expect(distance >= 16, 1)) {
        // Every chunk reads bytes at least 16 behind the ones it writes:
        // final already. Four first: few matches need more.
        for (uint32_t i = 0; i < 64; i += 16) Copy16(dst + i, src + i);
        for (uint32_t i = 64; i < length; i += 32) {
            Copy16(dst + i, src + i);
            Copy16(dst + i + 16, src + i + 16);
        }
    } else if (distance >= length) {
        Copy16(dst, src);  // read whole before it is written
    } else if (distance == 1) {
        uint8_t run[16];
        std::memset(run, *src, 16);
        for (uint32_t i = 0; i < length; i += 16) std::memcpy(dst + i, run, 16);
    } else if (distance >= 8) {
        for (uint32_t i = 0; i < length; i += 8) std::memcpy(dst + i, src + i, 8);
    } else {
        // A period of 8 or more bytes that is a multiple of the distance:
        // its first bytes one by one, then 8 bytes a step.
        const uint32_t period = distance * ((8 + distance - 1) / distance);
        const uint32_t head = period < length ? period : length;
        for (uint32_t i = 0; i < head; i++) dst[i] = src[i];
        for (uint32_t i = head; i < length; i += 8) std::memcpy(dst + i, dst + i - period, 8);
    }
}

// Decodes window positions [p0, p0 + k) of a verbatim or aligned block.
// Out of line, one function for each kind: no slower, and smaller in a
// build for size. `Untested`: the swapped copy holds the whole input and
// its zeros (up to 63 bytes past the input), and the 32-bit reader stands
// at most a word past its limit; then no load needs a test: the stream
// position is short of failAt (at most 8 × inputLength + 48) where a step
// starts, a step takes at most 3 × 16 + 49 bits before its last load, and a
// load starts less than 8 bytes past the stream position: it ends at most
// 34 bytes past the input.
template <bool Aligned, bool Untested>
__attribute__((noinline)) bool DecodeCompressed(LzxState& s, uint32_t p0, uint32_t k) {
    uint8_t* const window = s.window;
    const uint32_t mask = s.windowMask, bufferMask = s.bufferMask;
    uint32_t repeated[3] = {s.r0, s.r1, s.r2};
    uint32_t p = p0;
    const uint32_t end = p0 + k;

    // The 32-bit reader's state becomes the fast reader's.
    const int64_t pos0 = s.inputPos;
    const int32_t count0 = s.bitCount;
    PrepareSwapped(s, pos0);
    const uint8_t* const swapped = s.swapped;
    const uint8_t* const loadEnd = swapped + s.swappedEnd - 7;
    FastBits b{uint64_t(s.bitBuffer) << 32, 16 + count0, swapped + pos0};
    // The 32-bit reader would have its pointer at or past the limit once the
    // stream position (pos * 8 − count) reaches failAt: at once where it
    // has no word left to load.
    const int64_t origin = pos0 * 8 - b.count;
    int64_t failAt = origin;
    if (s.inputLimit > pos0) {
        int64_t loads = (s.inputLimit - pos0 + 1) / 2;
        failAt += 16 * (loads - 1) + count0;
    }
    // The fast path tests the load position alone, not the stream position:
    // fewer than 64 bits are held, so while b.next < fastEnd the next three
    // main lookups (at most 48 bits) stay short of failAt.
    const uint8_t* const fastEnd = swapped + std::max<int64_t>(0, (failAt - 48 + 7) >> 3);

    bool ok = true;
    // Every step starts with the main table's entry for the next bits
    // looked up, after a refill: after a match, before its copy.
    MainEntry e = RefillAndLookUp<Untested>(b, s, loadEnd);
    for (;;) {
        // Away from the limit and from the end, one check covers the next
        // three main lookups (at most 6 literals): they go without a refill.
        // The end of the range is tested only off this path.
        if (__builtin_expect(b.next < fastEnd && p + 6 <= end, 1)) {
            Drop(b, uint32_t(e) & 31);
            if (!(e & MatchFlag)) {
                PutLiterals(window, p, e);
                e = LookUpMain(b, s);
                Drop(b, uint32_t(e) & 31);
                if (!(e & MatchFlag)) {
                    PutLiterals(window, p, e);
                    e = LookUpMain(b, s);
                    Drop(b, uint32_t(e) & 31);
                    if (!(e & MatchFlag)) {
                        PutLiterals(window, p, e);
                        e = RefillAndLookUp<Untested>(b, s, loadEnd);
                        continue;
                    }
                }
                // The rest of a match needs up to 49 bits.
                Refill<Untested>(b, s, loadEnd);
            }
        } else {
            // One symbol at a time.
            if (p >= end) break;
            if ((b.next - swapped) * 8 - b.count >= failAt) {
                ok = false;
                break;
            }
            Drop(b, e & PairFlag ? (uint32_t(e) >> 24) & 31 : uint32_t(e) & 31);
            if (!(e & MatchFlag)) {
                window[p++] = uint8_t(uint32_t(e) >> 8);
                e = RefillAndLookUp<Untested>(b, s, loadEnd);
                continue;
            }
        }
        // Most matches have their length whole in the entry; those of
        // header 7 whose length code did not fit the root look it up.
        uint32_t matchLength = ((uint32_t(e) >> 8) & 0xFF) + MinMatch;
        if (__builtin_expect(e & LengthFlag, 0)) {
            TableEntry lengthEntry = s.lengthTable[Peek(b, LengthRootBits)];
            for (uint32_t bit = 63 - LengthRootBits; __builtin_expect(lengthEntry < 0, 0); bit--)
                lengthEntry = s.lengthNodes[2 * (-lengthEntry - 1) + ((b.buffer >> bit) & 1)];
            Drop(b, uint32_t(lengthEntry) & 31);
            matchLength += uint32_t(lengthEntry) >> 5;
        }
        const uint32_t slot = (uint32_t(e) >> 16) & 63;
        uint32_t offset;
        if (slot < 3) {
            // R0 stays; R1 or R2 trades places with R0.
            offset = repeated[slot];
            repeated[slot] = repeated[0];
            repeated[0] = offset;
        } else {
            // Slot 3 (no extra bits, base − 2 = 1) is offset 1.
            const uint32_t extra = (uint32_t(e) >> 24) & 31;
            offset = Slots.offsetBase[slot];
            if (Aligned && extra >= 3) {
                // No refill: a match starts with at least 40 bits held,
                // and its length, these bits and the aligned code take at
                // most 16 + 14 + 7.
                offset += Take(b, extra - 3) << 3;
                const uint32_t e = s.alignedTable[Peek(b, AlignedRootBits)];
                Drop(b, s.alignedLengths[e]);
                offset += e;
            } else {
                offset += Take(b, extra);
            }
            repeated[2] = repeated[1];
            repeated[1] = repeated[0];
            repeated[0] = offset;
        }
        if (matchLength > end - p) {
            ok = false;
            break;
        }
        // An offset is taken modulo the window; 0 copies every byte onto
        // itself.
        const uint32_t distance = offset & mask;
        e = RefillAndLookUp<Untested>(b, s, loadEnd);
        if (distance != 0) CopyMatch(window, bufferMask, p, distance, matchLength);
        p += matchLength;
    }

    // Back to the 32-bit reader: it holds 17 to 32 bits, loaded in whole
    // words from the same stream.
    Refill<Untested>(b, s, loadEnd);
    int64_t consumed = ((b.next - swapped) * 8 - b.count) - origin;
    int64_t loads = consumed + 1 - count0 <= 0 ? 0 : (consumed + 1 - count0 + 15) / 16;
    s.bitCount = int32_t(count0 - consumed + 16 * loads);
    s.inputPos = pos0 + 2 * loads;
    uint32_t held = uint32_t(16 + s.bitCount);
    s.bitBuffer = uint32_t(b.buffer >> 32) & (held >= 32 ? ~0u : ~(~0u >> held));
    s.r0 = repeated[0];
    s.r1 = repeated[1];
    s.r2 = repeated[2];
    s.windowPos = p & bufferMask;
    return ok;
}

// The loop without load tests where it may go without them; a build for
// size makes only the one with tests.
template <bool Aligned>
inline bool DecodeBlock(LzxState& s, uint32_t p0, uint32_t k) {
#ifndef __OPTIMIZE_SIZE__
    if (s.inputLength <= SwappedCapacity && s.inputPos <= s.inputLimit + 2)
        return DecodeCompressed<Aligned, true>(s, p0, k);
#endif
    return DecodeCompressed<Aligned, false>(s, p0, k);
}

bool DecodeUncompressed(LzxState& s, uint32_t p0, uint32_t k) {
    int64_t available = s.inputLimit - s.inputPos;
    if (available < 0) available = 0;
    uint32_t n = available < int64_t(k) ? uint32_t(available) : k;
    uint8_t* dst = s.window + p0;
    // Bytes up to the input's length are copied; those past it, up to the
    // limit, read as zeros.
    const int64_t present = std::clamp<int64_t>(s.inputLength - s.inputPos, 0, n);
    if (present > 0) std::memcpy(dst, s.input + s.inputPos, size_t(present));
    std::memset(dst + present, 0, size_t(n - present));
    s.inputPos += n;
    if (n < k) return false;
    s.windowPos = (p0 + k) & s.bufferMask;
    return true;
}

// The relative call target for operand v of the 0xE8 byte at `at`.
inline uint32_t UntranslatedOperand(uint32_t v, uint32_t at, uint32_t translationSize) {
    const uint32_t outside = uint32_t(0u - v) <= at ? v + translationSize : v;
    return v < translationSize ? v - at : outside;
}

inline void UndoE8At(const uint8_t* frame, uint8_t* out, uint32_t i, uint32_t position, uint32_t translationSize) {
    StoreLe32(out + i + 1, UntranslatedOperand(LoadLe32(frame + i + 1), position + i, translationSize));
}

// Copies a frame of n bytes to the caller's buffer `out`, undoing its E8
// translation there: an absolute call target written by the compressor
// becomes relative again. No 0xE8 at or past scanEnd (10 bytes before the
// frame's end) is looked at, so an operand never reaches past the frame.
// The scan starts at `i`, the frame's first 0xE8 byte.
void CopyUndoingE8(const uint8_t* frame, uint8_t* out, uint32_t n, uint32_t scanEnd, uint32_t position,
                   uint32_t translationSize, uint32_t i) {
#ifdef __SSE2__
    if constexpr (!OptimizedForSize) {
        std::memcpy(out, frame, i);
        // 64 bytes a step, copied while their 0xE8 bytes are found as a
        // mask and taken in turn (an operand's bytes are never an opcode).
        // Reads up to 63 bytes past the frame.
        const __m128i e8 = _mm_set1_epi8(char(0xE8));
        uint32_t next = i;
        for (uint32_t base = i; base < n; base += 64) {
            uint64_t hits = 0;
            for (uint32_t k = 0; k < 64; k += 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + base + k));
                if (base + 64 <= n) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + base + k), x);
                hits |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, e8)))) << k;
            }
            if (base + 64 > n) std::memcpy(out + base, frame + base, n - base);
            if (next > base) {
                // The last call's operand reaches into these bytes: again.
                UndoE8At(frame, out, next - 5, position, translationSize);
                hits &= ~0ull << (next - base);
            }
            if (scanEnd < base + 64) hits &= scanEnd > base ? (1ull << (scanEnd - base)) - 1 : 0;
            while (hits != 0) {
                const uint32_t r = uint32_t(__builtin_ctzll(hits));
                UndoE8At(frame, out, base + r, position, translationSize);
                next = base + r + 5;
                hits = r + 5 >= 64 ? 0 : hits & (~0ull << (r + 5));
            }
        }
        return;
    }
#endif
    std::memcpy(out, frame, n);
    while (i < scanEnd) {
        const void* hit = std::memchr(frame + i, 0xE8, scanEnd - i);
        if (hit == nullptr) break;
        i = uint32_t(static_cast<const uint8_t*>(hit) - frame);
        UndoE8At(frame, out, i, position, translationSize);
        i += 5;
    }
}

void ResetState(LzxState& s) {
    std::memset(s.mainLengths, 0, sizeof s.mainLengths);
    std::memset(s.mainPrevious, 0, sizeof s.mainPrevious);
    std::memset(s.lengthLengths, 0, sizeof s.lengthLengths);
    std::memset(s.lengthPrevious, 0, sizeof s.lengthPrevious);
    s.r0 = s.r1 = s.r2 = 1;
    s.windowPos = 0;
    s.headerState = HeaderNext;
    s.blockType = BlockNone;
    s.blockSize = 0;
    s.blockRemaining = 0;
    s.firstHeader = true;
    s.e8Size = 0;
    s.e8Pos = 0;
    s.overrun = false;
    s.frameCount = 0;
}

bool DecodeFrame(LzxState& s, uint32_t n) {
    if ((s.windowPos & s.windowMask) + uint64_t(n) > s.windowSize) return false;
    s.inputPos = 0;
    if (s.blockType != BlockUncompressed) PrimeBits(s);
    while (n > 0) {
        if (s.headerState == HeaderNext) {
            if (!ReadBlockHeader(s)) return false;
            s.headerState = InsideBlock;
        }
        uint32_t k = s.blockRemaining < n ? s.blockRemaining : n;
        if (k > 0) {
            bool ok = s.blockType == BlockVerbatim  ? DecodeBlock<false>(s, s.windowPos, k)
                      : s.blockType == BlockAligned ? DecodeBlock<true>(s, s.windowPos, k)
                                                    : DecodeUncompressed(s, s.windowPos, k);
            if (!ok) return false;
            s.blockRemaining -= k;
            n -= k;
        }
        if (s.blockRemaining == 0) s.headerState = HeaderNext;
    }
    return true;
}

}  // namespace

CodecResult LzxCreate(uint32_t* maxBlockSize, uint32_t windowSize, const void* fileCallbacks, CodecAlloc alloc,
                      CodecFree release, uint32_t* inputBufferSize, CodecHandle* slot) {
    *inputBufferSize = *maxBlockSize + InputSlack;
    if (slot == nullptr) return CodecOk;
    *slot = nullptr;
    if (windowSize == 0 || (windowSize & (windowSize - 1)) != 0) return CodecOutOfMemory;
    // Only 2^15..2^21 have position slots that fit the state block.
    if (windowSize < (1u << MinWindowBits) || windowSize > (1u << MaxWindowBits)) return CodecDataError;

    auto* handle = static_cast<LzxHandleRecord*>(alloc(sizeof(LzxHandleRecord)));
    if (handle == nullptr) return CodecOutOfMemory;
    auto* state = static_cast<LzxState*>(alloc(sizeof(LzxState)));
    // The swapped copy of the input shares the window's block.
    uint8_t* window = state ? static_cast<uint8_t*>(alloc(2 * windowSize + WindowTail + SwappedCapacity + SwappedPad)) : nullptr;
    if (window == nullptr) {
        if (state) release(state);
        release(handle);
        return CodecOutOfMemory;
    }
    std::memset(state, 0, sizeof *state);
    // Cleared once so that a match reaching before the folder's first byte
    // reads zeros rather than stale memory.
    std::memset(window, 0, 2 * windowSize + WindowTail);
    state->window = window;
    state->swapped = window + 2 * windowSize + WindowTail;
    state->windowSize = windowSize;
    state->windowMask = windowSize - 1;
    state->bufferMask = 2 * windowSize - 1;
    uint32_t slots = 4;
    while (Slots.positionBase[slots] < windowSize) slots++;
    state->slotCount = slots;
    state->mainSymbols = 256 + 8 * slots;
    ResetState(*state);

    handle->signature = LzxSignature;
    handle->alloc = alloc;
    handle->release = release;
    handle->maxBlockSize = *maxBlockSize;
    handle->fileCallbacks = fileCallbacks;
    handle->state = state;
    *slot = reinterpret_cast<CodecHandle>(handle);
    return CodecOk;
}

CodecResult LzxDecompressInPlace(CodecHandle handle, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                                 uint32_t* outputLength, const uint8_t** data) {
    *data = output;
    LzxHandleRecord* h = OwnHandle(handle);
    if (h == nullptr) return CodecBadHandle;
    const uint32_t n = *outputLength;
    *outputLength = 0;
    if (n > h->maxBlockSize) return CodecBlockTooLarge;
    LzxState& s = *h->state;
    s.input = input;
    s.inputLength = input ? inputLength : 0;
    s.inputLimit = s.inputLength + 4;
    s.swappedParity = -1;
    s.swappedEnd = -1;
    const uint32_t frameStart = s.windowPos;
    const bool ok = DecodeFrame(s, n);
    s.input = nullptr;
    const uint32_t frameIndex = s.frameCount++;
    if (!ok) return CodecDataError;
    if (n == 0) return CodecOk;
    *outputLength = n;
    if (s.e8Size == 0 || frameIndex >= E8FrameLimit) {
        // The frame stands in the window as it is: no copy is needed.
        *data = s.window + frameStart;
        return CodecOk;
    }
    // A frame with no 0xE8 byte to look at stands in the window as it is too.
    const uint8_t* const frame = s.window + frameStart;
    const uint32_t scanEnd = n > 10 ? n - 10 : 0;
    const void* hit = scanEnd > 0 ? std::memchr(frame, 0xE8, scanEnd) : nullptr;
    const uint32_t first = hit ? uint32_t(static_cast<const uint8_t*>(hit) - frame) : scanEnd;
    const uint32_t e8Pos = s.e8Pos;
    s.e8Pos += n;
    if (first == scanEnd) {
        *data = frame;
        return CodecOk;
    }
    CopyUndoingE8(frame, output, n, scanEnd, e8Pos, s.e8Size, first);
    return CodecOk;
}

CodecResult LzxDecompress(CodecHandle handle, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                          uint32_t* outputLength) {
    const uint8_t* data = output;
    CodecResult result = LzxDecompressInPlace(handle, input, inputLength, output, outputLength, &data);
    if (data != output) std::memcpy(output, data, *outputLength);
    return result;
}

CodecResult LzxReset(CodecHandle handle) {
    LzxHandleRecord* h = OwnHandle(handle);
    if (h == nullptr) return CodecBadHandle;
    ResetState(*h->state);
    return CodecOk;
}

CodecResult LzxDestroy(CodecHandle handle) {
    LzxHandleRecord* h = OwnHandle(handle);
    if (h == nullptr) return CodecBadHandle;
    h->signature = 0;
    CodecFree release = h->release;
    release(h->state->window);
    release(h->state);
    release(h);
    return CodecOk;
}
