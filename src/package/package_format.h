// Reading and writing the package header (the image it follows: pe_image.h).
//
// Reading is two steps so that nothing acts on a header that turns out to be
// malformed halfway: ParseHeaderLayout checks the whole header (magic, fixed
// part, and that every record lies inside it) and fills the fixed part; only
// then does the caller walk the records with NextHeaderRecord, in order, and
// act on each (records act in order: 153/154 need an earlier 9, 152 an
// earlier 14, a repeated type replaces the earlier value). The walk hands out
// pointers into the caller's header bytes and copies nothing.
//
// Writing goes into a caller-owned buffer through HeaderWriter; the writer
// records overflow instead of writing past the buffer's end.
//
// Portable: built for the host and for the Win32 stub. No allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/package_constants.h"

// The MessageId of every malformed header: "Bad or missing header information!".
constexpr int HeaderResultBad = 14;
// The MessageId of a program with nothing appended to its image.
constexpr int HeaderResultNoPackage = 13;

// --- Scrambling -----------------------------------------------------------------
// Both work in place over the whole header, key cycle starting at its first
// byte. ScrambleHeader(DescrambleHeader(x)) == x and the other way round.
void DescrambleHeader(uint8_t* header, uint32_t length);
void ScrambleHeader(uint8_t* header, uint32_t length);

// --- Reading --------------------------------------------------------------------
struct HeaderLayout {
    uint32_t pieceCount;
    uint32_t pieceSizes[maxPieceCount];
    // The sum of the sizes; 64 bits because 255 pieces of up to 4 GB each do
    // not fit 32 (the stub refuses a total it cannot address).
    uint64_t piecesTotalSize;
    bool hasCrcTable;
    uint32_t pieceCrcs[maxPieceCount];  // zero when !hasCrcTable
    uint32_t recordsOffset;             // where the first record starts
};

// Checks a descrambled header and fills `layout`. Returns 0, or
// HeaderResultBad when: the header is shorter than its fixed part, the magic is
// not "SCG", or a record's length field or payload runs past `length`. A length
// of 0 is refused too. On failure `layout` is left zeroed. Reads nothing at or
// past header[length].
int ParseHeaderLayout(const uint8_t* header, uint32_t length, HeaderLayout* layout);

struct HeaderRecord {
    uint8_t type;
    uint8_t value;             // types >= 128: the value byte; else 0
    const uint8_t* payload;    // types < 128: points into the header; else nullptr
    uint16_t payloadLength;    // types < 128: the length (may be 0); else 0
};

// Walks the records of a header that ParseHeaderLayout accepted. Start with
// *offset = layout.recordsOffset; each call fills `record`, advances *offset
// and returns true, or returns false at the end. It also returns false, never
// reading past the end, for a record that does not fit, so it is safe even on
// an unchecked header. Unknown types are returned like any other: the caller
// skips what it does not know.
bool NextHeaderRecord(const uint8_t* header, uint32_t length, uint32_t* offset, HeaderRecord* record);

// The check value of record 12: the text read as an unsigned hexadecimal
// number as the C library's strtoul(text, 0, 16) would: leading white space
// skipped, an optional sign and "0x"/"0X", reading up to the first character
// that is not a hexadecimal digit, a minus sign negating modulo 2^32, and a
// value that does not fit 32 bits giving 0xFFFFFFFF. `text` need not be
// terminated.
uint32_t ReadCheckValue(const char* text, uint32_t length);

// --- Writing --------------------------------------------------------------------
struct HeaderWriter {
    uint8_t* data;
    uint32_t capacity;
    uint32_t length;  // bytes written so far
    bool failed;      // a write did not fit, or a record was malformed; sticky
};

void HeaderWriterInit(HeaderWriter* writer, uint8_t* buffer, uint32_t capacity);
// The fixed part. `crcs` nullptr writes tag 0 and no CRC table.
bool WriteHeaderStart(HeaderWriter* writer, uint32_t pieceCount, const uint32_t* sizes, const uint32_t* crcs);
// A text or item record: `type` below 128, `length` at most maxRecordPayload.
bool WritePayloadRecord(HeaderWriter* writer, uint8_t type, const void* payload, uint32_t length);
// A byte record: `type` 128 or above.
bool WriteByteRecord(HeaderWriter* writer, uint8_t type, uint8_t value);
