// MSZIP decoder on arbitrary blocks, decoded in order through one shared
// 32768-byte output buffer as the cabinet reader does.
//
// Input: one byte choosing the capacity (0: 32768), then records of a u16
// little-endian length and that many bytes, each one block; a record whose
// length runs past the end takes what is left.
//
// Every block that decodes without being cut at the capacity is decoded
// again by zlib, with the buffer's previous contents as its dictionary; when
// zlib also sees one complete stream, both must give the same bytes.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/codecs.h"

namespace {

void* Alloc(uint32_t size) { return std::malloc(size); }
void Release(void* block) { std::free(block); }

uint8_t ring[32768];
uint8_t before[32768];
uint8_t check[32768 + 1];

// Our result must match zlib's wherever zlib accepts the same stream; the
// bytes after zlib's end are ignored by both.
void CompareWithZlib(const uint8_t* block, uint32_t length, uint32_t produced) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) return;
    inflateSetDictionary(&s, before, sizeof before);
    s.next_in = const_cast<Bytef*>(block + 2);
    s.avail_in = length - 2;
    s.next_out = check;
    s.avail_out = sizeof check;
    int r = inflate(&s, Z_FINISH);
    if (r == Z_STREAM_END && (s.total_out != produced || std::memcmp(check, ring, produced) != 0)) std::abort();
    inflateEnd(&s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t capacity = data[0] == 0 ? 32768 : data[0] * 128u;
    ++data;
    --size;

    uint32_t maxBlock = 0, inputSize = 0;
    CodecHandle handle = nullptr;
    if (MszipCreate(&maxBlock, Alloc, Release, &inputSize, &handle) != CodecOk) std::abort();
    std::memset(ring, 0, sizeof ring);
    while (size > 0) {
        uint32_t length = size >= 2 ? uint32_t(data[0] | (data[1] << 8)) : 0;
        data += size >= 2 ? 2 : size;
        size -= size >= 2 ? 2 : size;
        if (length > size) length = uint32_t(size);
        std::memcpy(before, ring, sizeof ring);
        uint32_t produced = capacity;
        CodecResult r = MszipDecompress(handle, data, length, ring, &produced);
        if (produced > capacity) std::abort();
        if (r == CodecOk && produced < capacity) CompareWithZlib(data, length, produced);
        else if (r != CodecOk && r != CodecDataError && r != CodecBlockTooLarge) std::abort();
        data += length;
        size -= length;
    }
    if (MszipDestroy(handle) != CodecOk) std::abort();
    return 0;
}
