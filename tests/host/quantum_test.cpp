// Quantum: the tool's compressor against our decoder and against the outside
// readers (cabextract, the reference for this method, and 7zz), and the
// decoder's own failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "pack/cabinet_writer.h"
#include "codecs/codecs.h"
#include "codecs/quantum_model.h"
#include "pack/quantum_encoder.h"
#include "tool_test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::Quote;
using testsupport::RunCommand;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

// Adapters with the allocation signature QuantumCreate takes, backed by malloc and free.
void* TestAlloc(uint32_t size) { return std::malloc(size); }
void TestFree(void* block) { std::free(block); }

// Owns one decode handle for a window of 2^windowExponent bytes; a failed create is recorded as a
// test failure and leaves handle null, which the destructor skips.
struct Decoder {
    explicit Decoder(int windowExponent) {
        uint32_t maxBlock = CodecMaxBlock, inputSize = 0;
        EXPECT_EQ(QuantumCreate(&maxBlock, uint32_t(windowExponent), 0, nullptr, TestAlloc, TestFree, &inputSize,
                                &handle),
                  CodecOk);
    }
    ~Decoder() {
        if (handle) QuantumDestroy(handle);
    }
    CodecResult Block(const Bytes& input, Bytes& output, uint32_t size) {
        // The 0xEE fill stands in for bytes the decoder does not write, so failure cases check
        // only the prefix they expect to be right.
        output.assign(size, 0xEE);
        uint32_t length = size;
        CodecResult result = QuantumDecompress(handle, input.data(), uint32_t(input.size()), output.data(), &length);
        // Checked on every call, failing ones included: the decoder reports success or failure
        // only through its result.
        EXPECT_EQ(length, size) << "the requested length is left as it was";
        return result;
    }
    CodecHandle handle = nullptr;
};

// All blocks go through one handle in order, because models and window carry over from block to
// block; each is decoded to its recorded uncompressed size and appended.
Bytes DecodeFolder(const std::vector<EncodedBlock>& blocks, int windowExponent) {
    Decoder decoder(windowExponent);
    Bytes folder, block;
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(decoder.Block(blocks[i].data, block, blocks[i].uncompressedSize), CodecOk) << "block " << i;
        folder.insert(folder.end(), block.begin(), block.end());
    }
    return folder;
}

Bytes Concat(const std::vector<Bytes>& files) {
    Bytes all;
    for (const Bytes& f : files) all.insert(all.end(), f.begin(), f.end());
    return all;
}

// Writes the files as one Quantum folder and has cabextract and 7zz extract
// them; both must reproduce every file byte for byte.
void CheckWithOracles(const std::vector<Bytes>& files, const std::vector<EncodedBlock>& blocks, int windowExponent) {
    // Both readers must be installed; a missing one fails the test rather than skipping it.
    for (const char* tool : {"cabextract", "7zz"})
        ASSERT_EQ(RunCommand(std::string("command -v ") + tool).exitCode, 0) << tool << " is required";
    ScratchDir dir("quantum");
    std::vector<CabinetFile> entries;
    // The files are named f0.bin, f1.bin and on, and share the one folder, so file boundaries fall
    // anywhere within the blocks.
    for (size_t i = 0; i < files.size(); ++i) entries.push_back({"f" + std::to_string(i) + ".bin", files[i]});
    // The cabinet is built around the blocks already encoded, so the readers decode exactly the
    // bytes our decoder was checked on.
    testsupport::WriteFile(dir / "q.cab", WriteCabinet(entries, TypeCompressQuantum(windowExponent), blocks));
    const std::string cab = Quote(dir / "q.cab");
    const std::pair<const char*, std::string> oracles[] = {
        {"cabextract", "cabextract -q -d " + Quote(dir / "cabextract") + " " + cab},
        {"7zz", "7zz x -y -bd -o" + Quote(dir / "7zz") + " " + cab},
    };
    for (const auto& [name, command] : oracles) {
        auto run = RunCommand(command);
        ASSERT_EQ(run.exitCode, 0) << name << ": " << run.output;
        for (size_t i = 0; i < files.size(); ++i) {
            // Each reader extracts into a folder named after it.
            Bytes got = testsupport::ReadFile(dir / name / entries[i].name);
            ASSERT_EQ(got.size(), files[i].size()) << name << " file " << i;
            ASSERT_TRUE(got == files[i]) << name << " file " << i;
        }
    }
}

