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

// The state block's table area: the first part holds the code-length table
// while a dynamic header is read and then the literal/length table; the
// second the distance table. Its size caps the codes that can be decoded.
constexpr uint32_t MszipLengthArea = 800;
constexpr uint32_t MszipDistanceArea = 150;
constexpr uint32_t MszipTableArea = MszipLengthArea + MszipDistanceArea;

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
