/*
 * Scrambles, checks and walks the package header and builds one into a caller's buffer. Reading
 * runs DescrambleHeader, then ParseHeaderLayout, which checks every record through RecordAt before
 * filling the layout, then repeated NextHeaderRecord calls that reuse RecordAt from
 * layout.recordsOffset. Writing runs HeaderWriterInit, WriteHeaderStart once, then any record
 * writes and finally ScrambleHeader; each write goes through Reserve, so the writer's failed flag,
 * once set, stops all later writes.
 */
#include "package/package_format.h"

#include <cstring>

#include "codecs/little_endian.h"

namespace {

uint8_t SwapHalves(uint8_t b) { return uint8_t((b << 4) | (b >> 4)); }

uint8_t NextKey(uint8_t key) { return key == headerKeyBound ? headerKeySeed : uint8_t(key + 1); }

// The record at `offset`, or false when it does not lie wholly inside the
// header. All sizes are checked as remainders, so no sum can wrap.
bool RecordAt(const uint8_t* header, uint32_t length, uint32_t offset, HeaderRecord* record,
              uint32_t* next) {
    // An offset at or past the end is the walk's normal stop as well as a failure; *next is
    // written only on success, so a caller's offset stays put when this returns false.
    if (offset >= length) return false;
    uint32_t left = length - offset;
    const uint8_t* p = header + offset;
    record->type = p[0];
    if (p[0] >= firstByteRecordType) {
        // A byte record needs its type and value byte, two bytes in all.
        if (left < 2) return false;
        record->value = p[1];
        record->payload = nullptr;
        record->payloadLength = 0;
        *next = offset + 2;
        return true;
    }
    if (left < 3) return false;
    uint16_t payloadLength = LoadLe16(p + 1);
    // Example: 10 bytes left and a length field of 8 is refused, since only 7 bytes follow the
    // type and length.
    if (payloadLength > left - 3) return false;
    record->value = 0;
    record->payload = p + 3;
    record->payloadLength = payloadLength;
    *next = offset + 3 + payloadLength;
    return true;
}

}  // namespace

void DescrambleHeader(uint8_t* header, uint32_t length) {
    uint8_t key = headerKeySeed;
    for (uint32_t i = 0; i < length; ++i) {
        // The inverse of the step in ScrambleHeader: swapping the halves undoes the swap, the
        // complement undoes the complement, and the same key undoes the XOR.
        header[i] = uint8_t(~SwapHalves(header[i]) ^ key);
        // After 141 bytes the key is back at the seed, so byte 141 uses the same key as byte 0.
        key = NextKey(key);
    }
}

void ScrambleHeader(uint8_t* header, uint32_t length) {
    uint8_t key = headerKeySeed;
    for (uint32_t i = 0; i < length; ++i) {
        header[i] = SwapHalves(uint8_t(~(header[i] ^ key)));
        key = NextKey(key);
    }
}

int ParseHeaderLayout(const uint8_t* header, uint32_t length, HeaderLayout* layout) {
    // Zeroing first means the size and CRC slots at and beyond `count` stay zero on success as
    // well.
    std::memset(layout, 0, sizeof *layout);
    // Magic, count, tag: the least a header can be.
    if (length < 5 || std::memcmp(header, headerMagic, 3) != 0) return HeaderResultBad;
    uint32_t count = header[3];
    uint32_t offset = 4;
    // Length is at least 5 here, so the subtraction cannot wrap; the +1 is the tag byte. Example:
    // 2 pieces need 9 bytes from offset 4, a header of 13 bytes at least.
    if (length - offset < 4 * count + 1) return HeaderResultBad;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        layout->pieceSizes[i] = LoadLe32(header + offset + 4 * i);
        total += layout->pieceSizes[i];
    }
    offset += 4 * count;
    // Any tag other than 18 is accepted and only means there is no CRC table.
    bool hasCrcTable = header[offset++] == headerCrcTableTag;
    if (hasCrcTable) {
        if (length - offset < 4 * count) {
            // The sizes were already stored, so the layout is zeroed again to keep the rule that a
            // failure leaves it zeroed.
            std::memset(layout, 0, sizeof *layout);
            return HeaderResultBad;
        }
        for (uint32_t i = 0; i < count; ++i) layout->pieceCrcs[i] = LoadLe32(header + offset + 4 * i);
        offset += 4 * count;
    }
    // Every record must fit before any of them is acted on.
    for (uint32_t at = offset; at < length;) {
        HeaderRecord record;
        if (!RecordAt(header, length, at, &record, &at)) {
            std::memset(layout, 0, sizeof *layout);
            return HeaderResultBad;
        }
    }
    // The summary fields are set only once all records are known to fit.
    layout->pieceCount = count;
    layout->piecesTotalSize = total;
    layout->hasCrcTable = hasCrcTable;
    layout->recordsOffset = offset;
    return 0;
}