// Fixed-seed random bytes, which leave the compressor almost nothing to find.
Bytes RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

// Joins the .cpp and .h files under KV_SOURCE_DIR/src in directory iteration order, stopping once
// limit bytes are reached and cutting the result to at most limit.
Bytes SourceText(size_t limit) {
    Bytes text;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(KV_SOURCE_DIR) / "src")) {
        if (!e.is_regular_file()) continue;
        auto ext = e.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        Bytes f = testsupport::ReadFile(e.path());
        text.insert(text.end(), f.begin(), f.end());
        if (text.size() >= limit) break;
    }
    text.resize(std::min(text.size(), limit));
    return text;
}

struct RoundTrip {
    const char* name;
    int windowExponent;
    std::vector<Bytes> files;
};

std::vector<RoundTrip> RoundTrips() {
    Bytes runs;
    // Forty runs of 3000 + 211 i bytes, 0xFF when i is a multiple of 3 and 0 otherwise, each ended
    // by the byte i: run 0 is 3000 bytes of 0xFF then 0, run 1 is 3211 zeros then 1, 284620 bytes
    // in all.
    for (int i = 0; i < 40; ++i) {
        runs.insert(runs.end(), 3000 + i * 211, uint8_t(i % 3 ? 0 : 0xFF));
        runs.push_back(uint8_t(i));
    }
    // Mostly literals of a skewed distribution: the selector and literal
    // models pass their fourth (first reordering) and fifty-fourth rescale
    // (a model rescales about every 240 of its symbols).
    Bytes skewed;
    std::mt19937 rng(7);
    std::geometric_distribution<int> geometric(0.08);
    // Small geometric values times five plus 0 to 3, cut to a byte, so a few low literals
    // dominate.
    for (int i = 0; i < 40000; ++i) skewed.push_back(uint8_t(geometric(rng) * 5 + (rng() & 3)));
    // The running test binary, read through Linux's /proc, gives real machine code, capped at 1.2
    // MB.
    Bytes binary = testsupport::ReadFile("/proc/self/exe");
    binary.resize(std::min<size_t>(binary.size(), 1200000));
    std::vector<Bytes> many;
    // Sizes are i*i*37 mod 5000, e.g. 0 for i = 0, 148 for i = 2 and 328 for i = 12, so one file
    // is empty and the folder crosses many file boundaries.
    for (int i = 0; i < 25; ++i) many.push_back(testsupport::MixedData(size_t(i * i * 37 % 5000), uint32_t(i)));
    // The sizes straddle the 32768-byte block: 32768 gives one block, 32769 two; the last two
    // cases run far past their window, so matches must stay within it.
    return {
        {"empty", 21, {Bytes{}}},
        {"one byte", 10, {Bytes{0x5A}}},
        {"one block", 15, {testsupport::MixedData(32768, 1)}},
        {"one block and a byte", 16, {testsupport::MixedData(32769, 2)}},
        {"long runs", 12, {runs}},
        {"random", 21, {RandomBytes(100000, 3)}},
        {"skewed literals", 18, {skewed}},
        {"x86 binary", 21, {binary}},
        {"text", 17, {SourceText(400000)}},
        {"many files", 14, many},
        {"longer than a 1 KB window", 10, {testsupport::MixedData(100000, 4)}},
        {"longer than a 64 KB window", 16, {testsupport::MixedData(300000, 5)}},
    };
}

TEST(QuantumCompressor, RoundTripsThroughOurDecoderAndTheOracles) {
    for (const RoundTrip& c : RoundTrips()) {
        SCOPED_TRACE(c.name);
        Bytes folder = Concat(c.files);
        std::vector<EncodedBlock> blocks = EncodeFolderQuantum(folder, c.windowExponent);
        // One block per 32768 input bytes, rounded up: 0 bytes give no block, 32769 give 2.
        ASSERT_EQ(blocks.size(), (folder.size() + 32767) / 32768);
        // 32768 + 10240 is the input size QuantumCreate reports for a full block, as the create
        // test checks.
        for (const EncodedBlock& b : blocks) EXPECT_LE(b.data.size(), 32768u + 10240u) << "fits the reader's buffer";
        EXPECT_TRUE(DecodeFolder(blocks, c.windowExponent) == folder);
        CheckWithOracles(c.files, blocks, c.windowExponent);
    }
}

