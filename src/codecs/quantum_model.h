// Internal to the Quantum decoder and the tool's Quantum compressor: the
// adaptive frequency models, their rescaling, and the slot tables. Both sides
// must evolve the models identically, symbol by symbol, or the arithmetic
// coder desynchronises; sharing this code is what keeps them in step.
#pragma once

#include <cstdint>

// A model of `entries` symbols keeps `cum[0..entries]`, cumulative
// frequencies strictly decreasing along the entries: cum[0] is the total,
// cum[entries] is 0, and entry i codes symbol sym[i] with frequency
// cum[i] - cum[i+1]. Every total stays at or below QuantumRescaleAbove + 8, so
// 16 bits hold every value. The slots beyond `entries` stay 0: a decoder may
// then scan a fixed number of slots (QuantumModelSlots) without a bound check,
// because a 0 never exceeds a target.
constexpr uint32_t QuantumModelSlots = 64;
constexpr uint32_t QuantumRescaleAbove = 3800;
constexpr uint32_t QuantumAdaptStep = 8;

struct QuantumModel {
    uint16_t cum[QuantumModelSlots + 8];
    uint16_t sym[QuantumModelSlots + 8];
    uint32_t entries;
    uint32_t reorderCountdown;
};

inline void QuantumModelInit(QuantumModel& model, uint32_t entries) {
    model.entries = entries;
    model.reorderCountdown = 4;
    for (uint32_t i = 0; i < QuantumModelSlots + 8; ++i) {
        model.cum[i] = uint16_t(i <= entries ? entries - i : 0);
        model.sym[i] = uint16_t(i < entries ? i : 0);
    }
}

// Called once the total has passed QuantumRescaleAbove. Three in four early
// rescales, and 49 in 50 later ones, only halve; the others rebuild the model
// ordered by frequency so that frequent symbols sit near entry 0.
inline void QuantumModelRescale(QuantumModel& model) {
    const uint32_t entries = model.entries;
    uint16_t* cum = model.cum;
    if (--model.reorderCountdown != 0) {
        for (uint32_t i = entries; i-- > 0;) {
            cum[i] = uint16_t(cum[i] >> 1);
            if (cum[i] <= cum[i + 1]) cum[i] = uint16_t(cum[i + 1] + 1);
        }
        return;
    }
    model.reorderCountdown = 50;
    uint16_t* sym = model.sym;
    uint16_t freq[QuantumModelSlots];
    for (uint32_t i = 0; i < entries; ++i) freq[i] = uint16_t((cum[i] - cum[i + 1] + 1) >> 1);
    // This exact exchange sort (not a stable one) decides the order of equal
    // frequencies, which the other side of the stream reproduces.
    for (uint32_t i = 0; i < entries; ++i) {
        for (uint32_t j = i + 1; j < entries; ++j) {
            if (freq[j] > freq[i]) {
                uint16_t f = freq[i];
                freq[i] = freq[j];
                freq[j] = f;
                uint16_t s = sym[i];
                sym[i] = sym[j];
                sym[j] = s;
            }
        }
    }
    for (uint32_t i = entries; i-- > 0;) cum[i] = uint16_t(freq[i] + cum[i + 1]);
}

// Slot tables. Position slots come in pairs with the same number of extra
// bits (0,0,0,0,1,1,2,2,...,19,19); a match offset is base + extra + 1, so the
// last slot of a window of 2^n bytes (slot 2n-1) reaches exactly 2^n back.
// Length slots 0-25 carry 0,0,0,0,0,0,1,1,1,1,2,... extra bits and slot 26
// none; a longer match is base + extra + 5 bytes, 5 to 259.
constexpr uint32_t QuantumPositionSlots = 42;
constexpr uint32_t QuantumLengthSlots = 27;

struct QuantumSlotTables {
    uint32_t positionBase[QuantumPositionSlots];
    uint8_t positionExtra[QuantumPositionSlots];
    uint16_t lengthBase[QuantumLengthSlots];
    uint8_t lengthExtra[QuantumLengthSlots];
};

constexpr QuantumSlotTables MakeQuantumSlotTables() {
    QuantumSlotTables t{};
    uint32_t base = 0;
    for (uint32_t i = 0; i < QuantumPositionSlots; ++i) {
        t.positionExtra[i] = uint8_t(i < 4 ? 0 : i / 2 - 1);
        t.positionBase[i] = base;
        base += 1u << t.positionExtra[i];
    }
    base = 0;
    for (uint32_t i = 0; i < QuantumLengthSlots; ++i) {
        t.lengthExtra[i] = uint8_t(i < 6 || i == 26 ? 0 : (i - 2) / 4);
        t.lengthBase[i] = uint16_t(base);
        base += 1u << t.lengthExtra[i];
    }
    return t;
}

inline constexpr QuantumSlotTables QuantumSlots = MakeQuantumSlotTables();
static_assert(QuantumSlots.positionBase[41] == (1u << 20) + (1u << 19));
static_assert(QuantumSlots.positionExtra[41] == 19);
static_assert(QuantumSlots.lengthBase[26] == 254 && QuantumSlots.lengthBase[25] == 222);
static_assert(QuantumSlots.lengthExtra[25] == 5 && QuantumSlots.lengthExtra[6] == 1);

// The models of a Quantum stream, in the order the selector refers to them.
enum QuantumModelIndex : uint32_t {
    QuantumModelSelector = 0,
    QuantumModelLiteral0 = 1,  // literal models 0-3: bytes 0-63, 64-127, ...
    QuantumModelPosition3 = 5, // offsets of matches of length 3
    QuantumModelPosition4 = 6, // offsets of matches of length 4
    QuantumModelPosition5 = 7, // offsets of longer matches
    QuantumModelLength = 8,    // length slots of longer matches
    QuantumModelCount = 9,
};

// Selector symbols: 0-3 a literal from literal model 0-3; then matches.
constexpr uint32_t QuantumSelectMatch3 = 4;
constexpr uint32_t QuantumSelectMatch4 = 5;
constexpr uint32_t QuantumSelectMatchLong = 6;

// The largest offset each position model can express in a window of 2^n
// bytes; the position models hold only the slots whose base lies below it.
inline uint32_t QuantumPositionLimit(uint32_t modelIndex, uint32_t windowExponent) {
    uint32_t window = 1u << windowExponent;
    if (modelIndex == QuantumModelPosition3) return window < 4096 ? window : 4096;
    if (modelIndex == QuantumModelPosition4) return window < 262144 ? window : 262144;
    return window;
}

inline void QuantumModelsInit(QuantumModel* models, uint32_t windowExponent) {
    QuantumModelInit(models[QuantumModelSelector], 7);
    for (uint32_t i = 0; i < 4; ++i) QuantumModelInit(models[QuantumModelLiteral0 + i], 64);
    for (uint32_t m = QuantumModelPosition3; m <= QuantumModelPosition5; ++m) {
        uint32_t limit = QuantumPositionLimit(m, windowExponent);
        uint32_t slots = 0;
        while (slots < QuantumPositionSlots && QuantumSlots.positionBase[slots] < limit) ++slots;
        QuantumModelInit(models[m], slots);
    }
    QuantumModelInit(models[QuantumModelLength], QuantumLengthSlots);
}
