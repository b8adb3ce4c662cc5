// Quantum compressor: the exact inverse of the decoder in src/codecs. The
// models are shared with the decoder (quantum_model.h) and evolve identically
// symbol by symbol; the arithmetic coder mirrors the decoder's interval
// arithmetic and renormalisation. The match finder is a hash chain over the
// whole folder with lazy matching, whose choices are priced with the live
// models' statistics.
#include "pack/quantum_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "codecs/quantum_model.h"
#include "pack/folder_window.h"

namespace {

constexpr uint32_t BlockSize = 32768;

uint32_t PositionSlotOf(uint32_t offset) {
    uint32_t v = offset - 1;
    if (v < 4) return v;
    uint32_t top = 31 - uint32_t(__builtin_clz(v));
    return 2 * top + ((v >> (top - 1)) & 1);
}

uint32_t LengthSlotOf(uint32_t length) {
    uint32_t v = length - 5;
    uint32_t slot = 0;
    while (slot + 1 < QuantumLengthSlots && QuantumSlots.lengthBase[slot + 1] <= v) ++slot;
    return slot;
}

// Arithmetic encoder of one block plus its interleaved raw bits.
//
// The decoder holds 16 code bits ahead of the interval it has narrowed, so
// raw bits it reads after k renormalisation shifts sit in the stream after
// arithmetic bit 15 + k. Those arithmetic bits are not known when the raw
// bits are produced; the raw groups wait in a queue until the arithmetic
// output reaches their place.
class BlockEncoder {
  public:
    explicit BlockEncoder(std::vector<uint8_t>& out) : out_(out) {}

    void Encode(QuantumModel& model, uint32_t symbol) {
        uint32_t i = 0;
        while (model.sym[i] != symbol) ++i;
        const uint32_t total = model.cum[0];
        const uint32_t range = high_ - low_ + 1;
        high_ = (low_ + (model.cum[i] * range) / total - 1) & 0xFFFF;
        low_ = (low_ + (model.cum[i + 1] * range) / total) & 0xFFFF;
        for (;;) {
            if (!((low_ ^ high_) & 0x8000)) {
                uint32_t bit = high_ >> 15;
                PutArithBit(bit);
                for (; pending_ > 0; --pending_) PutArithBit(bit ^ 1);
            } else if ((low_ & 0x4000) && !(high_ & 0x4000)) {
                ++pending_;
                low_ &= 0x3FFF;
                high_ |= 0x4000;
            } else {
                break;
            }
            low_ = (low_ << 1) & 0xFFFF;
            high_ = ((high_ << 1) | 1) & 0xFFFF;
            ++shifts_;
        }
        for (uint32_t j = 0; j <= i; ++j) model.cum[j] = uint16_t(model.cum[j] + QuantumAdaptStep);
        if (model.cum[0] > QuantumRescaleAbove) QuantumModelRescale(model);
    }

    void Raw(uint32_t value, uint32_t count) {
        if (count) raw_.push_back({16 + shifts_, value, count});
    }

    // Chooses a code value inside the final interval; whatever follows it
    // keeps the value inside, so the decoder's last 16 code bits (which it
    // reads in full) are padded with zeros.
    void Finish() {
        ++pending_;
        uint32_t bit = (low_ >> 14) & 1;
        PutArithBit(bit);
        for (; pending_ > 0; --pending_) PutArithBit(bit ^ 1);
        while (arithBits_ < shifts_ + 16) PutArithBit(0);
        FlushRaw(UINT64_MAX);
        // Two zero bits beyond what this decoder reads. A stricter reader of
        // the format reads two bits further and refuses a block whose end it
        // overruns as well as one that leaves a whole byte unread; with these
        // two bits and the padding to a byte, every reader ends inside the
        // last byte.
        PutBits(0, 2);
        if (bitCount_) out_.push_back(uint8_t(acc_ << (8 - bitCount_)));
    }

  private:
    struct RawGroup {
        uint64_t before;  // index of the arithmetic bit these bits precede
        uint32_t value;
        uint32_t count;
    };