// A folder fed a stretch at a time gives the blocks of the whole folder
// however the stretches fall, across slides of the compressor's buffer; the
// pieces that repeat across every such boundary are still found.
TEST(QuantumCompressor, StretchesOfAnySizeGiveTheWholeFolderBlocks) {
    // Each feed lists the stretch sizes handed to FedInStretches.
    struct Case {
        int windowExponent;
        Bytes data;
        std::vector<std::vector<size_t>> feeds;
    };
    const std::vector<Case> cases = {
        {10, testsupport::RepeatedPieces(1300000, 400, 31), {{SIZE_MAX}, {1}, {1000, 300000, 7}}},
        {20, testsupport::RepeatedPieces(2700000, 300000, 32), {{SIZE_MAX}, {32767, 3}}},
    };
    for (const Case& c : cases) {
        // The whole folder encoded in one call is the reference every feed must match block for
        // block.
        const auto reference = EncodeFolderQuantum(c.data, c.windowExponent);
        EXPECT_TRUE(DecodeFolder(reference, c.windowExponent) == c.data) << c.windowExponent;
        size_t packed = 0;
        for (const auto& b : reference) packed += b.data.size();
        // Packing under 60% shows the repeated pieces were found, not only that the feeds agree.
        EXPECT_LT(packed, c.data.size() * 6 / 10) << c.windowExponent;
        for (const auto& feed : c.feeds) {
            // The encoder is given the folder's total size before any stretch.
            QuantumFolderEncoder encoder(c.data.size(), c.windowExponent);
            const auto blocks = testsupport::FedInStretches(encoder, c.data, feed);
            // feed[0] identifies the feed in the failure message.
            ASSERT_EQ(blocks.size(), reference.size()) << c.windowExponent << " " << feed[0];
            for (size_t i = 0; i < blocks.size(); ++i)
                ASSERT_TRUE(blocks[i].data == reference[i].data) << c.windowExponent << " " << feed[0] << " block " << i;
        }
    }
    // An encoder announced for 10 bytes refuses 11 with a runtime_error.
    QuantumFolderEncoder encoder(10, 15);
    EXPECT_THROW(encoder.Add(Bytes(11)), std::runtime_error);
}

// Builds a folder from a parse (literals random, matches copied as the
// decoder copies them) so that chosen matches can be forced.
Bytes FolderOf(const std::vector<QuantumToken>& tokens, uint32_t seed) {
    // Tokens are {length, offset}; offset 0 is one random literal. A match copies a byte at a time
    // from offset back, so an offset shorter than the length repeats recent bytes: after "hello ",
    // {11, 6} adds "hello hello".
    std::mt19937 rng(seed);
    Bytes folder;
    for (const QuantumToken& t : tokens) {
        if (t.offset == 0) {
            folder.push_back(uint8_t(rng()));
        } else {
            for (uint32_t i = 0; i < t.length; ++i) folder.push_back(folder[folder.size() - t.offset]);
        }
    }
    return folder;
}

// Each literal is the token {1, 0}.
void AddLiterals(std::vector<QuantumToken>& tokens, size_t count) { tokens.insert(tokens.end(), count, {1, 0}); }

