// MSZIP codec: decoded against zlib as the independent encoder, plus
// hand-built streams for the cases an encoder never writes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "codecs/mszip_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

void* Alloc(uint32_t size) { return std::malloc(size); }
void Release(void* block) { std::free(block); }

struct Codec {
    CodecHandle handle = nullptr;
    explicit Codec(uint32_t maxBlock = 32768) {
        uint32_t inputSize = 0;
        EXPECT_EQ(MszipCreate(&maxBlock, Alloc, Release, &inputSize, &handle), CodecOk);
    }
    ~Codec() {
        if (handle) MszipDestroy(handle);
    }
};

// Writes deflate bits least significant first; Huffman codes go in first bit
// first, as the decoder reads them.
struct BitWriter {
    Bytes bytes{'C', 'K'};
    uint32_t bitPos = 16;
    void Put(uint32_t value, int n) {
        for (int i = 0; i < n; ++i, ++bitPos) {
            if (bitPos % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= uint8_t(1 << (bitPos % 8));
        }
    }
    void PutCode(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) Put((code >> i) & 1, 1);
    }
    void Align() { bitPos = uint32_t(bytes.size()) * 8; }
    void Raw(const Bytes& raw) {
        Align();
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        bitPos = uint32_t(bytes.size()) * 8;
    }
};

// Canonical codes for the given lengths.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
    uint32_t count[17] = {}, next[17] = {};
    for (uint8_t l : lengths) ++count[l];
    count[0] = 0;
    for (int k = 1, code = 0; k <= 16; ++k) next[k] = code = (code + count[k - 1]) << 1;
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

struct Code {
    std::vector<uint8_t> lengths;
    void Put(BitWriter& w, uint32_t symbol) const {
        ASSERT_LT(symbol, lengths.size());
        ASSERT_NE(lengths[symbol], 0) << "symbol " << symbol << " has no code";
        w.PutCode(CanonicalCodes(lengths)[symbol], lengths[symbol]);
    }
};

// deflate's fixed code.
Code FixedLiterals() {
    Code c{std::vector<uint8_t>(288)};
    for (int i = 0; i < 288; ++i) c.lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return c;
}
const Code FixedDistances{std::vector<uint8_t>(32, 5)};

// Block headers.
void Fixed(BitWriter& w, bool last) {
    w.Put(last, 1);
    w.Put(1, 2);
}
void Stored(BitWriter& w, bool last, uint16_t len, uint16_t nlen, const Bytes& data) {
    w.Put(last, 1);
    w.Put(0, 2);
    w.Raw({uint8_t(len), uint8_t(len >> 8), uint8_t(nlen), uint8_t(nlen >> 8)});
    w.Raw(data);
}

// A complete code-length code over all 19 symbols: 0-12 four bits, 13-18 five.
const Code CodeLengthCode = [] {
    Code c{std::vector<uint8_t>(19, 5)};
    for (int i = 0; i <= 12; ++i) c.lengths[i] = 4;
    return c;
}();

struct LengthSymbol {
    uint32_t symbol;  // 0..18
    uint32_t extra;   // the repeat bits of 16, 17, 18
};

// The plain run-length form of a length sequence: zero runs as 17/18.
std::vector<LengthSymbol> RunLengths(const std::vector<uint8_t>& lengths) {
    std::vector<LengthSymbol> out;
    for (size_t i = 0; i < lengths.size();) {
        size_t run = 0;
        while (i + run < lengths.size() && lengths[i + run] == 0 && run < 138) ++run;
        if (run >= 11) {
            out.push_back({18, uint32_t(run - 11)});
        } else if (run >= 3) {
            out.push_back({17, uint32_t(run - 3)});
        } else {
            out.push_back({lengths[i], 0});
            run = 1;
        }
        i += run;
    }
    return out;
}

// A dynamic block header: HLIT/HDIST from the counts, all 19 code-length
// lengths sent, then the given code-length symbols.
void Dynamic(BitWriter& w, bool last, uint32_t literalCount, uint32_t distanceCount,
             const std::vector<LengthSymbol>& symbols, const Code& clCode = CodeLengthCode) {
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w.Put(last, 1);
    w.Put(2, 2);
    w.Put(literalCount - 257, 5);
    w.Put(distanceCount - 1, 5);
    w.Put(19 - 4, 4);
    for (int s : order) w.Put(clCode.lengths[s], 3);
    static const int extraBits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
    for (const LengthSymbol& s : symbols) {
        clCode.Put(w, s.symbol);
        w.Put(s.extra, extraBits[s.symbol]);
    }
}
void Dynamic(BitWriter& w, bool last, const Code& lit, const Code& dist) {
    std::vector<uint8_t> all = lit.lengths;
    all.insert(all.end(), dist.lengths.begin(), dist.lengths.end());
    Dynamic(w, last, uint32_t(lit.lengths.size()), uint32_t(dist.lengths.size()), RunLengths(all));
}

