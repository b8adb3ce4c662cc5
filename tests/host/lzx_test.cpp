// LZX: the compressor's cabinets read back by our decoder, cabextract and 7zz;
// the decoder's edge cases on frames built bit by bit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "unpack/cab_client.h"
#include "pack/cabinet_writer.h"
#include "codecs/codecs.h"
#include "pack/folder_encoder.h"
#include "tool_test_support.h"

using namespace testsupport;

namespace {

void* Alloc(uint32_t size) { return std::malloc(size); }
void Release(void* block) { std::free(block); }

// An LZX codec for one folder, freed at the end of the test.
class Decoder {
public:
    explicit Decoder(uint32_t windowBits, uint32_t maxBlock = 32768) {
        uint32_t inputSize;
        EXPECT_EQ(LzxCreate(&maxBlock, 1u << windowBits, nullptr, Alloc, Release, &inputSize, &handle_), CodecOk);
    }
    ~Decoder() {
        if (handle_) LzxDestroy(handle_);
    }
    // One frame: the result, and the bytes when it succeeded.
    CodecResult Frame(const Bytes& input, uint32_t size, Bytes* out = nullptr) {
        Bytes buffer(size + 1, 0xCC);
        uint32_t length = size;
        CodecResult r = LzxDecompress(handle_, input.data(), uint32_t(input.size()), buffer.data(), &length);
        EXPECT_EQ(length, r == CodecOk ? size : 0u);
        EXPECT_EQ(buffer[size], 0xCC) << "wrote past the request";
        if (out) out->assign(buffer.begin(), buffer.begin() + length);
        return r;
    }
    CodecHandle handle() const { return handle_; }

private:
    CodecHandle handle_ = nullptr;
};

Bytes DecodeBlocks(const std::vector<EncodedBlock>& blocks, int windowBits) {
    Decoder decoder{uint32_t(windowBits)};
    Bytes all;
    for (const auto& block : blocks) {
        Bytes part;
        EXPECT_EQ(decoder.Frame(block.data, block.uncompressedSize, &part), CodecOk);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// ---- Inputs of the round trips ----

Bytes RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

Bytes Concatenate(const std::vector<fs::path>& paths, size_t limit) {
    Bytes out;
    for (const auto& p : paths) {
        Bytes data = ReadFile(p);
        out.insert(out.end(), data.begin(), data.end());
        if (out.size() >= limit) break;
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

// x86 code: 32-bit Windows libraries of this machine.
Bytes X86Code(size_t limit) {
    const fs::path dir = "/usr/lib/i386-linux-gnu/wine/i386-windows";
    std::vector<fs::path> paths;
    for (const char* name : {"kernelbase.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "comctl32.dll"})
        paths.push_back(dir / name);
    Bytes code = Concatenate(paths, limit);
    EXPECT_GE(code.size(), limit / 2) << "x86 libraries missing under " << dir;
    return code;
}

Bytes Text(size_t limit) {
    std::vector<fs::path> paths;
    for (auto& e : fs::directory_iterator("/usr/share/common-licenses")) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    Bytes text = Concatenate(paths, limit);
    while (text.size() < limit) text.insert(text.end(), text.begin(), text.begin() + std::min(text.size(), limit - text.size()));
    return text;
}

Bytes Runs(size_t size) {
    Bytes out;
    std::mt19937 rng(7);
    while (out.size() < size) out.insert(out.end(), std::min<size_t>(size - out.size(), 1 + rng() % 3000), uint8_t(rng() % 4));
    return out;
}

struct RoundTrip {
    const char* name;
    int windowBits;
    std::function<std::vector<Bytes>()> files;
    bool maxLevel = false;
};

// A folder of every kind at once: code, text, random bytes, runs.
std::vector<Bytes> Mixed() {
    return {X86Code(1 << 20), Text(300000), RandomBytes(40000, 12), Runs(200000), MixedData(300000, 13)};
}

std::vector<RoundTrip> RoundTrips() {
    return {
        {"empty", 21, [] { return std::vector<Bytes>{Bytes()}; }},
        {"one_byte", 21, [] { return std::vector<Bytes>{Bytes{0x41}}; }},
        {"exactly_one_frame", 21, [] { return std::vector<Bytes>{MixedData(32768, 1)}; }},
        {"one_frame_and_a_byte", 16, [] { return std::vector<Bytes>{MixedData(32769, 2)}; }},
        {"long_runs", 21, [] { return std::vector<Bytes>{Runs(300000)}; }},
        {"random_stays_uncompressed", 21, [] { return std::vector<Bytes>{RandomBytes(100001, 3)}; }},
        {"x86_code", 21, [] { return std::vector<Bytes>{X86Code(3 << 20)}; }},
        {"text", 17, [] { return std::vector<Bytes>{Text(400000)}; }},
        {"past_small_window", 15, [] { return std::vector<Bytes>{MixedData(150000, 4), MixedData(70000, 4)}; }},
        {"past_large_window", 21,
         [] {
             Bytes a = X86Code(1 << 20), b = MixedData((1 << 21) + 5000, 5);
             return std::vector<Bytes>{a, b, a};  // the second copy of a lies past the window
         }},
        // Calls past the first 12 MB, where a folder this large still gets
        // the x86 translation.
        {"x86_code_far_into_the_folder", 21,
         [] {
             Bytes code = X86Code(2 << 20);
             return std::vector<Bytes>{code, Runs(11 << 20), code};
         }},
        {"mixed", 21, Mixed},
        {"mixed_max", 21, Mixed, true},
        {"x86_code_max", 21, [] { return std::vector<Bytes>{X86Code(1 << 20)}; }, true},
        {"long_runs_max", 21, [] { return std::vector<Bytes>{Runs(300000)}; }, true},
        {"past_small_window_max", 15, [] { return std::vector<Bytes>{MixedData(150000, 4), MixedData(70000, 4)}; },
         true},
        {"many_files", 18,
         [] {
             std::vector<Bytes> files;
             for (uint32_t i = 0; i < 120; i++) files.push_back(MixedData(i * 37 % 3000, i));
             files.push_back(RandomBytes(5, 9));
             return files;
         }},
    };
}

class LzxRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Our decoder through the cabinet reader, then the two independent tools.
TEST_P(LzxRoundTrip, ExtractsIdenticallyEverywhere) {
    const RoundTrip& c = GetParam();
    std::vector<Bytes> contents = c.files();
    std::vector<CabinetFile> files;
    Bytes all;
    for (size_t i = 0; i < contents.size(); i++) {
        files.push_back({"f" + std::to_string(i) + ".bin", contents[i]});
        all.insert(all.end(), contents[i].begin(), contents[i].end());
    }
    ScratchDir dir("lzx");
    const fs::path cab = dir / "t.cab";
    WriteFile(cab, BuildCabinet(files, {CompressLzx, c.windowBits, c.maxLevel}));

    struct Collect : CabinetSink {
        Bytes bytes;
        bool BeginFile(const CabinetFileEntry&, std::string&) override { return true; }
        bool Write(const uint8_t* data, size_t size) override {
            bytes.insert(bytes.end(), data, data + size);
            return true;
        }
        bool EndFile(const CabinetFileEntry&, std::string&) override { return true; }
    } sink;
    CabinetSetResult result = ExtractCabinetSet(cab.string(), sink);
    ASSERT_TRUE(result.ok) << (result.errors.empty() ? "" : result.errors[0]);
    EXPECT_TRUE(sink.bytes == all) << "our reader";

    for (const char* tool : {"cabextract -q -p", "7zz e -so"}) {
        const std::string program = std::string(tool).substr(0, std::string(tool).find(' '));
        ASSERT_EQ(RunCommand("command -v " + program).exitCode, 0) << program << " is required";
        CommandResult r = RunCommand(std::string(tool) + " " + Quote(cab) + " 2>/dev/null");
        ASSERT_EQ(r.exitCode, 0) << tool;
        EXPECT_TRUE(r.output == std::string(all.begin(), all.end()))
            << tool << " gave " << r.output.size() << " bytes of " << all.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, LzxRoundTrip, ::testing::ValuesIn(RoundTrips()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every window size, straight from the compressor's blocks into the decoder;
// the sizes also show the choices the compressor makes.
TEST(LzxCompressor, EveryWindowRoundTripsAndCompresses) {
    Bytes data = X86Code(600000);
    Bytes text = Text(200000);
    data.insert(data.end(), text.begin(), text.end());
    for (int bits = 15; bits <= 21; bits++) {
        auto blocks = EncodeFolderLzx(data, bits);
        size_t packed = 0;
        for (size_t i = 0; i < blocks.size(); i++) {
            EXPECT_EQ(blocks[i].uncompressedSize, i + 1 < blocks.size() ? 32768u : data.size() % 32768);
            packed += blocks[i].data.size();
        }
        EXPECT_LT(packed, data.size() / 2) << bits;
        EXPECT_TRUE(DecodeBlocks(blocks, bits) == data) << bits;
    }
    // The max level: the same stream format, never larger here.
    const auto standard = EncodeFolderLzx(data, 21);
    const auto smaller = EncodeFolderLzx(data, 21, LzxLevelMax);
    EXPECT_TRUE(DecodeBlocks(smaller, 21) == data);
    auto total = [](const std::vector<EncodedBlock>& b) {
        size_t n = 0;
        for (const auto& x : b) n += x.data.size();
        return n;
    };
    EXPECT_LE(total(smaller), total(standard));
    Bytes random = RandomBytes(70000, 11);
    auto blocks = EncodeFolderLzx(random, 21);
    for (const auto& b : blocks) EXPECT_LE(b.data.size(), b.uncompressedSize + 20u) << "not stored raw";
    EXPECT_TRUE(DecodeBlocks(blocks, 21) == random);
}

// A folder fed a stretch at a time gives the blocks of the whole folder
// however the stretches fall (single bytes, odd sizes, a frame, a frame and
// a byte), across slides of the compressor's buffer; the pieces that repeat
// across every such boundary are still found (they cost next to nothing).
TEST(LzxCompressor, StretchesOfAnySizeGiveTheWholeFolderBlocks) {
    auto concat = [](std::vector<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        int bits;
        LzxLevel level;
        Bytes data;
        std::vector<std::vector<size_t>> feeds;
    };
    const std::vector<size_t> whole{SIZE_MAX};
    const std::vector<Case> cases = {
        {15, LzxLevelDefault, concat({X86Code(600000), RepeatedPieces(1200000, 12000, 21), Text(100000)}),
         {whole, {1}, {32768}, {32769}, {1000, 300000, 7}}},
        {20, LzxLevelDefault, RepeatedPieces(2700000, 300000, 22), {whole, {999999, 3}}},
        {16, LzxLevelMax, concat({X86Code(600000), RepeatedPieces(700000, 20000, 23)}), {whole, {32767, 5}}},
    };
    for (const Case& c : cases) {
        LzxCallCount calls;
        calls.Add(c.data);
        EXPECT_EQ(calls.LooksLikeX86(), c.bits != 20) << c.bits;
        const auto reference = EncodeFolderLzx(c.data, c.bits, c.level);
        EXPECT_TRUE(DecodeBlocks(reference, c.bits) == c.data) << c.bits;
        size_t packed = 0;
        for (const auto& b : reference) packed += b.data.size();
        EXPECT_LT(packed, c.data.size() * 6 / 10) << c.bits;
        for (const auto& feed : c.feeds) {
            LzxFolderEncoder encoder(c.data.size(), c.bits, c.level, calls.LooksLikeX86());
            const auto blocks = FedInStretches(encoder, c.data, feed);
            ASSERT_EQ(blocks.size(), reference.size()) << c.bits << " " << feed[0];
            for (size_t i = 0; i < blocks.size(); ++i)
                ASSERT_TRUE(blocks[i].data == reference[i].data) << c.bits << " " << feed[0] << " block " << i;
        }
    }
    LzxFolderEncoder encoder(10, 15, LzxLevelDefault, false);
    EXPECT_THROW(encoder.Add(Bytes(11)), std::runtime_error);
}

// Calls are counted where stretches cut through them: a call counts when its
// whole operand lies in the folder.
TEST(LzxCompressor, CallsAreCountedAcrossStretches) {
    for (const size_t lastCall : {29995, 29996}) {
        Bytes data(30000, 0x90);  // four calls suffice for a folder this small
        for (const size_t at : {size_t(1), size_t(7998), size_t(16381), lastCall}) {
            const uint8_t call[5] = {0xE8, 0x10, 0, 0, 0};
            std::copy_n(call, std::min<size_t>(5, data.size() - at), &data[at]);
        }
        for (const size_t step : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(8191), data.size()}) {
            LzxCallCount calls;
            for (size_t at = 0; at < data.size(); at += step)
                calls.Add(std::span(data).subspan(at, std::min(step, data.size() - at)));
            EXPECT_EQ(calls.LooksLikeX86(), lastCall == 29995) << lastCall << " step " << step;
        }
    }
}

// ---- Frames built bit by bit ----

// 16-bit little-endian words, most significant bit first.
class BitWriter {
public:
    void Put(uint32_t value, uint32_t bits) {
        for (uint32_t i = bits; i-- > 0;) {
            word_ = uint16_t(word_ << 1 | ((value >> i) & 1));
            if (++count_ == 16) Flush();
        }
    }
    // Pads to the word boundary; a whole word when already there, as an
    // uncompressed block's header wants.
    void PadWord() { Put(0, 16 - count_); }
    void Raw(const Bytes& bytes) {
        EXPECT_EQ(count_, 0u);
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    void Raw32(uint32_t v) { Raw({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
    Bytes Finish() {
        if (count_) Put(0, 16 - count_);
        Bytes out = out_;
        out_.clear();
        return out;
    }

private:
    void Flush() {
        out_.push_back(uint8_t(word_));
        out_.push_back(uint8_t(word_ >> 8));
        word_ = 0;
        count_ = 0;
    }
    Bytes out_;
    uint16_t word_ = 0;
    uint32_t count_ = 0;
};

constexpr uint32_t TestWindowBits = 16;       // 32 position slots
constexpr uint32_t TestMainSymbols = 256 + 8 * 32;

// Code lengths given as {symbol, length}; canonical codes as the decoder
// assigns them.
struct Code {
    std::vector<uint8_t> lengths;
    std::vector<uint32_t> codes;
    Code(uint32_t n, std::initializer_list<std::pair<uint32_t, uint32_t>> lens) : lengths(n), codes(n) {
        for (auto [s, l] : lens) lengths[s] = uint8_t(l);
        uint32_t next = 0;
        for (uint32_t len = 1; len <= 16; len++, next <<= 1)
            for (uint32_t s = 0; s < n; s++)
                if (lengths[s] == len) codes[s] = next++;
    }
    void Put(BitWriter& w, uint32_t symbol) const { w.Put(codes[symbol], lengths[symbol]); }
};

// A fixed pretree: symbols 0-11 four bits, 12-19 five bits (a complete code).
const Code& Pretree() {
    static const Code code(20, {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 4}, {9, 4},
                                {10, 4}, {11, 4}, {12, 5}, {13, 5}, {14, 5}, {15, 5}, {16, 5}, {17, 5},
                                {18, 5}, {19, 5}});
    return code;
}

// One range of lengths as plain differences from `previous`.
void PutRange(BitWriter& w, const std::vector<uint8_t>& lengths, const std::vector<uint8_t>& previous, uint32_t first,
              uint32_t end) {
    for (uint32_t i = 0; i < 20; i++) w.Put(Pretree().lengths[i], 4);
    for (uint32_t i = first; i < end; i++) Pretree().Put(w, (previous[i] + 17 - lengths[i]) % 17);
}

// Trees of a verbatim or aligned block, given the lengths the decoder holds.
struct Trees {
    Code main, length;
    std::vector<uint8_t> previousMain = std::vector<uint8_t>(TestMainSymbols),
                         previousLength = std::vector<uint8_t>(249);
    void Put(BitWriter& w) {
        PutRange(w, main.lengths, previousMain, 0, 256);
        PutRange(w, main.lengths, previousMain, 256, TestMainSymbols);
        PutRange(w, length.lengths, previousLength, 0, 249);
        previousMain = main.lengths;
        previousLength = length.lengths;
    }
};

void PutBlockHeader(BitWriter& w, uint32_t type, uint32_t size) {
    w.Put(type, 3);
    w.Put(size >> 16, 8);
    w.Put((size >> 8) & 0xFF, 8);
    w.Put(size & 0xFF, 8);
}

uint32_t MatchSymbol(uint32_t slot, uint32_t length) { return 256 + 8 * slot + std::min(length - 2, 7u); }

// Literals 'a' and 'b'; matches of 2 and of 9 or more bytes in slots 0-4,
// of 5 bytes in slot 3; length symbols 0 and 248.
Trees SimpleTrees() {
    Trees t{Code(TestMainSymbols, {}), Code(249, {{0, 1}, {248, 1}})};
    std::initializer_list<std::pair<uint32_t, uint32_t>> mainLens = {
        {'a', 3}, {'b', 3}, {MatchSymbol(0, 2), 3}, {MatchSymbol(0, 9), 4}, {MatchSymbol(1, 2), 4},
        {MatchSymbol(2, 2), 4}, {MatchSymbol(3, 2), 4}, {MatchSymbol(3, 9), 4}, {MatchSymbol(4, 2), 4},
        {MatchSymbol(2, 9), 4}, {MatchSymbol(1, 9), 4}, {MatchSymbol(4, 9), 4}, {MatchSymbol(3, 5), 4}};
    t.main = Code(TestMainSymbols, mainLens);
    return t;
}

// The first header of a folder: no E8 translation.
void PutNoE8(BitWriter& w) { w.Put(0, 1); }

struct FrameCase {
    const char* name;
    // Builds the frames and the bytes each must decode to (empty expectation
    // with a result other than CodecOk for a failing frame).
    std::function<void(std::vector<Bytes>& frames, std::vector<Bytes>& expected)> build;
    CodecResult lastResult;
};

std::vector<FrameCase> FrameCases() {
    return {
        {"block_spans_two_frames",
         [](auto& frames, auto& expected) {
             Trees t = SimpleTrees();
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 1, 32768 + 6);
             t.Put(w);
             for (int i = 0; i < 32768; i++) t.main.Put(w, i % 3 ? 'a' : 'b');
             frames.push_back(w.Finish());
             // The second frame starts its own bit stream inside the block.
             t.main.Put(w, 'b');
             t.main.Put(w, MatchSymbol(3, 5));  // offset 1, 5 bytes
             frames.push_back(w.Finish());
             Bytes first;
             for (int i = 0; i < 32768; i++) first.push_back(i % 3 ? 'a' : 'b');
             expected = {first, Bytes(6, 'b')};
         },
         CodecOk},
        {"input_longer_than_the_buffer_asked_for",
         [](auto& frames, auto& expected) {
             // Literals of 16-bit codes: 32768 of them take 64 KB of input,
             // more than the input buffer the decoder asks for; it reads them
             // all the same.
             Trees t{Code(TestMainSymbols, {{'a', 1}, {'b', 2}, {'c', 3}, {'d', 4}, {'e', 5}, {'f', 6},
                                            {'g', 7}, {'h', 8}, {'i', 9}, {'j', 10}, {'k', 11}, {'l', 12},
                                            {'m', 13}, {'n', 14}, {'o', 15}, {'p', 16}, {'q', 16}}),
                     Code(249, {})};
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 1, 32768);
             t.Put(w);
             Bytes out;
             for (int i = 0; i < 32768; i++) out.push_back(i % 3 ? 'p' : 'q');
             for (uint8_t c : out) t.main.Put(w, c);
             frames.push_back(w.Finish());
             expected = {out};
         },
         CodecOk},
        {"match_source_runs_across_the_buffer_end",
         [](auto& frames, auto& expected) {
             // The decoder keeps two windows' worth of bytes: after four frames
             // of a 64 KB window it writes from the start again, and a match of
             // offset 3 two bytes later takes its first byte from the end and
             // the rest from the start.
             Trees t = SimpleTrees();
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 1, 4 * 32768 + 11);
             t.Put(w);
             Bytes all;
             for (int f = 0; f < 4; f++) {
                 for (int i = 0; i < 32768; i++) {
                     const uint8_t c = (i * 7 + f) % 5 ? 'a' : 'b';
                     t.main.Put(w, c);
                     all.push_back(c);
                 }
                 frames.push_back(w.Finish());
                 expected.emplace_back(all.end() - 32768, all.end());
             }
             t.main.Put(w, 'b');
             t.main.Put(w, 'b');
             t.main.Put(w, MatchSymbol(4, 9));  // slot 4, extra bit 1: offset 3
             t.length.Put(w, 0);
             w.Put(1, 1);
             frames.push_back(w.Finish());
             all.push_back('b');
             all.push_back('b');
             for (int i = 0; i < 9; i++) all.push_back(all[all.size() - 3]);
             expected.emplace_back(all.end() - 11, all.end());
         },
         CodecOk},
        {"zero_size_block_then_another",
         [](auto& frames, auto& expected) {
             Trees t = SimpleTrees();
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 1, 0);
             t.Put(w);
             PutBlockHeader(w, 1, 3);
             t.Put(w);
             for (char c : std::string("aba")) t.main.Put(w, uint8_t(c));
             frames.push_back(w.Finish());
             expected = {Bytes{'a', 'b', 'a'}};
         },
         CodecOk},
        {"odd_uncompressed_block_skips_its_pad_byte",
         [](auto& frames, auto& expected) {
             Trees t = SimpleTrees();
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 3, 3);
             w.PadWord();
             for (uint32_t r : {5u, 6u, 7u}) w.Raw32(r);
             w.Raw({'x', 'y', 'z', 0xEE /* pad */});
             PutBlockHeader(w, 3, 2);
             w.PadWord();
             for (uint32_t r : {1u, 2u, 3u}) w.Raw32(r);
             w.Raw({'u', 'v'});  // even: no pad
             PutBlockHeader(w, 1, 6);
             t.Put(w);
             // R0..R2 come from the last uncompressed header: 1, 2, 3.
             t.main.Put(w, MatchSymbol(2, 2));  // R2 = 3 → "zu", R0 = 3, R2 = 1
             t.main.Put(w, MatchSymbol(0, 2));  // R0 = 3 → "vz"
             t.main.Put(w, MatchSymbol(2, 2));  // R2 = 1 → "zz"
             frames.push_back(w.Finish());
             expected = {Bytes{'x', 'y', 'z', 'u', 'v', 'z', 'u', 'v', 'z', 'z', 'z'}};
         },
         CodecOk},
        {"uncompressed_block_across_frames",
         [](auto& frames, auto& expected) {
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 3, 32770);
             w.PadWord();
             for (uint32_t r : {1u, 1u, 1u}) w.Raw32(r);
             Bytes data = RandomBytes(32770, 1);
             w.Raw(Bytes(data.begin(), data.begin() + 32768));
             frames.push_back(w.Finish());
             w.Raw(Bytes(data.begin() + 32768, data.end()));
             frames.push_back(w.Finish());
             expected = {Bytes(data.begin(), data.begin() + 32768), Bytes(data.begin() + 32768, data.end())};
         },
         CodecOk},
        {"runs_cut_at_the_end_of_a_range",
         [](auto& frames, auto& expected) {
             // Literal range: 'a' and 'b' length 1 each; every other length is
             // zero, written with runs that overshoot the end of the range.
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 1, 4);
             for (uint32_t i = 0; i < 20; i++) w.Put(Pretree().lengths[i], 4);
             Pretree().Put(w, 18);
             w.Put(31, 5);  // 51 zeros: 0..50
             Pretree().Put(w, 18);
             w.Put(26, 5);  // 46 zeros: 51..96
             Pretree().Put(w, 15);  // 'a' (97) = (0 - 15) mod 17 = 2
             Pretree().Put(w, 15);  // 'b'
             for (int i = 0; i < 4; i++) {
                 Pretree().Put(w, 18);
                 w.Put(31, 5);  // 4 × 51 zeros from 99: cut at 256
             }
             // The match range: two symbols of length 2 by a 19-run cut at its end.
             for (uint32_t i = 0; i < 20; i++) w.Put(Pretree().lengths[i], 4);
             Pretree().Put(w, 18);
             w.Put(31, 5);  // 256..306
             Pretree().Put(w, 18);
             w.Put(31, 5);  // ..357
             Pretree().Put(w, 18);
             w.Put(31, 5);  // ..408
             Pretree().Put(w, 18);
             w.Put(31, 5);  // ..459
             Pretree().Put(w, 18);
             w.Put(30, 5);  // 460..509
             Pretree().Put(w, 19);
             w.Put(1, 1);           // run of 5 from 510, cut at 512
             Pretree().Put(w, 15);  // length 2
             Code length(249, {{0, 1}, {1, 1}});
             PutRange(w, length.lengths, std::vector<uint8_t>(249), 0, 249);
             w.Put(0b00010100, 8);  // a b b a
             frames.push_back(w.Finish());
             expected = {Bytes{'a', 'b', 'b', 'a'}};
         },
         CodecOk},
        {"all_zero_main_lengths_decode_literal_zero",
         [](auto& frames, auto& expected) {
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 1, 300);
             Trees t{Code(TestMainSymbols, {}), Code(249, {})};
             t.Put(w);
             // Symbols of no bits still need the input pointer short of its
             // limit: one more word keeps it there.
             w.Put(0, 16);
             frames.push_back(w.Finish());
             expected = {Bytes(300, 0)};
         },
         CodecOk},
        {"longest_match_and_repeated_offsets",
         [](auto& frames, auto& expected) {
             Trees t = SimpleTrees();
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 2, 2 + 257 + 3 + 9 + 2 + 2 + 2);
             // Aligned tree: symbols 0-7 three bits each.
             for (int i = 0; i < 8; i++) w.Put(3, 3);
             t.Put(w);
             t.main.Put(w, 'a');
             t.main.Put(w, 'b');
             t.main.Put(w, MatchSymbol(0, 9));  // R0 = 1 after reset
             t.length.Put(w, 248);              // 257 bytes of 'b'
             t.main.Put(w, 'a');
             t.main.Put(w, 'b');
             t.main.Put(w, 'a');
             t.main.Put(w, MatchSymbol(4, 9));  // slot 4: offset 2 + 1 bit
             t.length.Put(w, 0);
             w.Put(0, 1);                       // offset 2: "ba" × 4 + "b"; R = 2,1,1
             t.main.Put(w, MatchSymbol(1, 2));  // R1 = 1: "bb"; R = 1,2,1
             t.main.Put(w, MatchSymbol(1, 2));  // R1 = 2: "bb"; R = 2,1,1
             t.main.Put(w, MatchSymbol(3, 2));  // offset 1 pushed: R = 1,2,1
             frames.push_back(w.Finish());
             Bytes out{'a', 'b'};
             out.insert(out.end(), 257, 'b');
             for (char c : std::string("aba" "babababab" "bb" "bb" "bb")) out.push_back(uint8_t(c));
             expected = {out};
         },
         CodecOk},
        {"match_and_length_codes_around_the_table_root",
         [](auto& frames, auto& expected) {
             // The decoder's main table resolves 12 bits at once and gives a
             // match its whole length where the main and the length code fit
             // there together. Main codes of 10 to 13 bits, length codes of 1
             // to 11: 11 + 1 fits; 10 + 3, 11 + 3 and 12 + 1 do not (10 + 3
             // with a length code ending in 1 as well as in 0); 13 bits (main)
             // and 11 (length) reach past the tables' roots. Repeated so that
             // the frame's middle and its end both see them.
             const uint32_t m10 = MatchSymbol(3, 9), m11 = MatchSymbol(4, 9), m12 = MatchSymbol(5, 9),
                            m13 = MatchSymbol(0, 9), short13 = MatchSymbol(3, 4);
             Trees t{Code(TestMainSymbols, {{'a', 1}, {'b', 2}, {'c', 3}, {'d', 4}, {'e', 5}, {'f', 6}, {'g', 7},
                                            {'h', 8}, {'i', 9}, {m10, 10}, {m11, 11}, {m12, 12}, {m13, 13},
                                            {short13, 13}}),
                     Code(249, {{0, 1}, {1, 3}, {2, 3}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9},
                                {10, 10}, {11, 11}, {248, 11}})};
             // Writes the symbols to w and their bytes to out.
             auto body = [&](BitWriter& w, Bytes& out) {
                 auto literal = [&](uint8_t c) {
                     t.main.Put(w, c);
                     out.push_back(c);
                 };
                 // A match of header 7 (a length symbol) or less (-1); one
                 // extra bit or none (-1). Offsets: slot 3 is 1, slots 4 and
                 // 5 are 2 and 4 plus the bit, slot 0 repeats the last.
                 auto match = [&](uint32_t symbol, int lengthSymbol, int extra, uint32_t offset) {
                     t.main.Put(w, symbol);
                     const uint32_t length = lengthSymbol < 0 ? (symbol & 7) + 2 : uint32_t(lengthSymbol) + 9;
                     if (lengthSymbol >= 0) t.length.Put(w, uint32_t(lengthSymbol));
                     if (extra >= 0) w.Put(uint32_t(extra), 1);
                     for (uint32_t i = 0; i < length; i++) out.push_back(out[out.size() - offset]);
                 };
                 for (int r = 0; r < 50; r++) {
                     literal('a');
                     literal('i');
                     literal('b');
                     match(short13, -1, -1, 1);
                     match(m11, 0, 1, 3);
                     literal('c');
                     match(m10, 1, -1, 1);
                     literal('d');
                     match(m10, 2, -1, 1);
                     match(m11, 3, 0, 2);
                     match(m12, 0, 1, 5);
                     match(m13, 248, -1, 5);
                     match(m13, 11, -1, 5);
                     match(m10, 0, -1, 1);
                 }
             };
             BitWriter dry, w;
             Bytes out;
             body(dry, out);
             PutNoE8(w);
             PutBlockHeader(w, 1, uint32_t(out.size()));
             t.Put(w);
             out.clear();
             body(w, out);
             frames.push_back(w.Finish());
             expected = {out};
         },
         CodecOk},
        {"match_past_the_request_fails",
         [](auto& frames, auto& expected) {
             Trees t = SimpleTrees();
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 1, 10);
             t.Put(w);
             t.main.Put(w, 'a');
             t.main.Put(w, MatchSymbol(3, 9));
             t.length.Put(w, 248);  // 257 bytes where 9 remain
             frames.push_back(w.Finish());
             expected = {Bytes(10)};
         },
         CodecDataError},
        {"truncated_frame_fails",
         [](auto& frames, auto& expected) {
             Trees t = SimpleTrees();
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 1, 5000);
             t.Put(w);
             for (int i = 0; i < 100; i++) t.main.Put(w, 'a');
             frames.push_back(w.Finish());
             expected = {Bytes(5000)};
         },
         CodecDataError},
        {"block_type_4_fails",
         [](auto& frames, auto&) {
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 4, 10);
             frames.push_back(w.Finish());
         },
         CodecDataError},
        {"incomplete_main_code_fails",
         [](auto& frames, auto&) {
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 1, 10);
             Trees t{Code(TestMainSymbols, {{'a', 1}}), Code(249, {})};
             t.Put(w);
             frames.push_back(w.Finish());
         },
         CodecDataError},
        {"uncompressed_header_without_its_12_bytes_fails",
         [](auto& frames, auto&) {
             BitWriter w;
             PutNoE8(w);
             PutBlockHeader(w, 3, 10);
             w.PadWord();
             w.Raw32(1);
             w.Raw32(1);
             frames.push_back(w.Finish());
         },
         CodecDataError},
    };
}

class LzxFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(LzxFrames, DecodeAsBuilt) {
    std::vector<Bytes> frames, expected;
    GetParam().build(frames, expected);
    Decoder decoder(TestWindowBits);
    for (size_t i = 0; i < frames.size(); i++) {
        const bool last = i + 1 == frames.size();
        uint32_t size = i < expected.size() ? uint32_t(expected[i].size()) : 10;
        Bytes out;
        CodecResult r = decoder.Frame(frames[i], size, &out);
        EXPECT_EQ(r, last ? GetParam().lastResult : CodecOk) << "frame " << i;
        if (r == CodecOk && i < expected.size()) {
            EXPECT_TRUE(out == expected[i]) << "frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LzxFrames, ::testing::ValuesIn(FrameCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- E8 translation ----

// A folder of uncompressed frames with E8 translation size `size`; each
// frame's bytes as given, decoded one after the other.
std::vector<Bytes> DecodeE8Frames(uint32_t translationSize, const std::vector<Bytes>& frames) {
    Decoder decoder(15);
    std::vector<Bytes> out;
    uint32_t total = 0;
    for (const auto& f : frames) total += uint32_t(f.size());
    for (size_t i = 0; i < frames.size(); i++) {
        BitWriter w;
        if (i == 0) {
            w.Put(1, 1);
            w.Put(translationSize >> 16, 16);
            w.Put(translationSize & 0xFFFF, 16);
            PutBlockHeader(w, 3, total);
            w.PadWord();
            for (int r = 0; r < 3; r++) w.Raw32(1);
        }
        w.Raw(frames[i]);
        Bytes part;
        EXPECT_EQ(decoder.Frame(w.Finish(), uint32_t(frames[i].size()), &part), CodecOk);
        out.push_back(part);
    }
    return out;
}

Bytes Call(uint32_t operand) {
    return {0xE8, uint8_t(operand), uint8_t(operand >> 8), uint8_t(operand >> 16), uint8_t(operand >> 24)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(LzxE8, OperandsBecomeRelativeWhereTheRulesSay) {
    const uint32_t size = 1000;
    // Positions: the frame starts at 0; a call at index i is at position i.
    struct Case {
        const char* name;
        Bytes frame, expected;
    } cases[] = {
        {"below_size", Cat({Bytes(4, 0x90), Call(size - 1), Bytes(12, 0x90)}),
         Cat({Bytes(4, 0x90), Call(size - 1 - 4), Bytes(12, 0x90)})},
        {"equal_to_size_stays", Cat({Bytes(4, 0x90), Call(size), Bytes(12, 0x90)}),
         Cat({Bytes(4, 0x90), Call(size), Bytes(12, 0x90)})},
        {"minus_position_gains_size", Cat({Bytes(4, 0x90), Call(0u - 4), Bytes(12, 0x90)}),
         Cat({Bytes(4, 0x90), Call(0u - 4 + size), Bytes(12, 0x90)})},
        {"below_minus_position_stays", Cat({Bytes(4, 0x90), Call(0u - 5), Bytes(12, 0x90)}),
         Cat({Bytes(4, 0x90), Call(0u - 5), Bytes(12, 0x90)})},
        // Index 10 of 20 bytes lies among the last ten: untouched.
        {"last_ten_bytes_untouched", Cat({Bytes(10, 0x90), Call(5), Bytes(5, 0x90)}),
         Cat({Bytes(10, 0x90), Call(5), Bytes(5, 0x90)})},
        // 490 − 2 = 0x1E8: the first operand byte is 0xE8 before and after,
        // and is not taken for another call.
        {"operand_bytes_are_skipped", Cat({Bytes(2, 0x90), Call(490), Bytes(12, 0)}),
         Cat({Bytes(2, 0x90), Call(488), Bytes(12, 0)})},
        // The same 64 bytes after the first call, where the scan takes its
        // second step of 64 bytes; the bytes after the skipped 0xE8 would
        // change if it were taken for a call.
        {"operand_bytes_are_skipped_64_bytes_on",
         Cat({Call(500), Bytes(55, 0x90), Call(0xE8000005), Bytes{7, 0, 0, 0}, Call(500), Bytes(12, 0x90)}),
         Cat({Call(500), Bytes(55, 0x90), Call(0xE8000005), Bytes{7, 0, 0, 0}, Call(500 - 69), Bytes(12, 0x90)})},
        // A changed operand that runs on into the second 64 bytes.
        {"operand_across_64_bytes_changes",
         Cat({Call(500), Bytes(57, 0x90), Call(0u - 10), Bytes(12, 0x90)}),
         Cat({Call(500), Bytes(57, 0x90), Call(0u - 10 + size), Bytes(12, 0x90)})},
        {"last_ten_of_100_bytes_untouched", Cat({Bytes(90, 0x90), Call(5), Bytes(5, 0x90)}),
         Cat({Bytes(90, 0x90), Call(5), Bytes(5, 0x90)})},
        {"just_before_the_last_ten_of_100_bytes", Cat({Bytes(89, 0x90), Call(5), Bytes(6, 0x90)}),
         Cat({Bytes(89, 0x90), Call(5 - 89), Bytes(6, 0x90)})},
    };
    for (const auto& c : cases) {
        auto out = DecodeE8Frames(size, {c.frame});
        EXPECT_TRUE(out[0] == c.expected) << c.name;
    }
}

TEST(LzxE8, PositionRunsOnAcrossShortFramesAndOnlyTheCallerCopyChanges) {
    // A frame of 6 bytes is not scanned but advances the position to 6; in
    // the next frame the call at index 0 is at position 6. Its window copy
    // stays untranslated: a later frame repeats it with a match.
    Decoder decoder(15);
    BitWriter w;
    w.Put(1, 1);
    w.Put(0, 16);
    w.Put(1000, 16);
    PutBlockHeader(w, 3, 6 + 20);
    w.PadWord();
    for (int r = 0; r < 3; r++) w.Raw32(1);
    w.Raw(Call(100));
    w.Raw({0x90});
    Bytes out;
    ASSERT_EQ(decoder.Frame(w.Finish(), 6, &out), CodecOk);
    EXPECT_TRUE(out == Cat({Call(100), {0x90}}));
    w.Raw(Cat({Call(100), Bytes(15, 0x90)}));
    ASSERT_EQ(decoder.Frame(w.Finish(), 20, &out), CodecOk);
    EXPECT_TRUE(out == Cat({Call(94), Bytes(15, 0x90)}));
    // Verbatim block: a match of 5 bytes at offset 20 (formatted 22: slot 8,
    // base 16, 3 extra bits of 6) copies the untranslated call.
    const uint32_t mainSymbols = 256 + 8 * 30;
    Code main(mainSymbols, {{0x90, 1}, {MatchSymbol(8, 5), 1}}), length(249, {});
    const std::vector<uint8_t> zeros(mainSymbols);
    PutBlockHeader(w, 1, 20);
    PutRange(w, main.lengths, zeros, 0, 256);
    PutRange(w, main.lengths, zeros, 256, mainSymbols);
    PutRange(w, length.lengths, zeros, 0, 249);
    main.Put(w, MatchSymbol(8, 5));
    w.Put(6, 3);
    for (int i = 0; i < 15; i++) main.Put(w, 0x90);
    ASSERT_EQ(decoder.Frame(w.Finish(), 20, &out), CodecOk);
    EXPECT_TRUE(out == Cat({Call(100 - 26), Bytes(15, 0x90)}));
}

TEST(LzxE8, NothingIsTranslatedFromThe32769thFrame) {
    std::vector<Bytes> frames(32768, Bytes{0x90});
    frames.push_back(Cat({Call(5), Bytes(12, 0x90)}));
    auto out = DecodeE8Frames(1u << 30, frames);
    EXPECT_TRUE(out.back() == frames.back());
}

// ---- The interface ----

TEST(LzxInterface, CreateChecksAndSizes) {
    uint32_t maxBlock = 32768, inputSize = 0;
    CodecHandle h = reinterpret_cast<CodecHandle>(1);
    EXPECT_EQ(LzxCreate(&maxBlock, 1u << 21, nullptr, Alloc, Release, &inputSize, nullptr), CodecOk);
    EXPECT_EQ(inputSize, 32768u + 6144);
    EXPECT_EQ(LzxCreate(&maxBlock, 3u << 16, nullptr, Alloc, Release, &inputSize, &h), CodecOutOfMemory);
    EXPECT_EQ(h, nullptr);
    for (uint32_t w : {1u << 14, 1u << 22}) {
        h = reinterpret_cast<CodecHandle>(1);
        EXPECT_NE(LzxCreate(&maxBlock, w, nullptr, Alloc, Release, &inputSize, &h), CodecOk) << w;
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(LzxCreate(&maxBlock, 1u << 15, nullptr, [](uint32_t) -> void* { return nullptr; }, Release,
                        &inputSize, &h),
              CodecOutOfMemory);
}

TEST(LzxInterface, RequestsAndFrames) {
    Decoder decoder(15, 1000);
    Bytes none;
    Bytes out;
    EXPECT_EQ(decoder.Frame(none, 1001), CodecBlockTooLarge);
    EXPECT_EQ(decoder.Frame(none, 0, &out), CodecOk);  // an empty frame reads nothing
    // Frames shorter than 32768 that would carry the window past its end.
    BitWriter w;
    PutNoE8(w);
    PutBlockHeader(w, 3, 40000);
    w.PadWord();
    for (int r = 0; r < 3; r++) w.Raw32(1);
    w.Raw(Bytes(1000, 7));
    EXPECT_EQ(decoder.Frame(w.Finish(), 1000), CodecOk);
    for (int i = 0; i < 31; i++) {
        w.Raw(Bytes(1000, 7));
        EXPECT_EQ(decoder.Frame(w.Finish(), 1000), CodecOk) << i;
    }
    w.Raw(Bytes(1000, 7));
    EXPECT_EQ(decoder.Frame(w.Finish(), 1000), CodecDataError);  // 32000 + 1000 > 32768
    EXPECT_EQ(LzxReset(decoder.handle()), CodecOk);
    uint32_t sig = 0;
    EXPECT_EQ(LzxDecompress(reinterpret_cast<CodecHandle>(&sig), none.data(), 0, out.data(), &sig), CodecBadHandle);
}

}  // namespace
