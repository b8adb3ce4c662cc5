// Internal to the LZ decoders (LZX and Quantum): a match copy in whole
// 16-byte chunks, two a step.
#pragma once

#include <cstdint>
#include <cstring>

// Copies `length` bytes (at least 1) from `from` to `to`, and the same bytes
// to `out` when it is given. Up to 31 bytes past the match are written: in
// `to` they are history that later matches may still reach, so they are kept
// first and put back after; in `out` they must be room the caller has, bytes
// still to come. A chunk never reads a byte this copy wrote unless `from`
// lies at least 16 bytes behind `to` (then that byte is final), ahead of it
// (the writes trail the reads), or at least `length` behind with `length` at
// most 16 (one chunk, read whole before it is written). Both `to` and `from`
// need 32 readable bytes past their `length`.
__attribute__((always_inline)) inline void CopyMatchChunks(uint8_t* to, const uint8_t* from, uint32_t length,
                                                           uint8_t* out = nullptr) {
    uint8_t kept[32], chunk[16];
    std::memcpy(kept, to + length, 32);
    uint32_t i = 0;
    do {
        std::memcpy(chunk, from + i, 16);
        std::memcpy(to + i, chunk, 16);
        if (out) std::memcpy(out + i, chunk, 16);
        std::memcpy(chunk, from + i + 16, 16);
        std::memcpy(to + i + 16, chunk, 16);
        if (out) std::memcpy(out + i + 16, chunk, 16);
        i += 32;
    } while (i < length);
    std::memcpy(to + length, kept, 32);
}