// A match: length symbol with its extra bits, distance code with its extra.
void Match(BitWriter& w, const Code& lit, const Code& dist, uint32_t lengthSymbol, uint32_t lengthExtra,
           int lengthExtraBits, uint32_t distCode, uint32_t distExtra, int distExtraBits) {
    lit.Put(w, lengthSymbol);
    w.Put(lengthExtra, lengthExtraBits);
    dist.Put(w, distCode);
    w.Put(distExtra, distExtraBits);
}

void Literals(BitWriter& w, const Code& lit, const std::string& text) {
    for (unsigned char c : text) lit.Put(w, c);
}

// A final fixed block: literals, one match (distance code with its extra
// bits), end of block.
Bytes FixedMatchBlock(const std::string& text, uint32_t lengthSymbol, uint32_t distCode, uint32_t distExtra,
                      int distExtraBits) {
    static const Code fixed = FixedLiterals();
    BitWriter w;
    Fixed(w, true);
    Literals(w, fixed, text);
    Match(w, fixed, FixedDistances, lengthSymbol, 0, 0, distCode, distExtra, distExtraBits);
    fixed.Put(w, 256);
    return w.bytes;
}

// A small dynamic code: literals a-d, end of block and length symbols 257
// (length 3) and 258 (length 4), all three bits long (6 of 8 codes, so 259
// and 260 complete it at four bits).
Code SmallLiterals() {
    Code c{std::vector<uint8_t>(261)};
    for (int s : {int('a'), int('b'), int('c'), int('d'), 256, 257}) c.lengths[s] = 3;
    c.lengths[258] = 3;
    c.lengths[259] = c.lengths[260] = 4;
    return c;
}

struct Decoded {
    CodecResult result;
    Bytes out;
};

// Decodes one block into a ring buffer whose previous contents are `history`
// (the previous block's 32768 bytes), with the given capacity.
Decoded Decode(const Bytes& block, uint32_t capacity = 32768, const Bytes& history = {}) {
    Codec codec;
    Bytes ring(32768, 0x5A);
    std::copy(history.begin(), history.end(), ring.begin());
    uint32_t length = capacity;
    const Bytes before = ring;
    CodecResult r = MszipDecompress(codec.handle, block.data(), uint32_t(block.size()), ring.data(), &length);
    EXPECT_LE(length, capacity);
    // The rest of the buffer is history still to be read: untouched.
    EXPECT_TRUE(std::equal(ring.begin() + length, ring.end(), before.begin() + length));
    return {r, Bytes(ring.begin(), ring.begin() + length)};
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------- oracle --

Bytes MakeCorpus(const std::string& kind, size_t size) {
    std::mt19937 rng(12345);
    Bytes data(size);
    if (kind == "random") {
        for (auto& b : data) b = uint8_t(rng());
    } else if (kind == "text") {
        static const char* words[] = {"the ",  "cabinet ", "folder ", "block ",  "of ",    "data ",  "and ",
                                      "file ", "reader ",  "window ", "match\n", "length ", "code, ", "a "};
        size_t i = 0;
        while (i < size)
            for (const char* p = words[rng() % 14]; *p && i < size; ++p) data[i++] = uint8_t(*p);
    } else if (kind == "repetitive") {
        for (size_t i = 0; i < size; ++i) data[i] = uint8_t((i / 700) % 3 ? 'x' : "0123456"[i % 7]);
    } else {  // mixed: runs, short-distance patterns, random stretches, far copies
        for (size_t i = 0; i < size;) {
            size_t n = 1 + rng() % 3000;
            int mode = int(rng() % 4);
            for (size_t j = 0; j < n && i < size; ++j, ++i) {
                if (mode == 0) data[i] = uint8_t(rng());
                else if (mode == 1) data[i] = uint8_t(j % (2 + rng() % 2) + 'A');
                else if (mode == 2 && i >= 30000) data[i] = data[i - 30000 + rng() % 2];
                else data[i] = uint8_t("abcdefgh"[(i * 7 + j / 5) % 8]);
            }
        }
    }
    return data;
}

// "CK" and one raw deflate stream of data[0..n), with an optional dictionary
// of the 32768 bytes before it.
Bytes DeflateBlock(const uint8_t* data, size_t n, const uint8_t* dictionary, int level, int strategy) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    if (dictionary) deflateSetDictionary(&s, dictionary, 32768);
    Bytes out(deflateBound(&s, uLong(n)) + 2);
    out[0] = 'C';
    out[1] = 'K';
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = uInt(n);
    s.next_out = out.data() + 2;
    s.avail_out = uInt(out.size() - 2);
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(2 + s.total_out);
    deflateEnd(&s);
    return out;
}

