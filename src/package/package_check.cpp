#include "package/package_check.h"

#include <array>

namespace {

// Slicing-by-8: table[k][b] is the register after byte b followed by k zero
// bytes, so eight input bytes take eight lookups and no loop-carried shift.
// The tables (8 KB) are made when the program starts rather than stored in
// the image, which keeps the stub's file that much smaller. Made before main
// runs, they need no guard against two threads asking first.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

CrcTables MakeCrcTables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k) t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
    return t;
}

const CrcTables crcTables = MakeCrcTables();

uint8_t SwapHalves(uint8_t b) { return uint8_t((b << 4) | (b >> 4)); }

}  // namespace

uint32_t Crc32Update(const uint8_t* bytes, size_t count, uint32_t value) {
    const CrcTables& t = crcTables;
    while (count >= 8) {
        uint32_t lo = value ^ (uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) |
                               (uint32_t(bytes[3]) << 24));
        value = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
                t[3][bytes[4]] ^ t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]];
        bytes += 8;
        count -= 8;
    }
    while (count--) value = t[0][(value ^ *bytes++) & 0xFF] ^ (value >> 8);
    return value;
}

uint32_t Crc32(const uint8_t* bytes, size_t count) { return ~Crc32Update(bytes, count, 0xFFFFFFFFu); }

uint32_t CheckTransform(uint32_t crc) {
    // Each byte is widened to 32 bits and rotated as a 32-bit value, so bits
    // pushed out of its low eight positions are lost rather than wrapping
    // round: only 14 bits of the CRC-32 reach the check value.
    uint8_t b0 = uint8_t(crc), b1 = uint8_t(crc >> 8), b2 = uint8_t(crc >> 16), b3 = uint8_t(crc >> 24);
    uint8_t t0 = uint8_t((uint32_t(b0) << 3) ^ passwordCheckXor);
    uint8_t t1 = uint8_t((uint32_t(b1) >> 5) ^ passwordCheckXor);
    uint8_t t2 = uint8_t((uint32_t(b2) << 7) ^ passwordCheckXor);
    uint8_t t3 = uint8_t((uint32_t(b3) >> 3) ^ passwordCheckXor);
    return uint32_t(t1) | (uint32_t(t0) << 8) | (uint32_t(t3) << 16) | (uint32_t(t2) << 24);
}

uint32_t PasswordCheckOf(const char* text) {
    size_t length = 0;
    while (text[length]) ++length;
    return CheckTransform(Crc32(reinterpret_cast<const uint8_t*>(text), length));
}

uint8_t TransformPieceByte(uint8_t stored, uint8_t key) { return uint8_t(~(SwapHalves(stored) ^ key)); }

uint8_t EncipherPieceByte(uint8_t plain, uint8_t key) { return SwapHalves(uint8_t(~plain ^ key)); }

namespace {
template <uint8_t (*Apply)(uint8_t, uint8_t)>
void ApplyKeyStream(uint8_t* bytes, size_t count, uint64_t position, const char* password, size_t passwordLength) {
    size_t k = size_t(position % passwordLength);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = Apply(bytes[i], PieceKeyByte(password, k));
        if (++k == passwordLength) k = 0;
    }
}
}  // namespace

void TransformPieceBytes(uint8_t* bytes, size_t count, uint64_t position, const char* password,
                         size_t passwordLength) {
    ApplyKeyStream<TransformPieceByte>(bytes, count, position, password, passwordLength);
}

void EncipherPieceBytes(uint8_t* bytes, size_t count, uint64_t position, const char* password,
                        size_t passwordLength) {
    ApplyKeyStream<EncipherPieceByte>(bytes, count, position, password, passwordLength);
}