// Matches of lengths 3, 4, 5 and 259 at the farthest offset each one's
// position model allows, for every window size: the last slot of each model
// is only reached with the model holding exactly its entry count.
TEST(QuantumCompressor, LongestOffsetsOfEveryWindowSize) {
    for (int n = 10; n <= 21; ++n) {
        SCOPED_TRACE("window 2^" + std::to_string(n));
        const uint32_t window = 1u << n;
        std::vector<QuantumToken> tokens;
        // A full window of literals first lets every offset up to the window reach back inside the
        // folder.
        AddLiterals(tokens, window);
        size_t position = window;
        auto match = [&](uint32_t length, uint32_t offset) {
            // A match that would cross a 32768-byte block end is preceded by literals up to the
            // boundary, since the encoder refuses such matches: at position 32766 a length-5 match
            // gets 2 literals first.
            if (position / 32768 != (position + length - 1) / 32768) {
                size_t pad = 32768 - position % 32768;
                AddLiterals(tokens, pad);
                position += pad;
            }
            tokens.push_back({length, offset});
            position += length;
        };
        // The farthest offset the length-3 model allows; for lengths 5 and 259 it is the window
        // itself, as checked below.
        match(3, QuantumMaxOffset(3, n));
        match(4, QuantumMaxOffset(4, n));
        match(5, window);
        match(259, window);
        // Index 2n - 1 is the last slot of the longer-match model, which holds 2n entries (42 at n
        // = 21, per the position-model test).
        match(259, QuantumSlots.positionBase[2 * n - 1] + 1);  // the other end of the last slot
        // The shortest offsets exercise the first slots of the same three models.
        match(3, 1);
        match(4, 2);
        match(5, 3);
        AddLiterals(tokens, 10);
        EXPECT_EQ(QuantumMaxOffset(5, n), window);
        // The seed n gives each window its own literals.
        Bytes folder = FolderOf(tokens, uint32_t(n));
        std::vector<EncodedBlock> blocks = EncodeFolderQuantumTokens(folder, tokens, n);
        EXPECT_TRUE(DecodeFolder(blocks, n) == folder);
        CheckWithOracles({folder}, blocks, n);
    }
}

TEST(QuantumCompressor, RefusesParsesTheFormatCannotCarry) {
    Bytes folder(40000, 1);
    // Builds `before` literals followed by one token the format cannot carry.
    auto tokensWith = [](QuantumToken bad, size_t before) {
        std::vector<QuantumToken> tokens(before, {1, 0});
        tokens.push_back(bad);
        return tokens;
    };
    struct Case {
        const char* name;
        std::vector<QuantumToken> tokens;
        int windowExponent;
    };
    // In order: a length-3 match cannot reach 4097; 1025 exceeds a 1024-byte window; offset 11
    // after 10 bytes points before the folder; a length-5 match at 32766 crosses 32768; 260
    // exceeds the longest match 259; ten literals cover only 10 of the 40000 bytes; 22 is past the
    // largest exponent 21.
    const Case cases[] = {
        {"length 3 beyond 4096", tokensWith({3, 4097}, 5000), 21},
        {"beyond the window", tokensWith({5, 1025}, 5000), 10},
        {"before the folder", tokensWith({5, 11}, 10), 21},
        {"across a block end", tokensWith({5, 1}, 32766), 21},
        {"too long", tokensWith({260, 1}, 10), 21},
        {"tokens end early", std::vector<QuantumToken>(10, {1, 0}), 21},
        {"window exponent 22", std::vector<QuantumToken>(40000, {1, 0}), 22},
    };
    for (const Case& c : cases) EXPECT_THROW(EncodeFolderQuantumTokens(folder, c.tokens, c.windowExponent), std::invalid_argument) << c.name;
    // A window exponent of 9 is refused as well.
    EXPECT_THROW(EncodeFolderQuantum(folder, 9), std::invalid_argument);
}

TEST(QuantumDecoder, CreateSettlesSizesAndRefusesWindows) {
    struct Case {
        uint32_t exponent;
        uint32_t maxBlockIn, maxBlockOut;
        CodecResult result;
    };
    // Exponents 10 and 21 are the ends of the accepted range; a requested block of 0 becomes
    // 32768, 40000 is cut to 32768 and 1000 is kept.
    const Case cases[] = {
        {10, 0, 32768, CodecOk},   {21, 40000, 32768, CodecOk}, {15, 1000, 1000, CodecOk},
        {9, 1000, 1000, CodecBadWindow}, {22, 1000, 1000, CodecBadWindow},
    };
    for (const Case& c : cases) {
        // Create must also work when the caller passes no handle slot, still reporting the sizes.
        for (bool withSlot : {false, true}) {
            uint32_t maxBlock = c.maxBlockIn, inputSize = 0;
            CodecHandle handle = reinterpret_cast<CodecHandle>(&maxBlock);
            EXPECT_EQ(QuantumCreate(&maxBlock, c.exponent, 0, nullptr, TestAlloc, TestFree, &inputSize,
                                    withSlot ? &handle : nullptr),
                      c.result);
            if (c.result != CodecOk) continue;
            EXPECT_EQ(maxBlock, c.maxBlockOut);
            // The input size is the block size plus 10240 bytes: 32768 gives 43008.
            EXPECT_EQ(inputSize, c.maxBlockOut + 10240);
            if (withSlot) {
                ASSERT_NE(handle, nullptr);
                EXPECT_EQ(QuantumDestroy(handle), CodecOk);
            }
        }
    }
}