// Each 32 KB block its own stream with the previous block as dictionary.
std::vector<Bytes> CompressFolder(const Bytes& data, int level, int strategy) {
    std::vector<Bytes> blocks;
    for (size_t pos = 0; pos < data.size(); pos += 32768)
        blocks.push_back(DeflateBlock(data.data() + pos, std::min<size_t>(32768, data.size() - pos),
                                      pos ? data.data() + pos - 32768 : nullptr, level, strategy));
    return blocks;
}

struct OracleCase {
    const char* kind;
    size_t size;
    int level;
    int strategy;
};

class MszipOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(MszipOracle, EveryBlockMatchesThroughOneRing) {
    const OracleCase& c = GetParam();
    Bytes data = MakeCorpus(c.kind, c.size);
    std::vector<Bytes> blocks = CompressFolder(data, c.level, c.strategy);
    Codec codec;
    Bytes ring(32768);
    for (size_t b = 0; b < blocks.size(); ++b) {
        uint32_t length = 32768;
        ASSERT_EQ(MszipDecompress(codec.handle, blocks[b].data(), uint32_t(blocks[b].size()), ring.data(), &length),
                  CodecOk)
            << "block " << b;
        size_t expected = std::min<size_t>(32768, data.size() - b * 32768);
        ASSERT_EQ(length, expected) << "block " << b;
        ASSERT_EQ(0, std::memcmp(ring.data(), data.data() + b * 32768, length)) << "block " << b;
    }
    EXPECT_EQ(MszipReset(codec.handle), CodecOk);
}

INSTANTIATE_TEST_SUITE_P(
    Corpora, MszipOracle,
    ::testing::Values(OracleCase{"random", 200000, 6, Z_DEFAULT_STRATEGY},  // stored blocks
                      OracleCase{"text", 300000, 9, Z_DEFAULT_STRATEGY}, OracleCase{"text", 100000, 1, Z_FIXED},
                      OracleCase{"text", 100000, 6, Z_HUFFMAN_ONLY},
                      OracleCase{"repetitive", 300000, 9, Z_DEFAULT_STRATEGY},
                      OracleCase{"repetitive", 100000, 6, Z_RLE},
                      OracleCase{"mixed", 600000, 6, Z_DEFAULT_STRATEGY},
                      OracleCase{"mixed", 200000, 1, Z_DEFAULT_STRATEGY},
                      OracleCase{"mixed", 200000, 9, Z_FIXED}),
    [](const auto& info) {
        return std::string(info.param.kind) + "_level" + std::to_string(info.param.level) + "_strategy" +
               std::to_string(info.param.strategy);
    });

// -------------------------------------------------------- interface -------

// An allocator that fails from the nth call on and never really frees, so a
// destroyed handle can still be inspected.
struct CountingAllocator {
    static inline int calls, failAt, frees;
    static inline std::vector<void*> blocks;
    static void* Alloc(uint32_t size) {
        if (++calls >= failAt) return nullptr;
        blocks.push_back(std::malloc(size));
        return blocks.back();
    }
    static void Free(void*) { ++frees; }
    static void Reset(int failAtCall) {
        for (void* b : blocks) std::free(b);
        blocks.clear();
        calls = frees = 0;
        failAt = failAtCall;
    }
};

TEST(MszipInterface, CreateSettlesSizesAndAnswersSizeQueries) {
    struct {
        uint32_t requested, settled;
    } cases[] = {{0, 32768}, {1, 1}, {32768, 32768}, {32769, 32768}, {0xFFFFFFFF, 32768}};
    for (auto c : cases) {
        uint32_t maxBlock = c.requested, inputSize = 0;
        EXPECT_EQ(MszipCreate(&maxBlock, Alloc, Release, &inputSize, nullptr), CodecOk);
        EXPECT_EQ(maxBlock, c.settled);
        EXPECT_EQ(inputSize, c.settled + 12);
    }
}

TEST(MszipInterface, FailedAllocationReleasesEverythingAndLeavesSlotEmpty) {
    for (int failAt : {1, 2}) {
        CountingAllocator::Reset(failAt);
        uint32_t maxBlock = 0, inputSize = 0;
        CodecHandle slot = reinterpret_cast<CodecHandle>(&maxBlock);
        EXPECT_EQ(MszipCreate(&maxBlock, CountingAllocator::Alloc, CountingAllocator::Free, &inputSize, &slot),
                  CodecOutOfMemory);
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(CountingAllocator::frees, failAt - 1);
    }
    CountingAllocator::Reset(1000);
}