// The same variable serves as the record's start and as where the next one begins.
bool NextHeaderRecord(const uint8_t* header, uint32_t length, uint32_t* offset, HeaderRecord* record) {
    return RecordAt(header, length, *offset, record, offset);
}

uint32_t ReadCheckValue(const char* text, uint32_t length) {
    uint32_t i = 0;
    while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    auto digitAt = [&](uint32_t at) -> int {
        if (at >= length) return -1;
        char c = text[at];
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // "0x" counts as a prefix only when a digit follows; "0xz" reads as 0.
    if (i + 1 < length && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && digitAt(i + 2) >= 0)
        i += 2;
    uint64_t value = 0;
    bool overflow = false;
    // Clamping at 0xFFFFFFFF keeps value * 16 + 15 far below 2^64, so the 64-bit accumulator never
    // wraps however many digits follow.
    for (int d; (d = digitAt(i)) >= 0; ++i) {
        value = value * 16 + uint32_t(d);
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    // An overflow gives 0xFFFFFFFF even after a minus sign. Example: "-1" gives 0 - 1 =
    // 0xFFFFFFFF, and "100000000" (nine digits) does too, by overflow.
    if (overflow) return 0xFFFFFFFFu;
    return negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
}

void HeaderWriterInit(HeaderWriter* writer, uint8_t* buffer, uint32_t capacity) {
    writer->data = buffer;
    writer->capacity = capacity;
    writer->length = 0;
    writer->failed = false;
}

namespace {
// Room for `size` more bytes, or marks the writer failed.
uint8_t* Reserve(HeaderWriter* writer, uint32_t size) {
    // Reserve only ever lets length reach capacity, so capacity - length never wraps.
    if (writer->failed || writer->capacity - writer->length < size) {
        writer->failed = true;
        return nullptr;
    }
    uint8_t* p = writer->data + writer->length;
    writer->length += size;
    return p;
}
}  // namespace

bool WriteHeaderStart(HeaderWriter* writer, uint32_t pieceCount, const uint32_t* sizes, const uint32_t* crcs) {
    // Setting failed before Reserve makes it refuse, so nothing malformed is written.
    if (pieceCount > maxPieceCount) writer->failed = true;
    // 5 bytes are the magic, the count and the tag. Example: 2 pieces with CRCs take 5 + 8 + 8 =
    // 21 bytes.
    uint32_t size = 5 + 4 * pieceCount + (crcs ? 4 * pieceCount : 0);
    uint8_t* p = Reserve(writer, size);
    if (!p) return false;
    std::memcpy(p, headerMagic, 3);
    p[3] = uint8_t(pieceCount);
    p += 4;
    for (uint32_t i = 0; i < pieceCount; ++i, p += 4) StoreLe32(p, sizes[i]);
    *p++ = crcs ? headerCrcTableTag : 0;
    if (crcs)
        for (uint32_t i = 0; i < pieceCount; ++i, p += 4) StoreLe32(p, crcs[i]);
    return true;
}

bool WritePayloadRecord(HeaderWriter* writer, uint8_t type, const void* payload, uint32_t length) {
    // Marking failure first also keeps a huge length from reaching 3 + length, which Reserve would
    // then refuse anyway.
    if (type >= firstByteRecordType || length > maxRecordPayload) writer->failed = true;
    uint8_t* p = Reserve(writer, 3 + length);
    if (!p) return false;
    p[0] = type;
    StoreLe16(p + 1, uint16_t(length));
    if (length) std::memcpy(p + 3, payload, length);
    return true;
}

bool WriteByteRecord(HeaderWriter* writer, uint8_t type, uint8_t value) {
    if (type < firstByteRecordType) writer->failed = true;
    uint8_t* p = Reserve(writer, 2);
    if (!p) return false;
    p[0] = type;
    p[1] = value;
    return true;
}