    void PutBits(uint32_t value, uint32_t count) {
        for (uint32_t k = count; k-- > 0;) {
            acc_ = (acc_ << 1) | ((value >> k) & 1);
            if (++bitCount_ == 8) {
                out_.push_back(uint8_t(acc_));
                acc_ = 0;
                bitCount_ = 0;
            }
        }
    }
    void FlushRaw(uint64_t upTo) {
        while (rawHead_ < raw_.size() && raw_[rawHead_].before <= upTo) {
            PutBits(raw_[rawHead_].value, raw_[rawHead_].count);
            ++rawHead_;
        }
        if (rawHead_ == raw_.size()) {
            raw_.clear();
            rawHead_ = 0;
        }
    }
    void PutArithBit(uint32_t bit) {
        FlushRaw(arithBits_);
        PutBits(bit, 1);
        ++arithBits_;
    }

    std::vector<uint8_t>& out_;
    uint32_t low_ = 0, high_ = 0xFFFF;
    uint32_t pending_ = 0;
    uint64_t shifts_ = 0;
    uint64_t arithBits_ = 0;
    std::vector<RawGroup> raw_;
    size_t rawHead_ = 0;
    uint32_t acc_ = 0, bitCount_ = 0;
};

// The models and the block being written: turns literals and matches into
// symbols. One per folder.
class FolderWriter {
  public:
    explicit FolderWriter(int windowExponent) { QuantumModelsInit(models_, uint32_t(windowExponent)); }

    void BeginBlock() {
        current_.data.clear();
        block_.emplace(current_.data);
        blockBytes_ = 0;
    }
    void Literal(uint8_t byte) {
        uint32_t selector = byte >> 6;
        block_->Encode(models_[QuantumModelSelector], selector);
        block_->Encode(models_[QuantumModelLiteral0 + selector], byte & 63);
        ++blockBytes_;
    }
    void Match(uint32_t length, uint32_t offset) {
        uint32_t positionModel;
        if (length == 3) {
            block_->Encode(models_[QuantumModelSelector], QuantumSelectMatch3);
            positionModel = QuantumModelPosition3;
        } else if (length == 4) {
            block_->Encode(models_[QuantumModelSelector], QuantumSelectMatch4);
            positionModel = QuantumModelPosition4;
        } else {
            block_->Encode(models_[QuantumModelSelector], QuantumSelectMatchLong);
            uint32_t slot = LengthSlotOf(length);
            block_->Encode(models_[QuantumModelLength], slot);
            block_->Raw(length - 5 - QuantumSlots.lengthBase[slot], QuantumSlots.lengthExtra[slot]);
            positionModel = QuantumModelPosition5;
        }
        uint32_t slot = PositionSlotOf(offset);
        block_->Encode(models_[positionModel], slot);
        block_->Raw(offset - 1 - QuantumSlots.positionBase[slot], QuantumSlots.positionExtra[slot]);
        blockBytes_ += length;
    }
    void EndBlock(std::vector<EncodedBlock>& blocks) {
        block_->Finish();
        block_.reset();
        current_.uncompressedSize = uint16_t(blockBytes_);
        blocks.push_back(std::move(current_));
        current_ = {};
    }
    const QuantumModel& Model(uint32_t index) const { return models_[index]; }

  private:
    QuantumModel models_[QuantumModelCount];
    EncodedBlock current_{};
    std::optional<BlockEncoder> block_;
    uint32_t blockBytes_ = 0;
};

// Estimated cost in bits of each symbol of each model, refreshed from the
// models now and then while the parse goes on.
class Prices {
  public:
    void Refresh(const FolderWriter& writer) {
        float sel[8];
        Fill(writer.Model(QuantumModelSelector), sel);
        for (uint32_t m = 0; m < 4; ++m) {
            float lit[64];
            Fill(writer.Model(QuantumModelLiteral0 + m), lit);
            for (uint32_t s = 0; s < 64; ++s) literal_[m * 64 + s] = sel[m] + lit[s];
        }
        for (uint32_t s = 0; s < 3; ++s) selector_[s] = sel[4 + s];
        Fill(writer.Model(QuantumModelLength), length_);
        for (uint32_t m = 0; m < 3; ++m) Fill(writer.Model(QuantumModelPosition3 + m), position_[m]);
    }
    float Literal(uint8_t byte) const { return literal_[byte]; }
    float Match(uint32_t length, uint32_t offset) const {
        uint32_t slot = PositionSlotOf(offset);
        float bits = float(QuantumSlots.positionExtra[slot]);
        if (length == 3) return bits + selector_[0] + position_[0][slot];
        if (length == 4) return bits + selector_[1] + position_[1][slot];
        uint32_t lengthSlot = LengthSlotOf(length);
        return bits + selector_[2] + position_[2][slot] + length_[lengthSlot] +
               float(QuantumSlots.lengthExtra[lengthSlot]);
    }

