/*
 * Parses a cabinet from a byte buffer in memory: the fixed header with its optional reserve and
 * chain names, the folder entries, and the XOR checksum of data blocks. ReadCabinetHeader fills a
 * view whose name pointers point into the caller's buffer, so that buffer must outlive the view.
 * The view's foldersOffset and reserve sizes are what ReadCabinetFolder uses to find an entry.
 * Every multi-byte field is read little-endian.
 */
#include "cabinet/cabinet_format.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__) && !defined(__OPTIMIZE_SIZE__)
#include <emmintrin.h>
#endif

#include "codecs/little_endian.h"

namespace {

// The zero-terminated name at *at, stepping past it; null when it runs past
// the end.
const char* TakeName(const uint8_t* bytes, size_t length, size_t* at) {
    // A position at or past the end yields null, so memchr never gets a zero or wrapped length.
    if (*at >= length) return nullptr;
    const void* end = memchr(bytes + *at, 0, length - *at);
    if (!end) return nullptr;
    const char* name = reinterpret_cast<const char*>(bytes + *at);
    *at = size_t(static_cast<const uint8_t*>(end) - bytes) + 1;
    return name;
}

}  // namespace

// XORs the buffer into seed as little-endian 32-bit words. The last 1 to 3 bytes form a partial
// word with the first leftover byte highest: for length 7, that is (b4<<16)|(b5<<8)|b6.
uint32_t CabinetChecksum(const uint8_t* p, uint32_t length, uint32_t seed) {
    // XOR is order-free: 8-byte words into two sums, 16 bytes a step.
    uint64_t wide = 0, other = 0;
    uint32_t groups = length / 4;
    // end8 covers an even number of 4-byte groups, so the pairs fold as 64-bit words. For length
    // 14: groups is 3, end8 is p+8, bytes 8 to 11 are the odd group and bytes 12 and 13 the tail.
    const uint8_t* end8 = p + (groups / 2) * 8;
#if defined(__SSE2__) && !defined(__OPTIMIZE_SIZE__)
    // 64 bytes a step into four vector sums where built for speed.
    if (end8 - p >= 64) {
        __m128i sums[4] = {};
        for (; end8 - p >= 64; p += 64)
            for (int k = 0; k < 4; k++)
                sums[k] = _mm_xor_si128(sums[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)));
        uint64_t words[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words),
                         _mm_xor_si128(_mm_xor_si128(sums[0], sums[1]), _mm_xor_si128(sums[2], sums[3])));
        wide = words[0];
        other = words[1];
    }
#endif
    for (; end8 - p >= 16; p += 16) {
        uint64_t words[2];
        memcpy(words, p, 16);
        wide ^= words[0];
        other ^= words[1];
    }
    if (p < end8) {
        uint64_t word;
        memcpy(&word, p, 8);
        wide ^= word;
        p += 8;
    }
    wide ^= other;
    uint32_t value = seed;
    if constexpr (std::endian::native == std::endian::little) {
        // The two 32-bit halves of the folded word are the XOR of all paired groups. On big-endian
        // hosts the bytes are reloaded as little-endian so the halves match.
        value ^= static_cast<uint32_t>(wide) ^ static_cast<uint32_t>(wide >> 32);
    } else {
        uint8_t bytes[8];
        memcpy(bytes, &wide, 8);
        value ^= LoadLe32(bytes) ^ LoadLe32(bytes + 4);
    }
    if (groups & 1) {
        value ^= LoadLe32(p);
        p += 4;
    }
    uint32_t tail = 0;
    switch (length & 3) {
        case 3: tail |= static_cast<uint32_t>(*p++) << 16; [[fallthrough]];
        case 2: tail |= static_cast<uint32_t>(*p++) << 8; [[fallthrough]];
        case 1: tail |= *p; break;
        default: break;
    }
    return value ^ tail;
}

bool ReadCabinetHeader(const uint8_t* bytes, size_t length, CabinetHeaderView* view) {
    memset(view, 0, sizeof *view);
    // The buffer is rejected before any field is read when it is short or lacks the signature.
    if (length < cabinetHeaderSize || LoadLe32(bytes + CabinetFieldSignature) != cabinetSignature) return false;
    view->cabinetSize = LoadLe32(bytes + CabinetFieldSize);
    view->filesOffset = LoadLe32(bytes + CabinetFieldFilesOffset);
    view->version = LoadLe16(bytes + CabinetFieldVersion);
    view->folderCount = LoadLe16(bytes + CabinetFieldFolderCount);
    view->fileCount = LoadLe16(bytes + CabinetFieldFileCount);
    view->flags = LoadLe16(bytes + CabinetFieldFlags);
    view->setId = LoadLe16(bytes + CabinetFieldSetId);
    view->cabinetIndex = LoadLe16(bytes + CabinetFieldIndex);
    size_t at = cabinetHeaderSize;
    if (view->flags & CabinetFlagReserve) {
        // Cannot wrap, since length is already at least the header size here.
        if (length - at < 4) return false;
        view->headerReserveSize = LoadLe16(bytes + at);
        view->folderReserveSize = bytes[at + 2];
        view->dataReserveSize = bytes[at + 3];
        at += 4;
        // The header reserve is only skipped; its contents are not kept in the view.
        if (length - at < view->headerReserveSize) return false;
        at += view->headerReserveSize;
    }
    if (view->flags & CabinetFlagPrevious) {
        if (!(view->previousCabinet = TakeName(bytes, length, &at))) return false;
        if (!(view->previousDisk = TakeName(bytes, length, &at))) return false;
    }
    if (view->flags & CabinetFlagNext) {
        if (!(view->nextCabinet = TakeName(bytes, length, &at))) return false;
        if (!(view->nextDisk = TakeName(bytes, length, &at))) return false;
    }
    // Folder entries begin right after the reserve and any chain names.
    view->foldersOffset = uint32_t(at);
    return true;
}

bool ReadCabinetFolder(const uint8_t* bytes, size_t length, const CabinetHeaderView& view, uint16_t index,
                       CabinetFolderView* folder) {
    // Each entry is followed by folderReserveSize reserve bytes. The offset is computed in 64 bits
    // so that index times stride cannot wrap.
    const uint64_t at = view.foldersOffset + uint64_t(index) * (cabinetFolderEntrySize + view.folderReserveSize);
    // at is checked against length before the subtraction, so the remaining-size test cannot
    // underflow.
    if (index >= view.folderCount || at > length || length - at < cabinetFolderEntrySize) return false;
    folder->dataOffset = LoadLe32(bytes + at);
    folder->blockCount = LoadLe16(bytes + at + CabinetFolderFieldBlockCount);
    folder->typeCompress = LoadLe16(bytes + at + CabinetFolderFieldTypeCompress);
    return true;
}