// allocationsLeft counts allocations FailingAlloc still grants; liveBlocks counts blocks not yet
// freed.
int allocationsLeft;
int liveBlocks;
void* FailingAlloc(uint32_t size) {
    if (allocationsLeft-- <= 0) return nullptr;
    ++liveBlocks;
    return std::malloc(size);
}
void CountingFree(void* block) {
    --liveBlocks;
    std::free(block);
}

TEST(QuantumDecoder, AllocationFailuresReleaseEverything) {
    // With none or one allocation granted, create fails with out-of-memory and frees every block
    // it did get.
    for (int allowed : {0, 1}) {
        allocationsLeft = allowed;
        liveBlocks = 0;
        uint32_t maxBlock = 0, inputSize = 0;
        // The slot starts non-null, so the check below proves a failed create writes null into it.
        CodecHandle handle = reinterpret_cast<CodecHandle>(&maxBlock);
        EXPECT_EQ(QuantumCreate(&maxBlock, 21, 0, nullptr, FailingAlloc, CountingFree, &inputSize, &handle),
                  CodecOutOfMemory);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(liveBlocks, 0);
    }
    // Window 21 takes two allocations, both released by destroy.
    allocationsLeft = 2;
    liveBlocks = 0;
    uint32_t maxBlock = 0, inputSize = 0;
    CodecHandle handle = nullptr;
    ASSERT_EQ(QuantumCreate(&maxBlock, 21, 0, nullptr, FailingAlloc, CountingFree, &inputSize, &handle), CodecOk);
    EXPECT_EQ(liveBlocks, 2);
    EXPECT_EQ(QuantumDestroy(handle), CodecOk);
    EXPECT_EQ(liveBlocks, 0);
}

TEST(QuantumDecoder, PositionModelsHoldTheSlotsBelowTheirReach) {
    struct Case {
        uint32_t n, length3, length4, longer;
    };
    // The longer-match model holds 2n slots (20 at n = 10, 42 at n = 21); the length-3 model stops
    // at 24 and the length-4 model at 36.
    const Case cases[] = {{10, 20, 20, 20}, {12, 24, 24, 24}, {18, 24, 36, 36}, {21, 24, 36, 42}};
    for (const Case& c : cases) {
        QuantumModel models[QuantumModelCount];
        QuantumModelsInit(models, c.n);
        EXPECT_EQ(models[QuantumModelPosition3].entries, c.length3) << c.n;
        EXPECT_EQ(models[QuantumModelPosition4].entries, c.length4) << c.n;
        EXPECT_EQ(models[QuantumModelPosition5].entries, c.longer) << c.n;
    }
}

// A block of "hello hello hello!" with one match, for the failure cases.
struct SmallBlock {
    Bytes folder;
    EncodedBlock block;
    // Six literals "hello ", a match of 11 at offset 6 giving "hello hello", then "!": 18 bytes in
    // one block of a 2^15 window.
    SmallBlock() {
        const char* text = "hello hello hello!";
        folder.assign(text, text + std::strlen(text));
        std::vector<QuantumToken> tokens(6, {1, 0});
        tokens.push_back({11, 6});
        tokens.push_back({1, 0});
        block = EncodeFolderQuantumTokens(folder, tokens, 15).at(0);
    }
};