TEST(MszipInterface, ForeignAndDestroyedHandlesAreRefused) {
    CountingAllocator::Reset(1000);
    uint32_t maxBlock = 0, inputSize = 0;
    CodecHandle handle = nullptr;
    ASSERT_EQ(MszipCreate(&maxBlock, CountingAllocator::Alloc, CountingAllocator::Free, &inputSize, &handle),
              CodecOk);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(handle), MszipSignature);
    ASSERT_EQ(MszipDestroy(handle), CodecOk);
    EXPECT_EQ(CountingAllocator::frees, 2);
    Bytes block{'C', 'K', 3, 0}, out(32768);
    uint32_t length = 32768;
    for (CodecHandle h : {handle, CodecHandle(nullptr)}) {
        EXPECT_EQ(MszipDecompress(h, block.data(), 4, out.data(), &length), CodecBadHandle);
        EXPECT_EQ(MszipReset(h), CodecBadHandle);
        EXPECT_EQ(MszipDestroy(h), CodecBadHandle);
    }
    CountingAllocator::Reset(1000);
}

TEST(MszipInterface, InputAboveMaxBlockPlusTwelveIsTooLarge) {
    Codec codec(1000);
    Bytes block(1013, 0), out(32768);
    block[0] = 'C';
    block[1] = 'K';
    uint32_t length = 1000;
    EXPECT_EQ(MszipDecompress(codec.handle, block.data(), 1013, out.data(), &length), CodecBlockTooLarge);
    // 1012 is accepted: an empty final fixed block follows "CK".
    block[2] = 0x03;
    length = 1000;
    EXPECT_EQ(MszipDecompress(codec.handle, block.data(), 1012, out.data(), &length), CodecOk);
    EXPECT_EQ(length, 0u);
}

// ------------------------------------------------------ hand-built --------

struct StreamCase {
    const char* name;
    Bytes block;
    uint32_t capacity;
    CodecResult result;
    Bytes expected;  // the bytes produced (also on failure)
};

