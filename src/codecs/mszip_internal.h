// Internal to the MSZIP codec and its tests: the decoding-table entry and the
// table builder. Not part of the codec interface.
#pragma once

#include <cstdint>

// One decoding-table entry, packed into a u32 so that a lookup is one load:
//   bits 0-7    bits of the code this table level consumes
//   bits 8-15   operation: 0..13 extra bits of a length or distance,
//               15 end of block, 16 literal, 16 + j link to a sub-table
//               indexed by the next j bits, 99 invalid code
//   bits 16-31  the literal, the base length or distance, or for a link the
//               sub-table's first entry as an index into the area
using MszipEntry = uint32_t;

constexpr uint32_t MszipOpEndOfBlock = 15;
constexpr uint32_t MszipOpLiteral = 16;
constexpr uint32_t MszipOpInvalid = 99;

constexpr MszipEntry MszipMakeEntry(uint32_t op, uint32_t bits, uint32_t value) {
    return bits | (op << 8) | (value << 16);
}
constexpr uint32_t MszipEntryBits(MszipEntry e) { return e & 0xFF; }
constexpr uint32_t MszipEntryOp(MszipEntry e) { return (e >> 8) & 0xFF; }
constexpr uint32_t MszipEntryValue(MszipEntry e) { return e >> 16; }

// The codes a dynamic block may use are capped by table areas: a code is
// accepted only if its table, built with root 9 bits for literal/length codes
// and 6 bits for distance codes, fits 800 or 150 entries (the code-length
// table too lives in the first area while a header is read). The decoder
// itself builds wider tables (MszipDecodeLiteralRoot and
// MszipDecodeDistanceRoot) in larger areas and checks that cap separately
// with MszipTableEntries.
constexpr uint32_t MszipLengthArea = 800;
constexpr uint32_t MszipDistanceArea = 150;
constexpr uint32_t MszipLimitLiteralRoot = 9;
constexpr uint32_t MszipLimitDistanceRoot = 6;
constexpr uint32_t MszipDecodeLiteralRoot = 11;
constexpr uint32_t MszipDecodeDistanceRoot = 8;
// Enough for any complete code at those roots: a sub-table of j bits is
// filled by at least j + 1 codes, so 286 codes fill at most 57 sub-tables of
// 16 entries past the 2048 of the root, and 30 distance codes at most three
// of 128 and one of 32 past the root's 256.
constexpr uint32_t MszipDecodeLiteralArea = 2048 + 57 * 16;
constexpr uint32_t MszipDecodeDistanceArea = 256 + 3 * 128 + 32;

enum MszipTableResult : int32_t {
    MszipTableOk = 0,
    MszipTableIncomplete = 1,      // unused codes remain (and the longest code is longer than 1 bit)
    MszipTableOverSubscribed = 2,  // more codes than the lengths allow
    MszipTableAreaExhausted = 3,   // the tables need more entries than the area holds
};

// Builds the multi-level decoding table of a canonical prefix code.
// lengths[0..count) are the code lengths (0..16, 0 = unused). Symbols below
// simpleCount decode to themselves (below 256 a literal, else end of block);
// symbol s >= simpleCount decodes to base[s - simpleCount] with
// extra[s - simpleCount] as its operation. Codes that no symbol uses are
// filled with invalid entries. *rootBits receives the root's index size:
// requestedRoot moved into [shortest, longest] code length, or 0 (and no entry
// written) when every length is 0.
MszipTableResult MszipBuildTable(const uint8_t* lengths, uint32_t count, uint32_t simpleCount,
                                 const uint16_t* base, const uint8_t* extra, MszipEntry* area,
                                 uint32_t capacity, uint32_t requestedRoot, uint32_t* rootBits);

// The number of entries MszipBuildTable takes for these code lengths with
// the given requested root, worked out from the counts of each length alone.
// Meaningful for codes that are not over-subscribed.
uint32_t MszipTableEntries(const uint8_t* lengths, uint32_t count, uint32_t requestedRoot);
