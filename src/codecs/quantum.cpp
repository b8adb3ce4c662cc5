// Quantum decoder: LZ77 over a window of 2^n bytes (n 10..21) whose
// literals, match lengths and match positions are coded by an arithmetic
// coder driven by adaptive frequency models; the extra bits of lengths and
// positions are sent raw in the same bit stream.
//
// The window, its position and the models carry over from block to block of
// a folder; the arithmetic decoder and the bit input restart on every block's
// first byte. All decoder state lives in the handle, so handles are
// independent of each other.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/chunk_copy.h"
#include "codecs/codecs.h"
#include "codecs/quantum_model.h"

namespace {

struct QuantumHandle {
    uint32_t signature;
    CodecAlloc alloc;
    CodecFree release;
    const void* fileCallbacks;  // kept for the reader, never used
    int32_t decoderOption;      // kept for the reader, never used
    uint32_t maxBlockSize;
    uint32_t windowExponent;
    uint32_t windowMask;
    uint32_t windowPosition;  // where the next byte goes
    uint8_t* window;
    QuantumModel models[QuantumModelCount];
};

constexpr uint32_t QuantumInputSlack = 10240;

QuantumHandle* OwnHandle(CodecHandle handle) {
    auto* h = reinterpret_cast<QuantumHandle*>(handle);
    return h && h->signature == QuantumSignature ? h : nullptr;
}

void InitDecoder(QuantumHandle* h) {
    h->windowPosition = 0;
    QuantumModelsInit(h->models, h->windowExponent);
}

// The bit input of one block: most significant bit of each byte first. Bits
// past the block's end read as 0; `padBytes` counts the zero bytes supplied so
// that running dry can be told apart from legitimate zero bits.
struct BitInput {
    uint64_t bits;  // next bit in bit 63
    int32_t count;  // bits held in `bits`
    uint32_t padBytes;
    const uint8_t* next;
    const uint8_t* end;

    // Tops `bits` up to at least 56 bits.
    void Refill() {
        if (end - next >= 8) {
            uint64_t word;
            std::memcpy(&word, next, 8);
            bits |= __builtin_bswap64(word) >> count;
            next += (63 - count) >> 3;
            count |= 56;
            return;
        }
        RefillTail();
    }
    void RefillTail() {
        while (count <= 56) {
            uint64_t byte = 0;
            if (next < end) {
                byte = *next++;
            } else {
                ++padBytes;
            }
            bits |= byte << (56 - count);
            count += 8;
        }
    }
    // The next n bits, n from 0 to 31.
    uint32_t Take(uint32_t n) {
        if (count < 32) Refill();
        uint32_t value = uint32_t(bits >> 33) >> (31 - n);
        bits <<= n;
        count -= int32_t(n);
        return value;
    }
    // True once a bit beyond the last byte has been taken.
    bool Exhausted() const { return int64_t(padBytes) * 8 > count; }
};

// x / d for the model totals, by multiplication where the compiler offers a
// 128-bit product (exact for every 32-bit x and every d from 2 up: the
// reciprocal is rounded up at 64 bits). Totals never pass
// QuantumRescaleAbove, and never fall below 7, the smallest entry count.
#if defined(__SIZEOF_INT128__)
struct Reciprocals {
    uint64_t of[QuantumRescaleAbove + 1];
};
constexpr Reciprocals MakeReciprocals() {
    Reciprocals r{};
    for (uint64_t d = 2; d <= QuantumRescaleAbove; ++d) r.of[d] = UINT64_MAX / d + 1;
    return r;
}
constexpr Reciprocals TotalReciprocals = MakeReciprocals();
inline uint32_t DivideByTotal(uint32_t x, uint32_t total) {
    return uint32_t((unsigned __int128)TotalReciprocals.of[total] * x >> 64);
}
#else
inline uint32_t DivideByTotal(uint32_t x, uint32_t total) { return x / total; }
#endif

struct ArithDecoder {
    uint32_t low, high, code;  // 16-bit quantities
};

// Decodes one symbol. `Scan` is the number of leading slots compared: at
// least the model's entry count, within QuantumModelSlots.
template <uint32_t Scan>
__attribute__((always_inline)) inline uint32_t DecodeSymbol(QuantumModel& model, ArithDecoder& ac, BitInput& in) {
    static_assert(Scan <= QuantumModelSlots);
    const uint32_t total = model.cum[0];
    const uint32_t range = ac.high - ac.low + 1;
    // low <= code <= high holds for any input (the renormalisation keeps it),
    // so scaled = (code - low + 1) * total - 1 lies in [0, total * range).
    // The entry found is the last one whose cumulative frequency exceeds
    // the target scaled / range: entries 0..i exceed it, and exactly those
    // gain the adaptation step. The zero slots past the model's end never
    // count.
    const uint32_t scaled = (ac.code - ac.low + 1) * total - 1;
    uint16_t* cum = model.cum;
#if defined(__SSE2__)
    // cum[j] > floor(scaled / range) exactly when cum[j] * range > scaled,
    // which needs no division. Every cumulative frequency stays below 2^12
    // and range is at most 2^16, so the products and `scaled` fit signed
    // 32-bit lanes. Each product is made from 16-bit halves as
    // cum * (range & 7) + (cum * 8) * (range >> 3), one multiply-add. The
    // hits form a prefix, so the last one is the highest bit of their mask.
    static_assert(Scan % 8 == 0 && QuantumRescaleAbove + QuantumAdaptStep < 0x1000);
    const __m128i factors = _mm_set1_epi32(int32_t((range & 7) | (range >> 3) << 16));
    const __m128i wanted = _mm_set1_epi32(int32_t(scaled));
    constexpr uint32_t Vectors = Scan / 8;
    uint64_t hits = 0;
#pragma GCC unroll 8
    for (uint32_t v = 0; v < Vectors; ++v) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cum + 8 * v));
        __m128i c8 = _mm_slli_epi16(c, 3);
        __m128i low4 = _mm_madd_epi16(_mm_unpacklo_epi16(c, c8), factors);
        __m128i high4 = _mm_madd_epi16(_mm_unpackhi_epi16(c, c8), factors);
        __m128i hit = _mm_packs_epi32(_mm_cmpgt_epi32(low4, wanted), _mm_cmpgt_epi32(high4, wanted));
        hits |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_packs_epi16(hit, _mm_setzero_si128())))) << (8 * v);
    }
    const uint32_t i = 63 - uint32_t(__builtin_clzll(hits));
    // The entry's bounds are read before the adapted model is written back,
    // so that they need not wait for the stores. Entries 0..i gain the step.
    const uint32_t symbol = model.sym[i];
    const uint32_t upper = cum[i];
    const uint32_t lower = cum[i + 1];
    const __m128i found = _mm_set1_epi16(int16_t(i));
    const __m128i step = _mm_set1_epi16(QuantumAdaptStep);
