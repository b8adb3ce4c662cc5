// The smallest stand-in for a stub, for tests and fuzz targets of the tool.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// The smallest stand-in for a stub: a PE32 image with a full optional header
// (so signing tools accept it) and two sections at 0x400 (0x200 bytes) and
// 0x600 (0x300 bytes), so the image ends at 0x900, the end of the bytes. The
// second is an empty resource section, last as in the real stub, for
// `karvello build` to rewrite.
inline std::vector<uint8_t> TinyStub() {
    std::vector<uint8_t> pe(0x900, 0);
    auto put16 = [&](uint32_t at, uint32_t v) {
        pe[at] = uint8_t(v);
        pe[at + 1] = uint8_t(v >> 8);
    };
    auto put32 = [&](uint32_t at, uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    pe[0] = 'M';
    pe[1] = 'Z';
    put32(60, 0x80);
    pe[0x80] = 'P';
    pe[0x81] = 'E';
    put16(0x84, 0x14C);        // i386
    put16(0x86, 2);            // sections
    put16(0x80 + 20, 224);     // optional header size
    put16(0x80 + 22, 0x0102);  // executable, 32-bit
    const uint32_t opt = 0x80 + 24;
    put16(opt, 0x10B);          // PE32
    put32(opt + 16, 0x1000);    // entry point
    put32(opt + 28, 0x400000);  // image base
    put32(opt + 32, 0x1000);    // section alignment
    put32(opt + 36, 0x200);     // file alignment
    put16(opt + 40, 4);         // OS version
    put16(opt + 48, 4);         // subsystem version
    put32(opt + 56, 0x3000);    // size of image
    put32(opt + 60, 0x400);     // size of headers
    put16(opt + 68, 2);         // GUI subsystem
    put32(opt + 92, 16);        // data directories
    const uint32_t table = opt + 224;
    const char* names[2] = {".text", ".rsrc"};
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t s = table + 40 * i;
        for (int k = 0; names[i][k]; ++k) pe[s + k] = uint8_t(names[i][k]);
        put32(s + 8, 0x100);                    // virtual size
        put32(s + 12, 0x1000 * (i + 1));        // virtual address
        put32(s + 16, i == 0 ? 0x200 : 0x300);  // raw size
        put32(s + 20, i == 0 ? 0x400 : 0x600);  // raw offset
        put32(s + 36, i == 0 ? 0x60000020 : 0x40000040);
    }
    put32(opt + 96 + 2 * 8, 0x2000);  // the resource directory: an empty root
    put32(opt + 96 + 2 * 8 + 4, 16);
    pe[0x400] = 0xC3;  // ret
    return pe;
}

}  // namespace testsupport
