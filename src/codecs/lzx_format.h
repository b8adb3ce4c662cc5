// Facts of the LZX format shared by the decoder (codecs/lzx.cpp) and the
// encoder (pack/lzx_encoder.cpp): window sizes, alphabet sizes, match
// lengths, block types, the position slots and the x86 call translation.
//
// Portable: built for the host and for the Win32 stub.
#pragma once

#include <cstdint>

namespace lzx {

constexpr uint32_t MinWindowBits = 15;
constexpr uint32_t MaxWindowBits = 21;
// Every frame but the last of a folder decodes to this many bytes.
constexpr uint32_t FrameSize = 32768;
constexpr uint32_t MaxSlots = 50;
constexpr uint32_t MaxMainSymbols = 256 + 8 * MaxSlots;  // 656
constexpr uint32_t LengthSymbols = 249;
constexpr uint32_t PretreeSymbols = 20;
constexpr uint32_t AlignedSymbols = 8;
constexpr uint32_t MinMatch = 2;
constexpr uint32_t MaxMatch = 257;
// x86 call translation covers the first this many frames only.
constexpr uint32_t E8FrameLimit = 32768;
// The translation size the encoder announces for x86 code.
constexpr uint32_t E8TranslationSize = 12000000;

enum BlockType : uint32_t { BlockNone = 0, BlockVerbatim = 1, BlockAligned = 2, BlockUncompressed = 3 };

// Position slots: extra bits, the position base, and the base minus 2 (so
// that base − 2 + the extra value is the match offset itself). Slot 3 is
// offset 1.
constexpr uint32_t ExtraBitsOfSlot(uint32_t slot) { return slot < 4 ? 0 : slot < 36 ? (slot - 2) / 2 : 17; }

struct SlotTables {
    uint8_t extraBits[MaxSlots + 1];
    uint32_t offsetBase[MaxSlots + 1];  // base − 2 (slots 0..2 unused)
    uint32_t positionBase[MaxSlots + 1];
};

constexpr SlotTables MakeSlotTables() {
    SlotTables t{};
    uint32_t base = 0;
    for (uint32_t s = 0; s <= MaxSlots; s++) {
        t.extraBits[s] = uint8_t(ExtraBitsOfSlot(s));
        t.positionBase[s] = base;
        t.offsetBase[s] = base - 2;
        base += 1u << t.extraBits[s];
    }
    return t;
}
inline constexpr SlotTables Slots = MakeSlotTables();
static_assert(Slots.positionBase[50] == (1u << 21));
static_assert(Slots.positionBase[30] == (1u << 15));

}  // namespace lzx