std::vector<StreamCase> StreamCases() {
    const Code fixed = FixedLiterals();
    std::vector<StreamCase> cases;
    auto add = [&](const char* name, const BitWriter& w, uint32_t capacity, CodecResult result,
                   const std::string& expected) { cases.push_back({name, w.bytes, capacity, result, Text(expected)}); };

    cases.push_back({"empty input", {}, 32768, CodecDataError, {}});
    cases.push_back({"one byte", {'C'}, 32768, CodecDataError, {}});
    cases.push_back({"wrong signature", {'C', 'J', 3, 0}, 32768, CodecDataError, {}});
    cases.push_back({"zero capacity still needs the signature", {'K', 'C'}, 0, CodecDataError, {}});
    cases.push_back({"zero capacity with signature", {'C', 'K', 0xFF, 0xFF}, 0, CodecOk, {}});
    // Nothing after "CK" reads as zeros: a stored header of zeros, NLEN wrong.
    cases.push_back({"no deflate data", {'C', 'K'}, 32768, CodecDataError, {}});
    {
        BitWriter w;
        w.Put(1, 1);
        w.Put(3, 2);
        add("block type 3", w, 32768, CodecDataError, "");
    }
    {
        BitWriter w;
        Stored(w, false, 3, 0xFFFC, Text("abc"));
        Stored(w, true, 2, 0xFFFD, Text("de"));
        w.Raw(Text("ignored"));
        add("stored blocks", w, 32768, CodecOk, "abcde");
    }
    {
        BitWriter w;
        Fixed(w, false);
        Literals(w, fixed, "xy");
        fixed.Put(w, 256);
        Stored(w, true, 1, 0xFFFE, Text("z"));  // starts at the next byte boundary
        add("stored after fixed", w, 32768, CodecOk, "xyz");
    }
    {
        BitWriter w;
        Stored(w, true, 3, 0xFFFD, Text("abc"));
        add("stored with bad NLEN", w, 32768, CodecDataError, "");
    }
    {
        BitWriter w;
        Stored(w, true, 4, 0xFFFB, Text("abc"));
        add("stored LEN past the input", w, 32768, CodecDataError, "");
    }
    {
        BitWriter w;
        Stored(w, true, 5, 0xFFFA, Text("abcde"));
        add("stored cut at the capacity", w, 3, CodecOk, "abc");
    }
    // A fixed block of literals, then one more symbol (-1: none).
    auto fixedCase = [&](const char* name, bool last, const std::string& text, int symbol, uint32_t capacity,
                         CodecResult result, const std::string& expected) {
        BitWriter w;
        Fixed(w, last);
        Literals(w, fixed, text);
        if (symbol >= 0) fixed.Put(w, uint32_t(symbol));
        add(name, w, capacity, result, expected);
    };
    fixedCase("fixed literals", true, "hello", 256, 32768, CodecOk, "hello");
    fixedCase("no final block, output full", false, "abcdefgh", -1, 5, CodecOk, "abcde");
    fixedCase("fixed literal/length symbol 286", true, "ab", 286, 32768, CodecDataError, "ab");
    fixedCase("fixed literal/length symbol 287", true, "", 287, 32768, CodecDataError, "");
    // Once the capacity is reached nothing more is read, not even the invalid
    // code that follows.
    fixedCase("stop at capacity before an invalid code", true, "abc", 287, 3, CodecOk, "abc");
    cases.push_back({"fixed distance code 30", FixedMatchBlock("a", 257, 30, 0, 0), 32768, CodecDataError, Text("a")});
    cases.push_back({"fixed distance code 31", FixedMatchBlock("a", 257, 31, 0, 0), 32768, CodecDataError, Text("a")});
    // Length 10 at distance 1, cut after four bytes.
    cases.push_back({"match cut at the capacity", FixedMatchBlock("a", 264, 0, 0, 0), 4, CodecOk, Text("aaaa")});
    // Length 3 at distance 8, cut after one byte.
    cases.push_back({"short match cut at the capacity", FixedMatchBlock("abcdefgh", 257, 5, 1, 1), 9, CodecOk,
                     Text("abcdefgha")});
    // Longest match at the longest distance, 32768: every byte comes from the
    // same offset of the previous block (0x5A here).
    cases.push_back({"distance 32768", FixedMatchBlock("", 285, 29, 8191, 13), 32768, CodecOk, Bytes(258, 0x5A)});
    {
        const Code lit = SmallLiterals();
        Code dist{std::vector<uint8_t>(1, 1)};  // one distance code, one bit long
        BitWriter w;
        Dynamic(w, true, lit, dist);
        Literals(w, lit, "abcd");
        Match(w, lit, dist, 258, 0, 0, 0, 0, 0);  // length 4, distance 1
        lit.Put(w, 256);
        add("one-bit distance code", w, 32768, CodecOk, "abcddddd");
    }
    {
        Code lit = SmallLiterals();
        lit.lengths[260] = 0;
        BitWriter w;
        Dynamic(w, true, lit, Code{{1, 1}});
        add("incomplete literal/length code", w, 32768, CodecDataError, "");
    }
    {
        BitWriter w;
        Dynamic(w, true, SmallLiterals(), Code{{2, 2, 2}});
        add("incomplete distance code", w, 32768, CodecDataError, "");
    }
    {
        BitWriter w;
        Dynamic(w, true, SmallLiterals(), Code{{1, 1, 1}});
        add("over-subscribed distance code", w, 32768, CodecDataError, "");
    }
    {
        Code lit = SmallLiterals();
        lit.lengths['e'] = 3;
        BitWriter w;
        Dynamic(w, true, lit, Code{{1, 1}});
        add("over-subscribed literal/length code", w, 32768, CodecDataError, "");
    }
    {
        // Symbols 0-257 are the literal/length lengths, 258-261 the distance
        // lengths. A 16 first repeats 0; the final 16 repeats the length of
        // 256 five times, over 257 and the four distance codes.
        const Code lit = [] {
            Code c{std::vector<uint8_t>(258)};
            c.lengths['a'] = c.lengths['b'] = c.lengths[256] = c.lengths[257] = 2;
            return c;
        }();
        const Code dist{std::vector<uint8_t>(4, 2)};
        std::vector<LengthSymbol> lengths = {{16, 0}, {18, 94 - 11}, {2, 0},  {2, 0},
                                             {18, 127}, {18, 19 - 11}, {2, 0}, {16, 5 - 3}};
        BitWriter w;
        Dynamic(w, true, 258, 4, lengths);
        Literals(w, lit, "ab");
        Match(w, lit, dist, 257, 0, 0, 1, 0, 0);  // length 3, distance 2
        lit.Put(w, 256);
        add("16 first, repeat spanning both codes", w, 32768, CodecOk, "ababa");

        BitWriter past;
        lengths.back() = {16, 6 - 3};
        Dynamic(past, true, 258, 4, lengths);
        add("repeat past the last length", past, 32768, CodecDataError, "");
    }
    struct {
        const char* name;
        uint32_t literalCount, distanceCount;
    } tooMany[] = {{"287 literal/length codes", 287, 1},
                   {"288 literal/length codes", 288, 1},
                   {"31 distance codes", 257, 31},
                   {"32 distance codes", 257, 32}};
    for (const auto& t : tooMany) {
        BitWriter w;
        Dynamic(w, true, t.literalCount, t.distanceCount, {});
        add(t.name, w, 32768, CodecDataError, "");
    }
    {
        Code clCode = CodeLengthCode;
        clCode.lengths[18] = 0;
        BitWriter w;
        Dynamic(w, true, 257, 1, {{17, 0}}, clCode);
        add("incomplete code-length code", w, 32768, CodecDataError, "");
    }
    {
        BitWriter w;
        Dynamic(w, true, Code{std::vector<uint8_t>(257)}, Code{{1, 1}});
        add("no literal/length codes at all", w, 32768, CodecDataError, "");
    }
    {
        Code lit{std::vector<uint8_t>(258)};
        lit.lengths['a'] = lit.lengths['b'] = lit.lengths[256] = lit.lengths[257] = 2;
        const Code noDistances{{0}};
        BitWriter literalsOnly;
        Dynamic(literalsOnly, true, lit, noDistances);
        Literals(literalsOnly, lit, "abba");
        lit.Put(literalsOnly, 256);
        add("no distance codes, literals only", literalsOnly, 32768, CodecOk, "abba");

        BitWriter withMatch;
        Dynamic(withMatch, true, lit, noDistances);
        Literals(withMatch, lit, "ab");
        lit.Put(withMatch, 257);
        withMatch.Put(0, 1);
        add("no distance codes, then a length code", withMatch, 32768, CodecDataError, "ab");
    }
    {
        // The literal/length code's table at root 9 bits must fit 800 entries,
        // whatever table the decoder builds. Short codes of lengths 1-7 leave
        // four 9-bit prefixes; one holds codes of 10-14 bits and two of 15,
        // the others 64 codes of 15 bits each: four sub-tables of 64, 768
        // entries. With lengths 1-6, 8 and 9 five prefixes remain: 832.
        auto longCodes = [](std::vector<uint8_t> shortLengths, uint32_t fifteen) {
            Code c{std::vector<uint8_t>(286)};
            std::vector<uint8_t> all = shortLengths;
            for (uint8_t l = 10; l <= 14; ++l) all.push_back(l);
            all.insert(all.end(), fifteen, 15);
            c.lengths[256] = all[0];  // end of block: the 1-bit code
            for (uint32_t i = 1, s = 0; i < all.size(); ++i, ++s) c.lengths[s == 256 ? ++s : s] = all[i];
            return c;
        };
        const Code fits = longCodes({1, 2, 3, 4, 5, 6, 7}, 2 + 3 * 64);
        const Code tooBig = longCodes({1, 2, 3, 4, 5, 6, 8, 9}, 2 + 4 * 64);
        BitWriter accepted, refused;
        Dynamic(accepted, true, fits, Code{{1, 1}});
        fits.Put(accepted, 256);
        add("literal/length table of 768 entries at root 9", accepted, 32768, CodecOk, "");
        Dynamic(refused, true, tooBig, Code{{1, 1}});
        tooBig.Put(refused, 256);
        add("literal/length table of 832 entries at root 9", refused, 32768, CodecDataError, "");
    }
    {
        // Fixed blocks before and after a dynamic one share nothing with it.
        const Code lit = SmallLiterals();
        BitWriter w;
        Fixed(w, false);
        Literals(w, fixed, "Q");
        fixed.Put(w, 256);
        Dynamic(w, false, lit, Code{{1, 1}});
        Literals(w, lit, "cd");
        lit.Put(w, 256);
        Fixed(w, true);
        Literals(w, fixed, "R");
        Match(w, fixed, FixedDistances, 258, 0, 0, 1, 0, 0);  // length 4, distance 2
        fixed.Put(w, 256);
        add("fixed, dynamic, fixed", w, 32768, CodecOk, "QcdRdRdR");
    }
    return cases;
}

class MszipStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(MszipStream, DecodesAsExpected) {
    const StreamCase& c = GetParam();
    Decoded d = Decode(c.block, c.capacity);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(HandBuilt, MszipStream, ::testing::ValuesIn(StreamCases()), [](const auto& info) {
    std::string name;
    for (char ch : std::string(info.param.name)) name += std::isalnum(uint8_t(ch)) ? ch : '_';
    return name;
});

// The ring: a distance beyond the bytes written in this block reads the
// previous block's bytes at the end of the same buffer, wrapping to its start.
TEST(MszipHistory, DistanceBeyondThisBlockReadsThePreviousOne) {
    Bytes history(32768);
    for (size_t i = 0; i < history.size(); ++i) history[i] = uint8_t('A' + i % 26);
    ASSERT_EQ(history[32767], 'H');
    struct {
        uint32_t code, extra;
        int extraBits;
        const char* expected;
    } cases[] = {
        {2, 0, 0, "xyzxyzx"},        // distance 3 = bytes written: the block's first byte
        {3, 0, 0, "xyzHxyz"},        // distance 4: the previous block's last byte, then wrap
        {29, 8191, 13, "xyzDEFG"},   // distance 32768: the same offsets one block back
        {28, 0, 13, "xyzGHIJ"},      // distance 16385
    };
    for (const auto& c : cases) {
        Decoded d = Decode(FixedMatchBlock("xyz", 258, c.code, c.extra, c.extraBits), 32768, history);  // length 4
        EXPECT_EQ(d.result, CodecOk);
        EXPECT_EQ(d.out, Text(c.expected)) << "distance code " << c.code;
    }
}

// A block longer than the capacity is cut there without error, whether it is
// made of literals, matches or stored bytes; the caller compares sizes.
TEST(MszipCapacity, OverlongBlockReturnsExactlyTheCapacity) {
    Bytes data = MakeCorpus("mixed", 40000);
    Bytes whole = DeflateBlock(data.data(), data.size(), nullptr, 6, Z_DEFAULT_STRATEGY);
    for (uint32_t capacity : {32768u, 1000u, 1u}) {
        Decoded d = Decode(whole, capacity);
        EXPECT_EQ(d.result, CodecOk);
        ASSERT_EQ(d.out.size(), capacity);
        EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), data.begin()));
    }
}

