/*
 * Produces compressed items in the "SZDD" format and recognizes them by their signature. The
 * output is a 14-byte header (8-byte signature, mode byte, one name byte, 32-bit little-endian
 * size) followed by LZSS data. The compressor makes one greedy pass: at each position it takes the
 * longest match found along a hash chain of three-byte prefixes, or else a literal. Elements are
 * grouped eight at a time behind a flag byte whose set bits mark literals. A match is two bytes
 * holding a 12-bit ring position and the length minus 3.
 */
#include "pack/lz_item.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr uint8_t signature[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
constexpr size_t window = 4096;
// The expander's ring starts writing here, so a match's stored position is
// the source offset plus this, modulo the window.
constexpr size_t ringStart = window - 16;
// A length of 3..18 fits the 4-bit field as length - 3.
constexpr size_t minMatch = 3, maxMatch = 18;
// A power of two, so masking with hashSize - 1 gives the bucket.
constexpr size_t hashSize = 1 << 14;

// Different prefixes can share a hash; the byte comparison in the search filters them out.
size_t Hash3(const uint8_t* p) { return ((p[0] << 6) ^ (p[1] << 3) ^ p[2]) & (hashSize - 1); }

}  // namespace

bool IsLzCompressedItem(std::span<const uint8_t> item) {
    // 14 is the header size; only the signature is compared.
    return item.size() >= 14 && std::equal(signature, signature + 8, item.begin());
}

std::vector<uint8_t> LzCompressItem(std::span<const uint8_t> data) {
    // The header's size field has 32 bits.
    if (data.size() > 0xFFFFFFFFu) throw std::runtime_error("an item of 4 GB or more cannot be compressed");
    std::vector<uint8_t> out(signature, signature + 8);
    out.push_back('A');  // the only compression mode
    out.push_back(0);    // last character of the file name, unknown here
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(data.size() >> (8 * i)));

    // Greedy matching over hash chains; matches only reach back into the
    // data itself, never into the ring's initial fill.
    std::vector<int64_t> head(hashSize, -1), previous(data.size(), -1);
    size_t flagAt = 0;
    // Starting at 8 forces a flag byte before the first element.
    int flagBit = 8;
    auto insert = [&](size_t at) {
        // A position with fewer than three bytes left is not hashed, so Hash3 never reads past the
        // end.
        if (at + minMatch > data.size()) return;
        const size_t h = Hash3(&data[at]);
        previous[at] = head[h];
        head[h] = int64_t(at);
    };
    for (size_t at = 0; at < data.size();) {
        if (flagBit == 8) {
            flagAt = out.size();
            out.push_back(0);
            flagBit = 0;
        }
        size_t bestLength = 0, bestFrom = 0;
        if (at + minMatch <= data.size()) {
            const size_t limit = std::min(maxMatch, data.size() - at);
            int chain = 64;
            for (int64_t from = head[Hash3(&data[at])]; from >= 0 && at - size_t(from) < window - maxMatch && chain--;
                 from = previous[size_t(from)]) {
                size_t length = 0;
                while (length < limit && data[size_t(from) + length] == data[at + length]) ++length;
                if (length > bestLength) {
                    bestLength = length;
                    bestFrom = size_t(from);
                    // A match as long as the limit cannot be beaten, so the chain walk stops.
                    if (length == limit) break;
                }
            }
        }
        if (bestLength >= minMatch) {
            // Example: a match from offset 0 gives position 4080 (0xFF0). With length 5 the two
            // bytes written are F0 F2: the low eight bits, then the high four bits above the
            // length minus 3.
            const size_t position = (bestFrom + ringStart) % window;
            out.push_back(uint8_t(position));
            out.push_back(uint8_t(((position >> 4) & 0xF0) | (bestLength - minMatch)));
            // Every position inside the match is entered into the chains, so later matches can
            // start within it.
            for (size_t k = 0; k < bestLength; ++k) insert(at + k);
            at += bestLength;
        } else {
            // A set bit marks this element as a literal byte.
            out[flagAt] |= uint8_t(1 << flagBit);
            out.push_back(data[at]);
            insert(at);
            ++at;
        }
        ++flagBit;
    }
    return out;
}
