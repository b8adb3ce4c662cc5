// LZX decoder on arbitrary frames, decoded in order as the cabinet reader
// does, each into an output buffer of exactly the requested size and from an
// input buffer of exactly the frame's size (the sanitizers catch any access
// past either). A failed frame resets the decoder, as the reader starts the
// next folder.
//
// Input: one byte choosing the window (2^(15 + b % 7)), then records of a u16
// little-endian compressed length, a u16 little-endian output size (taken
// modulo 32769) and the compressed bytes; a record whose length runs past the
// end takes what is left.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/codecs.h"

namespace {

void* Alloc(uint32_t size) { return std::malloc(size); }
void Release(void* block) { std::free(block); }

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t maxBlock = 32768, inputSize = 0;
    CodecHandle handle = nullptr;
    if (LzxCreate(&maxBlock, 1u << (15 + data[0] % 7), nullptr, Alloc, Release, &inputSize, &handle) != CodecOk)
        std::abort();
    size_t at = 1;
    while (at + 4 <= size) {
        size_t length = Le16(data + at);
        uint32_t request = Le16(data + at + 2) % 32769u;
        at += 4;
        if (length > size - at) length = size - at;
        std::vector<uint8_t> input(data + at, data + at + length);
        std::vector<uint8_t> output(request);
        at += length;
        uint32_t produced = request;
        CodecResult r = LzxDecompress(handle, input.data(), uint32_t(input.size()), output.data(), &produced);
        if (r == CodecOk && produced != request) std::abort();
        if (r != CodecOk && (r != CodecDataError || produced != 0)) std::abort();
        if (r != CodecOk && LzxReset(handle) != CodecOk) std::abort();
    }
    if (LzxDestroy(handle) != CodecOk) std::abort();
    return 0;
}