// ----------------------------------------------------- table builder ------

// Follows a code through the table levels as the decoder does; returns the
// final entry and the bits it took in total.
std::pair<MszipEntry, uint32_t> Lookup(const MszipEntry* area, uint32_t root, uint32_t reversedCode) {
    MszipEntry e = area[reversedCode & ((1u << root) - 1)];
    uint32_t used = 0;
    while (MszipEntryOp(e) > MszipOpLiteral && MszipEntryOp(e) != MszipOpInvalid) {
        used += MszipEntryBits(e);
        uint32_t j = MszipEntryOp(e) - MszipOpLiteral;
        e = area[MszipEntryValue(e) + ((reversedCode >> used) & ((1u << j) - 1))];
    }
    return {e, used + MszipEntryBits(e)};
}

uint32_t Reverse(uint32_t code, uint32_t length) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < length; ++i) r |= ((code >> i) & 1) << (length - 1 - i);
    return r;
}

TEST(MszipTable, EverySymbolDecodesThroughItsLevels) {
    std::vector<uint8_t> skewed(16);  // lengths 1..15 and a second 15: complete
    for (int i = 0; i < 15; ++i) skewed[i] = uint8_t(i + 1);
    skewed[15] = 15;
    std::vector<uint8_t> fixedLengths = FixedLiterals().lengths;
    struct {
        std::vector<uint8_t> lengths;
        uint32_t root, capacity, expectedRoot;
    } cases[] = {{skewed, 6, 150, 6}, {skewed, 2, 100, 2}, {fixedLengths, 9, 520, 9}, {fixedLengths, 7, 800, 7},
                 {{3, 3, 3, 3, 3, 3, 3, 3}, 9, 8, 3}, {{0, 12, 12}, 1, 4096, 12}};
    for (const auto& c : cases) {
        std::vector<MszipEntry> area(c.capacity);
        uint32_t root = 0;
        uint32_t n = uint32_t(c.lengths.size());
        MszipTableResult r = MszipBuildTable(c.lengths.data(), n, n, nullptr, nullptr, area.data(), c.capacity,
                                             c.root, &root);
        ASSERT_EQ(r, c.lengths.size() == 3 ? MszipTableIncomplete : MszipTableOk);
        EXPECT_EQ(root, c.expectedRoot);
        std::vector<uint32_t> codes = CanonicalCodes(c.lengths);
        for (uint32_t s = 0; s < n; ++s) {
            if (!c.lengths[s]) continue;
            auto [e, bits] = Lookup(area.data(), root, Reverse(codes[s], c.lengths[s]));
            EXPECT_EQ(MszipEntryValue(e), s);
            EXPECT_EQ(bits, c.lengths[s]);
        }
    }
}