  private:
    static void Fill(const QuantumModel& model, float* cost) {
        float totalBits = std::log2(float(model.cum[0]));
        for (uint32_t i = 0; i < model.entries; ++i)
            cost[model.sym[i]] = totalBits - std::log2(float(model.cum[i] - model.cum[i + 1]));
    }
    float literal_[256]{};
    float selector_[3]{};
    float length_[QuantumLengthSlots]{};
    float position_[3][QuantumPositionSlots]{};
};

// Hash-chain match finder over the folder's buffer. Chains link positions
// with the same 4-byte hash; a second table remembers the last position of
// each 3-byte hash, for the short near matches of length 3.
class MatchFinder {
  public:
    struct Candidate {
        uint32_t length;
        uint32_t offset;
    };

    // `data` holds the folder's bytes from some point on; positions count
    // from its start.
    MatchFinder(const std::vector<uint8_t>& data, uint64_t folderSize, int windowExponent)
        : data_(data),
          window_(1u << windowExponent),
          windowExponent_(windowExponent),
          head4_(1u << Hash4Bits, None),
          head3_(1u << Hash3Bits, None),
          prev_(ChainSize(folderSize, window_), None),
          prevMask_(uint32_t(prev_.size() - 1)) {}

    // The buffer lost its first `shift` bytes, a multiple of the window (so
    // a position's chain slot stays): every position moves down, and those
    // before the buffer, more than a window back from anything still to
    // find, drop out.
    void Rebase(uint32_t shift) {
        FolderWindow::MoveDown(head4_, shift, None);
        FolderWindow::MoveDown(head3_, shift, None);
        FolderWindow::MoveDown(prev_, shift, None);
        inserted_ -= shift;
    }

    // Makes every position before `limit` findable.
    void InsertUpTo(uint32_t limit) {
        const uint32_t size = uint32_t(data_.size());
        for (; inserted_ < limit; ++inserted_) {
            uint32_t p = inserted_;
            if (p + 3 > size) continue;
            head3_[Hash3(p)] = p;
            if (p + 4 > size) continue;
            uint32_t& head = head4_[Hash4(p)];
            prev_[p & prevMask_] = head;
            head = p;
        }
    }

    // Candidates at p (all positions before p inserted, none after), in order
    // of increasing length; each is the nearest of its length. At most
    // maxLength long.
    size_t Find(uint32_t p, uint32_t maxLength, Candidate* out) {
        size_t count = 0;
        if (maxLength < QuantumMinMatch) return 0;
        const uint8_t* here = data_.data() + p;
        uint32_t best = 0;
        uint32_t q = head3_[Hash3(p)];
        uint32_t nearLimit = QuantumMaxOffset(3, windowExponent_);
        if (q != None && q < p && p - q <= nearLimit) {
            uint32_t len = MatchLength(q, p, maxLength);
            if (len >= 3) {
                out[count++] = {len, p - q};
                best = len;
            }
        }
        if (best >= maxLength || maxLength < 4 || p + 4 > data_.size()) return count;
        q = head4_[Hash4(p)];
        uint32_t depthLimit = MaxDepth;
        for (uint32_t depth = 0; q != None && q < p && p - q <= window_ && depth < depthLimit; ++depth) {
            if (here[best] == data_[q + best] || best == 0) {
                uint32_t len = MatchLength(q, p, maxLength);
                if (len > best && len >= 4) {
                    // A 4-byte match may not reach farther than its model.
                    if (len > 4 || p - q <= QuantumMaxOffset(4, windowExponent_)) {
                        out[count++] = {len, p - q};
                        best = len;
                        if (len >= NiceLength || len == maxLength) break;
                        // A good match makes a long search pay less.
                        if (len >= GoodLength) depthLimit = std::min(depthLimit, depth + MaxDepth / 4);
                    }
                }
            }
            uint32_t next = prev_[q & prevMask_];
            if (next == None || next >= q) break;
            q = next;
        }
        return count;
    }