#pragma GCC unroll 8
    for (uint32_t v = 0; v < Vectors; ++v) {
        const __m128i entry = _mm_add_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(int16_t(8 * v)));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cum + 8 * v));
        __m128i gains = _mm_andnot_si128(_mm_cmpgt_epi16(entry, found), step);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cum + 8 * v), _mm_add_epi16(c, gains));
    }
#else
    const uint32_t target = scaled / range;
    uint16_t above = 0;
    for (uint32_t j = 0; j < Scan; ++j) {
        uint16_t hit = cum[j] > target;
        above = uint16_t(above + hit);
        cum[j] = uint16_t(cum[j] + (hit << 3));
    }
    const uint32_t i = above - 1;
    const uint32_t symbol = model.sym[i];
    const uint32_t upper = cum[i] - QuantumAdaptStep;
    const uint32_t lower = cum[i + 1];
#endif
    static_assert(QuantumAdaptStep == 8);
    uint32_t high = (ac.low + DivideByTotal(upper * range, total) - 1) & 0xFFFF;
    uint32_t low = (ac.low + DivideByTotal(lower * range, total)) & 0xFFFF;

    // Renormalise in one step. The bitwise rule (shift while bit 15 of low
    // and high agree; else, while low is 01... and high 10..., clear that bit
    // of low, set it in high, flip it in code, and shift) always runs as k
    // shifts on agreeing leading bits followed by u underflow shifts: after
    // an underflow shift bit 15 of low is 0 and of high is 1 again. The u
    // underflow steps together leave the shifted values with bit 15 flipped
    // and nothing else changed.
    uint32_t code = ac.code;
    const uint32_t k = uint32_t(__builtin_clz(((low ^ high) << 16) | 0x8000));
    const uint32_t lowK = low << k, highK = (high << k) | ((1u << k) - 1);
    const uint32_t underflowRun = lowK & ~highK;  // bit 14 down: low 1, high 0
    const uint32_t u = uint32_t(__builtin_clz(~(underflowRun << 17) | 1));
    const uint32_t n = k + u;
    const uint32_t flip = u ? 0x8000 : 0;
    low = ((low << n) & 0xFFFF) ^ flip;
    high = (((high << n) | ((1u << n) - 1)) & 0xFFFF) ^ flip;
    code = (((code << n) | in.Take(n)) & 0xFFFF) ^ flip;
    ac.low = low;
    ac.high = high;
    ac.code = code;
    if (cum[0] > QuantumRescaleAbove) QuantumModelRescale(model);
    return symbol;
}

}  // namespace

