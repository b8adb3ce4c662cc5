#pragma once
// Little-endian fields of the file formats (cabinets, packages, Windows
// images), read and written in one way everywhere.
//
// LoadLe16/LoadLe32 and StoreLe16/StoreLe32 work at a pointer whose record
// the caller has already checked for length (a fixed-size buffer, a header
// whose size is known). LeBytes checks every read against its length: a
// field that does not lie wholly inside reads as 0 and Has() says so first.

#include <cstddef>
#include <cstdint>

constexpr uint16_t LoadLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
constexpr uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
constexpr void StoreLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
constexpr void StoreLe32(uint8_t* p, uint32_t v) {
    StoreLe16(p, uint16_t(v));
    StoreLe16(p + 2, uint16_t(v >> 16));
}

// A run of bytes read field by field, every read checked against its end.
struct LeBytes {
    const uint8_t* data;
    uint64_t size;

    // True when `count` bytes at `at` lie wholly inside (no sum can wrap).
    constexpr bool Has(uint64_t at, uint64_t count) const { return at <= size && count <= size - at; }
    constexpr uint16_t U16(uint64_t at) const { return Has(at, 2) ? LoadLe16(data + at) : 0; }
    constexpr uint32_t U32(uint64_t at) const { return Has(at, 4) ? LoadLe32(data + at) : 0; }
};