    static constexpr size_t MaxCandidates = 300;

  private:
    static constexpr uint32_t None = UINT32_MAX;
    static constexpr uint32_t Hash4Bits = 18;
    static constexpr uint32_t Hash3Bits = 14;
    static constexpr uint32_t MaxDepth = 96;
    static constexpr uint32_t NiceLength = 160;
    static constexpr uint32_t GoodLength = 32;

    // A chain slot per position of the window, or of the folder when that is
    // smaller: a position's link is only overwritten by one a window later.
    static size_t ChainSize(uint64_t dataSize, uint32_t window) {
        size_t size = 1;
        while (size < window && size < dataSize) size <<= 1;
        return size;
    }
    uint32_t Hash4(uint32_t p) const {
        uint32_t v;
        std::memcpy(&v, data_.data() + p, 4);
        return (v * 2654435761u) >> (32 - Hash4Bits);
    }
    uint32_t Hash3(uint32_t p) const {
        uint32_t v = data_[p] | (data_[p + 1] << 8) | (data_[p + 2] << 16);
        return (v * 2654435761u) >> (32 - Hash3Bits);
    }
    // Compares eight bytes at a time while both sides have eight left.
    uint32_t MatchLength(uint32_t from, uint32_t p, uint32_t maxLength) const {
        const uint8_t* a = data_.data() + from;
        const uint8_t* b = data_.data() + p;
        uint32_t len = 0;
        const uint32_t wordLimit = uint32_t(std::min<size_t>(maxLength, data_.size() - p));
        while (len + 8 <= wordLimit) {
            uint64_t x, y;
            std::memcpy(&x, a + len, 8);
            std::memcpy(&y, b + len, 8);
            if (x != y) return std::min(maxLength, len + uint32_t(__builtin_ctzll(x ^ y)) / 8);
            len += 8;
        }
        while (len < maxLength && a[len] == b[len]) ++len;
        return len;
    }

    const std::vector<uint8_t>& data_;
    uint32_t window_;
    int windowExponent_;
    std::vector<uint32_t> head4_;
    std::vector<uint32_t> head3_;
    std::vector<uint32_t> prev_;
    uint32_t prevMask_;
    uint32_t inserted_ = 0;
};

void CheckWindow(int windowExponent) {
    if (windowExponent < 10 || windowExponent > 21)
        throw std::invalid_argument("quantum window exponent must be 10..21, not " + std::to_string(windowExponent));
}

}  // namespace

uint32_t QuantumMaxOffset(uint32_t length, int windowExponent) {
    if (length < QuantumMinMatch || length > QuantumMaxMatch) return 0;
    uint32_t model = length == 3 ? QuantumModelPosition3 : length == 4 ? QuantumModelPosition4 : QuantumModelPosition5;
    return QuantumPositionLimit(model, uint32_t(windowExponent));
}

std::vector<EncodedBlock> EncodeFolderQuantumTokens(std::span<const uint8_t> folder,
                                                    std::span<const QuantumToken> tokens,
                                                    int windowExponent) {
    CheckWindow(windowExponent);
    std::vector<EncodedBlock> blocks;
    FolderWriter writer(windowExponent);
    size_t position = 0;
    size_t next = 0;
    while (position < folder.size()) {
        size_t blockEnd = std::min(folder.size(), position + BlockSize);
        writer.BeginBlock();
        while (position < blockEnd) {
            if (next >= tokens.size()) throw std::invalid_argument("quantum tokens end before the folder");
            QuantumToken t = tokens[next++];
            if (t.length == 1 && t.offset == 0) {
                writer.Literal(folder[position]);
            } else {
                if (t.offset == 0 || t.offset > position || t.offset > QuantumMaxOffset(t.length, windowExponent) ||
                    position + t.length > blockEnd)
                    throw std::invalid_argument("quantum token cannot be encoded at " + std::to_string(position));
                writer.Match(t.length, t.offset);
            }
            position += t.length;
        }
        writer.EndBlock(blocks);
    }
    if (next != tokens.size()) throw std::invalid_argument("quantum tokens run past the folder");
    return blocks;
}