TEST(MszipTable, Results) {
    struct {
        std::vector<uint8_t> lengths;
        uint32_t capacity;
        MszipTableResult result;
        uint32_t root;
    } cases[] = {
        {{0, 0, 0}, 10, MszipTableOk, 0},                      // no codes: no table
        {{0, 1}, 10, MszipTableOk, 1},                         // one one-bit code
        {{1, 1}, 10, MszipTableOk, 1},
        {{2, 2, 2}, 10, MszipTableIncomplete, 2},
        {{0, 2}, 10, MszipTableIncomplete, 2},                 // one code, two bits long
        {{1, 1, 1}, 10, MszipTableOverSubscribed, 1},
        {{1, 2, 2, 3}, 10, MszipTableOverSubscribed, 2},
        {{1, 2, 3, 4, 5, 6, 7, 8, 8}, 15, MszipTableAreaExhausted, 2},  // four tables of 4
        {{1, 2, 3, 4, 5, 6, 7, 8, 8}, 16, MszipTableOk, 2},
    };
    for (const auto& c : cases) {
        std::vector<MszipEntry> area(c.capacity);
        uint32_t root = 99;
        uint32_t n = uint32_t(c.lengths.size());
        EXPECT_EQ(MszipBuildTable(c.lengths.data(), n, n, nullptr, nullptr, area.data(), c.capacity, 2, &root),
                  c.result);
        EXPECT_EQ(root, c.root);
    }
}

// The entries a code's tables take, worked out from its length counts, are
// the entries the builder really takes: the least capacity it accepts. Random
// complete codes (grown by splitting leaves) and incomplete ones, at small
// roots for several levels of sub-tables and at the decoder's roots.
TEST(MszipTable, EntriesFromCountsMatchTheBuilder) {
    std::mt19937 random(1951);
    std::vector<MszipEntry> area(1u << 16);
    for (int round = 0; round < 300; ++round) {
        const uint32_t symbols = round % 3 == 0 ? 30 : round % 3 == 1 ? 286 : 2 + random() % 40;
        const uint32_t maxLength = 4 + random() % 12;
        std::vector<uint8_t> leaves{0};
        const uint32_t codes = std::min(2 + uint32_t(random()) % (symbols - 1), 1u << maxLength);
        while (leaves.size() < codes) {
            uint32_t i = random() % leaves.size();
            if (leaves[i] >= maxLength) continue;
            ++leaves[i];
            leaves.push_back(leaves[i]);
        }
        if (round % 5 == 4) leaves.erase(std::max_element(leaves.begin(), leaves.end()));  // incomplete
        std::vector<uint8_t> lengths(symbols, 0);
        std::vector<uint32_t> slots(symbols);
        for (uint32_t i = 0; i < symbols; ++i) slots[i] = i;
        std::shuffle(slots.begin(), slots.end(), random);
        for (size_t i = 0; i < leaves.size(); ++i) lengths[slots[i]] = leaves[i];
        for (uint32_t root : {2u, 3u, 6u, 9u, 11u}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " root " << root);
            uint32_t entries = MszipTableEntries(lengths.data(), symbols, root), bits = 0;
            EXPECT_NE(MszipBuildTable(lengths.data(), symbols, symbols, nullptr, nullptr, area.data(), entries,
                                      root, &bits),
                      MszipTableAreaExhausted);
            EXPECT_EQ(MszipBuildTable(lengths.data(), symbols, symbols, nullptr, nullptr, area.data(), entries - 1,
                                      root, &bits),
                      MszipTableAreaExhausted);
        }
        // The decoder's own areas always hold complete codes.
        if (round % 5 != 4) {
            uint32_t bits = 0;
            EXPECT_EQ(MszipBuildTable(lengths.data(), symbols, symbols, nullptr, nullptr, area.data(),
                                      symbols == 30 ? MszipDecodeDistanceArea : MszipDecodeLiteralArea,
                                      symbols == 30 ? MszipDecodeDistanceRoot : MszipDecodeLiteralRoot, &bits),
                      MszipTableOk);
        }
    }
}

// The unused codes of an incomplete code decode to invalid entries.
TEST(MszipTable, UnusedCodesAreInvalid) {
    const uint8_t lengths[] = {2, 2, 2};
    MszipEntry area[4];
    uint32_t root = 0;
    ASSERT_EQ(MszipBuildTable(lengths, 3, 3, nullptr, nullptr, area, 4, 7, &root), MszipTableIncomplete);
    EXPECT_EQ(MszipEntryOp(area[Reverse(3, 2)]), MszipOpInvalid);
}

}  // namespace