TEST(QuantumDecoder, BlockFailures) {
    SmallBlock small;
    // The shortest prefix of the block that still decodes: one byte less
    // leaves a bit of the last renormalisation unread.
    size_t shortest = small.block.data.size();
    // Shortens the input a byte at a time until decoding the 18 bytes fails, so shortest ends as
    // the least length that still succeeds.
    for (;;) {
        Decoder d(15);
        Bytes out;
        Bytes prefix(small.block.data.begin(), small.block.data.begin() + long(shortest - 1));
        if (d.Block(prefix, out, uint32_t(small.folder.size())) != CodecOk) break;
        --shortest;
    }
    Bytes justEnough(small.block.data.begin(), small.block.data.begin() + long(shortest));
    Bytes oneShort(justEnough.begin(), justEnough.end() - 1);

    struct Case {
        const char* name;
        Bytes input;
        uint32_t request;
        CodecResult result;
        size_t goodPrefix;  // output bytes that must match the folder
    };
    // A request of 0 still needs two input bytes to start the decoder; a request of 10 stops
    // inside the 11-byte match at position 6, a data error after the six literals were written; a
    // request of 17 stops cleanly before "!".
    const Case cases[] = {
        {"whole block", small.block.data, 18, CodecOk, 18},
        {"just enough bytes", justEnough, 18, CodecOk, 18},
        {"input exhausted in the last renormalisation", oneShort, 18, CodecDataError, 0},
        {"nothing requested, two bytes to start the decoder", Bytes{0, 0}, 0, CodecOk, 0},
        {"nothing requested, one byte", Bytes{0}, 0, CodecDataError, 0},
        {"nothing requested, no input", Bytes{}, 0, CodecDataError, 0},
        {"empty input", Bytes{}, 18, CodecDataError, 0},
        {"the match runs past the request", small.block.data, 10, CodecDataError, 6},
        {"a prefix of the block is fine", small.block.data, 17, CodecOk, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d(15);
        Bytes out;
        EXPECT_EQ(d.Block(c.input, out, c.request), c.result);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(c.goodPrefix), small.folder.begin()));
    }
    Decoder d(15);
    Bytes out;
    // One past the 32768-byte block limit is refused.
    uint32_t tooLarge = 32769;
    out.resize(tooLarge);
    EXPECT_EQ(QuantumDecompress(d.handle, small.block.data.data(), uint32_t(small.block.data.size()), out.data(),
                                &tooLarge),
              CodecBlockTooLarge);
}

// The models and window carry over from block to block; Reset starts a new
// folder; the state belongs to its handle, so two folders can be decoded
// side by side.
TEST(QuantumDecoder, StateCarriesOverBlocksAndBelongsToItsHandle) {
    // Two folders with different windows, decoded with their blocks interleaved across two
    // handles.
    Bytes a = testsupport::MixedData(100000, 11), b = SourceText(100000);
    auto blocksA = EncodeFolderQuantum(a, 16), blocksB = EncodeFolderQuantum(b, 12);
    Decoder da(16), db(12);
    // The second pass follows QuantumReset, so both handles must decode their folders again from
    // the start.
    for (int pass = 0; pass < 2; ++pass) {
        Bytes outA, outB, block;
        for (size_t i = 0; i < std::max(blocksA.size(), blocksB.size()); ++i) {
            if (i < blocksA.size()) {
                ASSERT_EQ(da.Block(blocksA[i].data, block, blocksA[i].uncompressedSize), CodecOk);
                outA.insert(outA.end(), block.begin(), block.end());
            }
            if (i < blocksB.size()) {
                ASSERT_EQ(db.Block(blocksB[i].data, block, blocksB[i].uncompressedSize), CodecOk);
                outB.insert(outB.end(), block.begin(), block.end());
            }
        }
        EXPECT_TRUE(outA == a);
        EXPECT_TRUE(outB == b);
        EXPECT_EQ(QuantumReset(da.handle), CodecOk);
        EXPECT_EQ(QuantumReset(db.handle), CodecOk);
    }
    // Without a reset the second block alone does not decode to its bytes.
    Decoder fresh(16);
    Bytes block;
    if (fresh.Block(blocksA[1].data, block, blocksA[1].uncompressedSize) == CodecOk) {
        EXPECT_FALSE(std::equal(block.begin(), block.end(), a.begin() + 32768));
    }
}

TEST(QuantumDecoder, ForeignHandleIsRefused) {
    // A buffer whose first word is MszipSignature poses as another codec's handle; each Quantum
    // call below refuses it.
    uint32_t foreign[4] = {MszipSignature};
    auto other = reinterpret_cast<CodecHandle>(foreign);
    uint8_t out[4] = {};
    uint32_t length = 4;
    EXPECT_EQ(QuantumDecompress(other, out, 4, out, &length), CodecBadHandle);
    EXPECT_EQ(QuantumReset(other), CodecBadHandle);
    EXPECT_EQ(QuantumDestroy(other), CodecBadHandle);
}

}  // namespace