CodecResult QuantumCreate(uint32_t* maxBlockSize, uint32_t windowExponent, int32_t decoderOption,
                          const void* fileCallbacks, CodecAlloc alloc, CodecFree release,
                          uint32_t* inputBufferSize, CodecHandle* slot) {
    if (windowExponent < 10 || windowExponent > 21) return CodecBadWindow;
    if (*maxBlockSize == 0 || *maxBlockSize > CodecMaxBlock) *maxBlockSize = CodecMaxBlock;
    *inputBufferSize = *maxBlockSize + QuantumInputSlack;
    if (!slot) return CodecOk;
    *slot = nullptr;
    auto* h = static_cast<QuantumHandle*>(alloc(sizeof(QuantumHandle)));
    if (!h) return CodecOutOfMemory;
    std::memset(h, 0, sizeof *h);
    h->window = static_cast<uint8_t*>(alloc(1u << windowExponent));
    if (!h->window) {
        release(h);
        return CodecOutOfMemory;
    }
    // Cleared once, so that a match reaching before the first byte of the
    // first folder copies zeros rather than whatever the heap held.
    std::memset(h->window, 0, size_t(1) << windowExponent);
    h->signature = QuantumSignature;
    h->alloc = alloc;
    h->release = release;
    h->fileCallbacks = fileCallbacks;
    h->decoderOption = decoderOption;
    h->maxBlockSize = *maxBlockSize;
    h->windowExponent = windowExponent;
    h->windowMask = (1u << windowExponent) - 1;
    InitDecoder(h);
    *slot = reinterpret_cast<CodecHandle>(h);
    return CodecOk;
}

CodecResult QuantumDecompress(CodecHandle handle, const uint8_t* input, uint32_t inputLength,
                              uint8_t* output, uint32_t* outputLength) {
    QuantumHandle* h = OwnHandle(handle);
    if (!h) return CodecBadHandle;
    if (*outputLength > h->maxBlockSize) return CodecBlockTooLarge;

    BitInput in{0, 0, 0, input, input + inputLength};
    ArithDecoder ac{0, 0xFFFF, 0};
    ac.code = in.Take(16);

    QuantumModel* models = h->models;
    uint8_t* const window = h->window;
    const uint32_t mask = h->windowMask;
    uint32_t position = h->windowPosition;
    uint8_t* out = output;
    uint32_t outLeft = *outputLength;
    bool overrun = false;

    while (outLeft > 0 && !in.Exhausted()) {
        uint32_t selector = DecodeSymbol<8>(models[QuantumModelSelector], ac, in);
        if (selector < 4) {
            uint8_t byte = uint8_t(DecodeSymbol<64>(models[QuantumModelLiteral0 + selector], ac, in) +
                                   (selector << 6));
            window[position] = byte;
            position = (position + 1) & mask;
            *out++ = byte;
            --outLeft;
            continue;
        }
        uint32_t length, slot;
        if (selector == QuantumSelectMatch3) {
            length = 3;
            slot = DecodeSymbol<48>(models[QuantumModelPosition3], ac, in);
        } else if (selector == QuantumSelectMatch4) {
            length = 4;
            slot = DecodeSymbol<48>(models[QuantumModelPosition4], ac, in);
        } else {
            uint32_t lengthSlot = DecodeSymbol<32>(models[QuantumModelLength], ac, in);
            length = QuantumSlots.lengthBase[lengthSlot] + in.Take(QuantumSlots.lengthExtra[lengthSlot]) + 5;
            slot = DecodeSymbol<48>(models[QuantumModelPosition5], ac, in);
        }
        uint32_t offset = QuantumSlots.positionBase[slot] + in.Take(QuantumSlots.positionExtra[slot]) + 1;
        if (length > outLeft) {
            // A match never runs past its block.
            overrun = true;
            outLeft = 0;
            break;
        }
        outLeft -= length;
        uint32_t source = (position - offset) & mask;
        if (offset >= 16 && source + length + 32 <= mask + 1 && position + length + 32 <= mask + 1 &&
            outLeft >= 32) {
            // Away from the window's end and from short periods: by chunks,
            // into the window and the output (which has room for them).
            CopyMatchChunks(window + position, window + source, length, out);
            position += length;
            out += length;
            continue;
        }
        // Offsets never exceed the window (the position models hold no
        // farther slot), and offset == window size reads the byte about to
        // be overwritten, which the byte-wise copy handles like any other.
        do {
            uint8_t byte = window[source];
            source = (source + 1) & mask;
            window[position] = byte;
            position = (position + 1) & mask;
            *out++ = byte;
        } while (--length);
    }

    h->windowPosition = position;
    if (in.Exhausted() || overrun) return CodecDataError;
    return CodecOk;
}

CodecResult QuantumReset(CodecHandle handle) {
    QuantumHandle* h = OwnHandle(handle);
    if (!h) return CodecBadHandle;
    InitDecoder(h);
    return CodecOk;
}

CodecResult QuantumDestroy(CodecHandle handle) {
    QuantumHandle* h = OwnHandle(handle);
    if (!h) return CodecBadHandle;
    h->signature = 0;
    CodecFree release = h->release;
    release(h->window);
    release(h);
    return CodecOk;
}