// The folder arrives a stretch at a time (folder_window.h).
struct QuantumFolderEncoder::State {
    State(uint64_t size, int windowExponent)
        : folder(size, 1u << windowExponent), writer(windowExponent), finder(data, size, windowExponent) {
        prices.Refresh(writer);
        data.reserve(folder.MostBuffered());
    }

    std::vector<EncodedBlock> Add(std::span<const uint8_t> bytes) {
        folder.CheckRoom(bytes.size(), "Quantum");
        while (!bytes.empty()) {
            if (const uint32_t shift = folder.Slide(data)) finder.Rebase(shift);
            bytes = folder.Append(data, bytes);
            uint32_t start, end;
            while (folder.NextUnit(folder.received, start, end)) {
                EncodeBlock(start, end);
                folder.parsed += end - start;
            }
        }
        std::vector<EncodedBlock> done;
        done.swap(blocks);
        return done;
    }

    // The saving in bits of the best candidate over coding its bytes as
    // literals; 0 when none pays.
    float BestOf(uint32_t p, const MatchFinder::Candidate* c, size_t n, MatchFinder::Candidate& chosen) const {
        float best = 0;
        for (size_t k = 0; k < n; ++k) {
            float literals = 0;
            for (uint32_t j = 0; j < c[k].length; ++j) literals += prices.Literal(data[p + j]);
            float gain = literals - prices.Match(c[k].length, c[k].offset);
            if (gain > best) {
                best = gain;
                chosen = c[k];
            }
        }
        return best;
    }

    void EncodeBlock(uint32_t blockStart, uint32_t blockEnd) {
        writer.BeginBlock();
        uint32_t p = blockStart;
        finder.InsertUpTo(p);
        size_t hereCount = finder.Find(p, std::min(QuantumMaxMatch, blockEnd - p), here);
        while (p < blockEnd) {
            if (sinceRefresh >= 512) {
                prices.Refresh(writer);
                sinceRefresh = 0;
            }
            MatchFinder::Candidate chosen{};
            float gain = BestOf(p, here, hereCount, chosen);
            finder.InsertUpTo(p + 1);
            size_t aheadCount = p + 1 < blockEnd ? finder.Find(p + 1, std::min(QuantumMaxMatch, blockEnd - p - 1), ahead) : 0;
            if (gain > 0) {
                MatchFinder::Candidate later{};
                float laterGain = BestOf(p + 1, ahead, aheadCount, later);
                if (laterGain <= gain) {
                    writer.Match(chosen.length, chosen.offset);
                    ++sinceRefresh;
                    p += chosen.length;
                    finder.InsertUpTo(p);
                    hereCount = p < blockEnd ? finder.Find(p, std::min(QuantumMaxMatch, blockEnd - p), here) : 0;
                    continue;
                }
            }
            writer.Literal(data[p]);
            ++sinceRefresh;
            ++p;
            std::copy(ahead, ahead + aheadCount, here);
            hereCount = aheadCount;
        }
        writer.EndBlock(blocks);
    }

    std::vector<uint8_t> data;  // the buffer of folder
    FolderWindow folder;
    FolderWriter writer;
    MatchFinder finder;
    Prices prices;
    uint32_t sinceRefresh = 0;
    MatchFinder::Candidate here[MatchFinder::MaxCandidates], ahead[MatchFinder::MaxCandidates];
    std::vector<EncodedBlock> blocks;
};

QuantumFolderEncoder::QuantumFolderEncoder(uint64_t folderSize, int windowExponent) {
    CheckWindow(windowExponent);
    if (folderSize >= (uint64_t(1) << 32) - BlockSize) throw std::invalid_argument("quantum folder too large");
    state_ = std::make_unique<State>(folderSize, windowExponent);
}

QuantumFolderEncoder::~QuantumFolderEncoder() = default;

std::vector<EncodedBlock> QuantumFolderEncoder::Add(std::span<const uint8_t> bytes) { return state_->Add(bytes); }

std::vector<EncodedBlock> EncodeFolderQuantum(std::span<const uint8_t> folder, int windowExponent) {
    QuantumFolderEncoder encoder(folder.size(), windowExponent);
    return encoder.Add(folder);
}
