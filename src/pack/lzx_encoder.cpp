// LZX folder compressor.
//
// The folder is cut into 32768-byte frames, one CFDATA block each. Every
// frame's bit stream starts afresh and no match crosses a frame boundary, so
// each frame is parsed and coded on its own, while the window (up to 2^21
// bytes of history), the repeated offsets and the previous tree lengths run
// through the whole folder. A frame whose bytes cost less raw than coded is
// an uncompressed block of its own; the others are gathered into verbatim or
// aligned blocks (whichever codes smaller) of up to 32 frames, a frame
// joining the open block while one set of trees for both codes no worse than
// a set each.
//
// The default level parses lazily (a match is put off when the next
// position has a better one), the repeated offsets tried first at every
// position, then the latest position with the same three bytes and the
// latest 16 with the same four (kept in a cache line, their bytes fetched
// together, so the search waits on memory about once). The max level collects
// every useful match of every position of a frame (hash chains of four-byte
// prefixes, and the latest position of each three-byte one), then takes the
// cheapest path through the frame, every step priced in bits from the code
// the frame's previous parse would get together with the open block (the
// first from a greedy parse), following the repeated offsets along each
// path. x86 code gets the E8 translation: the operands of call instructions
// become absolute positions, so calls to one target repeat byte for byte.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "codecs/lzx_format.h"
#include "pack/folder_encoder.h"
#include "pack/folder_window.h"

namespace {

using namespace lzx;

constexpr uint32_t MaxBlockFrames = 32;

constexpr uint32_t HashBits = 17;
// How far each level looks for matches, and the match length at which it
// stops looking for a longer one. The default level keeps, for each hash of
// four bytes, the latest `BucketWays` positions in one cache line (a bucket)
// and tries them all; the max level follows hash chains `chainDepth` deep.
struct SearchLimits {
    uint32_t chainDepth;
    uint32_t niceLength;
    bool optimal;  // a cheapest-path parse of every frame with hash chains (else lazy, with buckets)
};
constexpr SearchLimits DefaultSearch{0, 64, false};  // every position of a bucket is tried
constexpr SearchLimits MaxSearch{48, 160, true};
constexpr uint32_t BucketBits = 16;
constexpr uint32_t BucketWays = 16;  // 64 bytes of positions
// Buckets of positions this far ahead are fetched into the cache while
// positions are put in (the ones inside a match, in a run).
constexpr uint32_t BucketPrefetch = 8;
// Of a match at least the nice length long, the default level puts only the
// first position and the last this many in the buckets: the bytes inside
// repeat ones that are already there, and a long run of one byte would
// otherwise fill its bucket once per byte.
constexpr uint32_t LongMatchTail = 16;
// Passes of the cheapest-path parse over each frame: the first priced from
// a greedy parse of the frame, each later one from the pass before (both
// with the open block's counts added).
constexpr uint32_t OptimalPasses = 2;

uint32_t PositionBase(uint32_t slot) { return Slots.positionBase[slot]; }

// Slot of a formatted offset (the match offset + 2), 3 and up.
uint32_t SlotOf(uint32_t formatted) {
    if (formatted < 4) return formatted;
    if (formatted >= (1u << 18)) return 36 + ((formatted - (1u << 18)) >> 17);
    uint32_t high = 31 - uint32_t(__builtin_clz(formatted));
    return 2 * high + ((formatted >> (high - 1)) & 1);
}

// One coded element of a frame: a literal (mainSymbol < 256) or a match.
struct Item {
    uint16_t mainSymbol;
    uint16_t lengthSymbol;  // NoLengthSymbol when the length fits the main symbol
    uint32_t extra;         // the offset's extra bits (the low 3 of them go to
                            // the aligned tree in aligned blocks)
    uint8_t extraBits;
};
constexpr uint16_t NoLengthSymbol = 0xFFFF;

// ---- Bit output: 16-bit little-endian words, most significant bit first ----

struct BitWriter {
    std::vector<uint8_t>* out;
    uint64_t acc = 0;
    uint32_t count = 0;
    uint64_t written = 0;  // bits put since the frame began

    void Put(uint32_t value, uint32_t bits) {
        if (bits == 0) return;
        acc = acc << bits | (value & ((1ull << bits) - 1));
        count += bits;
        written += bits;
        while (count >= 16) {
            uint32_t word = uint32_t(acc >> (count - 16)) & 0xFFFF;
            out->push_back(uint8_t(word));
            out->push_back(uint8_t(word >> 8));
            count -= 16;
        }
    }
    // Pads the current word with zero bits.
    void Align() {
        if (count) Put(0, 16 - count);
    }
};

// ---- Huffman code lengths ----

// Code lengths for the frequencies, at most maxLength bits, always a complete
// code with at least two symbols (the decoders accept no other kind).
void BuildCodeLengths(const uint32_t* freq, uint32_t n, uint32_t maxLength, uint8_t* lengths) {
    constexpr uint32_t Most = MaxMainSymbols;
    std::fill(lengths, lengths + n, 0);
    // The symbols that occur (and the first unused ones while fewer than
    // two), rarest first, ties in symbol order.
    uint32_t used[Most];
    uint32_t m = 0;
    for (uint32_t i = 0; i < n; i++)
        if (freq[i]) used[m++] = i;
    for (uint32_t i = 0; m < 2; i++)
        if (!freq[i]) used[m++] = i;
    auto weightOf = [&](uint32_t symbol) { return std::max<uint64_t>(freq[symbol], 1); };
    std::sort(used, used + m, [&](uint32_t a, uint32_t b) {
        const uint64_t wa = weightOf(a), wb = weightOf(b);
        return wa != wb ? wa < wb : a < b;
    });
    // Huffman's algorithm with two queues: the sorted leaves (nodes 0..m-1)
    // and the inner nodes (m..), which are made in order of weight.
    uint64_t weight[2 * Most];
    uint32_t parent[2 * Most];
    for (uint32_t i = 0; i < m; i++) weight[i] = weightOf(used[i]);
    uint32_t leaf = 0, inner = m, next = m;
    auto take = [&] { return leaf < m && (inner >= next || weight[leaf] <= weight[inner]) ? leaf++ : inner++; };
    while (next < 2 * m - 1) {
        const uint32_t a = take(), b = take();
        weight[next] = weight[a] + weight[b];
        parent[a] = parent[b] = next;
        next++;
    }
    const uint32_t root = next - 1;
    uint32_t depth[2 * Most];
    depth[root] = 0;
    for (uint32_t node = root; node-- > 0;) depth[node] = depth[parent[node]] + 1;
    // Clamp, then restore Kraft's equality: lengthen the deepest codes below
    // the limit while over-subscribed, shorten the longest while incomplete.
    const uint64_t full = 1ull << maxLength;
    uint64_t space = 0;
    for (uint32_t i = 0; i < m; i++) {
        lengths[used[i]] = uint8_t(std::min<uint32_t>(depth[i], maxLength));
        space += full >> lengths[used[i]];
    }
    if (space == full) return;
    std::vector<uint32_t> byFreq(used, used + m);
    std::stable_sort(byFreq.begin(), byFreq.end(), [&](uint32_t a, uint32_t b) { return freq[a] > freq[b]; });
    while (space > full) {
        uint32_t pick = n;
        for (uint32_t s : byFreq)
            if (lengths[s] < maxLength && (pick == n || lengths[s] >= lengths[pick])) pick = s;
        space -= full >> (lengths[pick] + 1);
        lengths[pick]++;
    }
    while (space < full) {
        uint32_t pick = n;
        for (uint32_t s : byFreq)
            if (pick == n || lengths[s] > lengths[pick]) pick = s;
        space += full >> lengths[pick];
        lengths[pick]--;
    }
}

// Canonical codes (most significant bit first, symbol order within a length).
void CanonicalCodes(const uint8_t* lengths, uint32_t n, uint16_t* codes) {
    uint32_t count[18] = {}, next[18] = {};
    for (uint32_t i = 0; i < n; i++) count[lengths[i]]++;
    count[0] = 0;
    for (uint32_t len = 1; len <= 16; len++) next[len + 1] = (next[len] + count[len]) << 1;
    for (uint32_t i = 0; i < n; i++)
        if (lengths[i]) codes[i] = uint16_t(next[lengths[i]]++);
}

// ---- Tree transmission: lengths as differences through a pretree ----

struct PretreeCode {
    uint8_t symbol;
    uint8_t extraBits;
    uint8_t extra;
    uint8_t runSymbol;  // for 19: the difference symbol that follows
};

void PretreeCodes(const uint8_t* lengths, const uint8_t* previous, uint32_t n, std::vector<PretreeCode>& codes) {
    codes.clear();
    auto delta = [&](uint32_t i, uint32_t value) { return uint8_t((previous[i] + 17 - value) % 17); };
    for (uint32_t i = 0; i < n;) {
        uint32_t run = 1;
        while (i + run < n && lengths[i + run] == lengths[i]) run++;
        if (lengths[i] == 0 && run >= 4) {
            if (run >= 20) {
                uint32_t take = std::min(run, 51u);
                codes.push_back({18, 5, uint8_t(take - 20), 0});
                i += take;
            } else {
                codes.push_back({17, 4, uint8_t(run - 4), 0});
                i += run;
            }
        } else if (run >= 4) {
            uint32_t take = std::min(run, 5u);
            codes.push_back({19, 1, uint8_t(take - 4), delta(i, lengths[i])});
            i += take;
        } else {
            codes.push_back({delta(i, lengths[i]), 0, 0, 0});
            i++;
        }
    }
}

// Writes (or, without a writer, counts) the pretree and the codes of one range.
uint64_t PutLengths(BitWriter* w, const uint8_t* lengths, const uint8_t* previous, uint32_t n) {
    std::vector<PretreeCode> codes;
    PretreeCodes(lengths, previous, n, codes);
    uint32_t freq[PretreeSymbols] = {};
    for (const auto& c : codes) {
        freq[c.symbol]++;
        if (c.symbol == 19) freq[c.runSymbol]++;
    }
    uint8_t preLengths[PretreeSymbols];
    uint16_t preCodes[PretreeSymbols];
    BuildCodeLengths(freq, PretreeSymbols, 15, preLengths);
    CanonicalCodes(preLengths, PretreeSymbols, preCodes);
    uint64_t bits = 4 * PretreeSymbols;
    for (const auto& c : codes) {
        bits += preLengths[c.symbol] + c.extraBits;
        if (c.symbol == 19) bits += preLengths[c.runSymbol];
    }
    if (!w) return bits;
    for (uint32_t i = 0; i < PretreeSymbols; i++) w->Put(preLengths[i], 4);
    for (const auto& c : codes) {
        w->Put(preCodes[c.symbol], preLengths[c.symbol]);
        w->Put(c.extra, c.extraBits);
        if (c.symbol == 19) w->Put(preCodes[c.runSymbol], preLengths[c.runSymbol]);
    }
    return bits;
}

// A call instruction's relative operand, little-endian after its 0xE8.
int32_t CallOperand(const uint8_t* at) {
    return int32_t(uint32_t(at[1]) | uint32_t(at[2]) << 8 | uint32_t(at[3]) << 16 | uint32_t(at[4]) << 24);
}

// A call with a plausible target: within 1 MiB of the call.
bool IsNearCall(const uint8_t* at) {
    if (at[0] != 0xE8) return false;
    const int32_t rel = CallOperand(at);
    return rel > -(1 << 20) && rel < (1 << 20);
}

// The inverse of the decoder's E8 step on one frame of `length` bytes that
// starts `position` bytes into the folder, with the decoder's scan (no 0xE8
// among a frame's last 10 bytes, operands skipped): a relative operand r at
// position P with -P <= r < size - P becomes r + P, one with
// size - P <= r < size becomes r - size (negative, not below -P); any other
// operand lies outside what the decoder changes and stays.
void TranslateE8Frame(uint8_t* frame, size_t length, uint64_t position, uint32_t translationSize) {
    if (length <= 10 || position / FrameSize >= E8FrameLimit) return;
    for (size_t i = 0; i < length - 10;) {
        uint8_t* at = frame + i;
        if (*at != 0xE8) {
            i++;
            continue;
        }
        const int64_t p = int64_t(position + i);
        const int64_t rel = CallOperand(at);
        int64_t value = rel;
        if (rel >= -p && rel < int64_t(translationSize)) {
            value = rel + p < int64_t(translationSize) ? rel + p : rel - translationSize;
        }
        uint32_t v = uint32_t(value);
        at[1] = uint8_t(v);
        at[2] = uint8_t(v >> 8);
        at[3] = uint8_t(v >> 16);
        at[4] = uint8_t(v >> 24);
        i += 5;
    }
}

// ---- Folder-wide state ----

struct TreeSet {
    uint8_t main[MaxMainSymbols] = {};
    uint8_t length[LengthSymbols] = {};
};


struct BlockPlan {
    uint32_t type;
    uint64_t cost;  // bits
    TreeSet trees;
    uint8_t aligned[AlignedSymbols] = {};
};

// The folder arrives a stretch at a time (folder_window.h). Frames are
// E8-translated as they come in and parsed once the frame after them is
// translated too. When the buffer slides, history more than a window back
// drops out of the hash chains and buckets as NoPosition, which the match
// finder could not have used anyway, and the chain slots (a position modulo
// the window) stay where they are.
class Encoder {
public:
    Encoder(uint64_t folderSize, int windowExponent, SearchLimits search, bool x86)
        : windowSize_(1u << windowExponent), maxOffset_(windowSize_ - 3), folder_(folderSize, windowSize_),
          search_(search) {
        slots_ = 4;
        while (PositionBase(slots_) < windowSize_) slots_++;
        mainSymbols_ = 256 + 8 * slots_;
        // The translation covers every position it reaches, so that calls
        // anywhere in a large folder repeat as well as near its start.
        const uint64_t reach = std::min<uint64_t>(folderSize, uint64_t(E8FrameLimit) * FrameSize);
        e8Size_ = x86 ? std::max<uint32_t>(E8TranslationSize, uint32_t(reach)) : 0;
        latest3_.assign(1u << HashBits, NoPosition);
        if (search_.optimal) {
            head_.assign(1u << HashBits, NoPosition);
            chain_.assign(windowSize_, NoPosition);
        } else {
            // Each bucket on a cache line of its own.
            buckets_.assign((size_t(BucketWays) << BucketBits) + BucketWays, NoPosition);
            const uintptr_t misaligned = reinterpret_cast<uintptr_t>(buckets_.data()) / sizeof(uint32_t);
            bucketLines_ = buckets_.data() + ((BucketWays - misaligned % BucketWays) % BucketWays);
        }
        data_.reserve(folder_.MostBuffered());
    }

    std::vector<EncodedBlock> Add(std::span<const uint8_t> bytes) {
        folder_.CheckRoom(bytes.size(), "LZX");
        while (!bytes.empty()) {
            if (const uint32_t shift = folder_.Slide(data_)) {
                FolderWindow::MoveDown(head_, shift, NoPosition);
                FolderWindow::MoveDown(chain_, shift, NoPosition);
                FolderWindow::MoveDown(latest3_, shift, NoPosition);
                FolderWindow::MoveDown(buckets_, shift, NoPosition);
                inserted_ -= shift;
                // The open block's frames keep their old positions: only
                // their sizes are used from here on.
            }
            bytes = folder_.Append(data_, bytes);
            for (;;) {
                const uint64_t end = std::min(folder_.folderSize, translated_ + FrameSize);
                if (translated_ == folder_.folderSize || folder_.received < end) break;
                if (e8Size_)
                    TranslateE8Frame(&data_[translated_ - folder_.base], end - translated_, translated_, e8Size_);
                translated_ = end;
            }
            uint32_t start, end;
            while (folder_.NextUnit(translated_, start, end)) {
                EncodeFrame(start, end);
                folder_.parsed += end - start;
                if (folder_.parsed == folder_.folderSize) Flush();
            }
        }
        std::vector<EncodedBlock> done;
        done.swap(blocks_);
        return done;
    }

private:
    void EncodeFrame(uint32_t start, uint32_t end) {
        Frame frame{start, end, {}, {}};
        Parse(start, end, frame.items);
        frame.stats = StatisticsOf(frame.items);
        const BlockPlan alone = Plan(frame.stats, end - start);
        if (alone.type == BlockUncompressed) {
            Flush();
            EncodeUncompressed(frame);
            return;
        }
        // A frame joins the open block while one set of trees for both
        // codes no worse than a set each. The open block's cost is kept
        // from the frame before (its trees are sent against the last
        // block's, so it is made again after a flush).
        uint64_t cost = alone.cost;
        if (!pending_.empty()) {
            Statistics merged = pendingStats_;
            merged.Add(frame.stats);
            const uint64_t together = Plan(merged, 0).cost;
            if (together > pendingCost_ + alone.cost || pending_.size() >= MaxBlockFrames) {
                Flush();
                cost = Plan(frame.stats, 0).cost;
            } else {
                cost = together;
            }
        }
        pendingCost_ = cost;
        pendingStats_.Add(frame.stats);
        pending_.push_back(std::move(frame));
    }

    static constexpr uint32_t NoPosition = 0xFFFFFFFF;

    uint32_t windowSize_, maxOffset_, slots_, mainSymbols_;
    std::vector<uint8_t> data_;  // the buffer of folder_
    FolderWindow folder_;
    uint64_t translated_ = 0;  // where the frames made ready (E8-translated in x86 code) end in the folder
    uint32_t e8Size_ = 0;
    bool firstHeader_ = true;
    uint32_t r_[3] = {1, 1, 1};
    TreeSet previous_;
    std::vector<uint32_t> head_, chain_, latest3_, buckets_;
    uint32_t* bucketLines_ = nullptr;  // the first whole cache line of buckets_
    std::vector<EncodedBlock> blocks_;
    uint32_t inserted_ = 0;  // positions below this are in the match finder's tables

    uint32_t Hash3At(uint32_t p) const {
        uint32_t v = uint32_t(data_[p]) | uint32_t(data_[p + 1]) << 8 | uint32_t(data_[p + 2]) << 16;
        return (v * 2654435761u) >> (32 - HashBits);
    }
    uint32_t Hash4At(uint32_t p) const {
        uint32_t v;
        std::memcpy(&v, data_.data() + p, 4);
        return (v * 2654435761u) >> (32 - HashBits);
    }
    // The bucket of the four bytes at p (the default level).
    uint32_t* BucketAt(uint32_t p) {
        uint32_t v;
        std::memcpy(&v, data_.data() + p, 4);
        return bucketLines_ + size_t((v * 2654435761u) >> (32 - BucketBits)) * BucketWays;
    }

    // Puts the positions below p in the buckets (newest first, the oldest
    // dropped) or the hash chains of four bytes, and in the table of the
    // latest position of each three.
    void InsertUpTo(uint32_t p) {
        const uint32_t n = uint32_t(data_.size());
        for (; inserted_ < p && inserted_ + 4 <= n; inserted_++) {
            if (search_.optimal) {
                const uint32_t h = Hash4At(inserted_);
                chain_[inserted_ & (windowSize_ - 1)] = head_[h];
                head_[h] = inserted_;
            } else {
                const uint32_t ahead = inserted_ + BucketPrefetch;
                if (ahead < p && ahead + 4 <= n) __builtin_prefetch(BucketAt(ahead));
                uint32_t* bucket = BucketAt(inserted_);
                uint32_t kept[BucketWays - 1];
                std::memcpy(kept, bucket, sizeof kept);
                std::memcpy(bucket + 1, kept, sizeof kept);
                bucket[0] = inserted_;
            }
            latest3_[Hash3At(inserted_)] = inserted_;
        }
        if (inserted_ < p) inserted_ = p;
    }

    uint32_t MatchLength(uint32_t a, uint32_t b, uint32_t limit) const {
        const uint8_t* x = data_.data() + a;
        const uint8_t* y = data_.data() + b;
        uint32_t len = 0;
        while (len + 8 <= limit) {
            uint64_t u, v;
            std::memcpy(&u, x + len, 8);
            std::memcpy(&v, y + len, 8);
            if (u != v) return len + uint32_t(__builtin_ctzll(u ^ v)) / 8;
            len += 8;
        }
        while (len < limit && x[len] == y[len]) len++;
        return len;
    }

    // Rough cost in bits of a match, to compare candidates.
    static int32_t MatchCost(uint32_t length, uint32_t slot) {
        int32_t cost = 7 + int32_t(ExtraBitsOfSlot(slot));
        if (length >= 9) cost += 6;
        return cost;
    }
    static int32_t Gain(uint32_t length, uint32_t slot) { return int32_t(length) * 8 - MatchCost(length, slot); }

    struct Candidate {
        uint32_t length = 0;
        uint32_t offset = 0;
        uint32_t slot = 0;  // 0..2 for a repeated offset
        int32_t gain = 0;
    };

    // The best match at p for the lazy parse: the repeated offsets, the
    // latest position with the same three bytes, then every position of the
    // bucket, newest first. Their bytes are asked for all at once, as each
    // is likely a cache miss; the next position's bucket too.
    Candidate FindMatch(uint32_t p, uint32_t end, const uint32_t* r) {
        Candidate best;
        const uint32_t limit = std::min(MaxMatch, end - p);
        if (limit < MinMatch) return best;
        for (uint32_t k = 0; k < 3; k++) {
            uint32_t off = r[k];
            if (off == 0 || off > p || off > maxOffset_) continue;
            uint32_t len = MatchLength(p - off, p, limit);
            if (len < MinMatch) continue;
            int32_t g = Gain(len, k);
            if (g > best.gain) best = {len, off, k, g};
        }
        if (limit < 3 || best.length >= search_.niceLength) return best;
        InsertUpTo(p);
        uint32_t bestLength = std::max(best.length, 2u);
        auto consider = [&](uint32_t from) {
            const uint32_t len = MatchLength(from, p, limit);
            if (len <= bestLength) return;
            // Older positions come later: one no longer than the best so
            // far cannot beat it.
            bestLength = len;
            const uint32_t off = p - from, slot = SlotOf(off + 2);
            const int32_t g = Gain(len, slot);
            if (g > best.gain) best = {len, off, slot, g};
        };
        const uint32_t near = latest3_[Hash3At(p)];
        if (near < p && p - near <= maxOffset_) consider(near);
        if (limit < 4 || bestLength >= search_.niceLength) return best;
        uint32_t found[BucketWays];
        std::memcpy(found, BucketAt(p), sizeof found);
        if (p + 5 <= uint32_t(data_.size())) __builtin_prefetch(BucketAt(p + 1));
        uint32_t count = 0;
        for (; count < BucketWays; count++) {
            const uint32_t from = found[count];
            if (from >= p || p - from > maxOffset_) break;  // no more, or too old
            __builtin_prefetch(data_.data() + from + bestLength);
        }
        for (uint32_t i = 0; i < count && bestLength < std::min(limit, search_.niceLength); i++)
            if (data_[found[i] + bestLength] == data_[p + bestLength]) consider(found[i]);
        return best;
    }

    void PushMatch(const Candidate& c, std::vector<Item>& items) {
        uint32_t header = std::min(c.length - MinMatch, 7u);
        Item item{};
        item.lengthSymbol = c.length - MinMatch >= 7 ? uint16_t(c.length - MinMatch - 7) : NoLengthSymbol;
        uint32_t slot;
        if (c.slot < 3 && c.offset == r_[c.slot]) {
            slot = c.slot;
            if (slot != 0) std::swap(r_[0], r_[slot]);
        } else {
            slot = c.offset == 1 ? 3 : SlotOf(c.offset + 2);
            // An offset equal to one of the repeated ones is coded as such.
            for (uint32_t k = 0; k < 3; k++) {
                if (r_[k] == c.offset) {
                    slot = k;
                    break;
                }
            }
            if (slot < 3) {
                if (slot != 0) std::swap(r_[0], r_[slot]);
            } else {
                item.extraBits = uint8_t(ExtraBitsOfSlot(slot));
                item.extra = slot == 3 ? 0 : c.offset + 2 - PositionBase(slot);
                r_[2] = r_[1];
                r_[1] = r_[0];
                r_[0] = c.offset;
            }
        }
        item.mainSymbol = uint16_t(256 + slot * 8 + header);
        items.push_back(item);
    }

    void Parse(uint32_t start, uint32_t end, std::vector<Item>& items) {
        if (search_.optimal) return ParseOptimal(start, end, items);
        uint32_t p = start;
        Candidate current;
        bool haveCurrent = false;
        while (p < end) {
            if (!haveCurrent) current = FindMatch(p, end, r_);
            haveCurrent = false;
            if (current.length >= MinMatch && current.gain > 0) {
                if (current.length < search_.niceLength && p + 1 < end) {
                    Candidate next = FindMatch(p + 1, end, r_);
                    if (next.gain > current.gain + 4) {
                        items.push_back({data_[p], NoLengthSymbol, 0, 0});
                        p++;
                        current = next;
                        haveCurrent = true;
                        continue;
                    }
                }
                PushMatch(current, items);
                if (current.length >= search_.niceLength) {
                    InsertUpTo(p + 1);
                    inserted_ = std::max(inserted_, p + current.length - LongMatchTail);
                }
                p += current.length;
                continue;
            }
            items.push_back({data_[p], NoLengthSymbol, 0, 0});
            p++;
        }
        InsertUpTo(end);
    }


    // ---- Block coding ----

    struct Statistics {
        uint32_t main[MaxMainSymbols] = {};
        uint32_t length[LengthSymbols] = {};
        uint32_t aligned[AlignedSymbols] = {};
        uint64_t verbatimExtra = 0;  // extra bits of all offsets
        uint64_t alignedExtra = 0;   // extra bits left verbatim in an aligned block
        void Add(const Statistics& o) {
            for (uint32_t i = 0; i < MaxMainSymbols; i++) main[i] += o.main[i];
            for (uint32_t i = 0; i < LengthSymbols; i++) length[i] += o.length[i];
            for (uint32_t i = 0; i < AlignedSymbols; i++) aligned[i] += o.aligned[i];
            verbatimExtra += o.verbatimExtra;
            alignedExtra += o.alignedExtra;
        }
    };

    static Statistics StatisticsOf(const std::vector<Item>& items) {
        Statistics st;
        for (const Item& it : items) {
            st.main[it.mainSymbol]++;
            if (it.lengthSymbol != NoLengthSymbol) st.length[it.lengthSymbol]++;
            st.verbatimExtra += it.extraBits;
            if (it.extraBits >= 3) {
                st.aligned[it.extra & 7]++;
                st.alignedExtra += it.extraBits - 3;
            } else {
                st.alignedExtra += it.extraBits;
            }
        }
        return st;
    }

    struct Frame {
        uint32_t start, end;
        std::vector<Item> items;
        Statistics stats;
    };

    // ---- Cheapest-path parse (the max level) ----

    struct Match {
        uint32_t length;
        uint32_t offset;
    };

    // Every match at p that is longer than all nearer ones, nearest first
    // (so lengths rise); the repeated offsets are left to the parse.
    void CollectMatches(uint32_t p, uint32_t end, std::vector<Match>& out) {
        const uint32_t limit = std::min(MaxMatch, end - p);
        InsertUpTo(p);
        if (limit < 3) return;
        uint32_t bestLength = 2;
        const uint32_t near = latest3_[Hash3At(p)];
        if (near != NoPosition && near < p && p - near <= maxOffset_) {
            const uint32_t len = MatchLength(near, p, limit);
            if (len > bestLength) {
                bestLength = len;
                out.push_back({len, p - near});
                if (len >= search_.niceLength || len == limit) return;
            }
        }
        if (limit < 4) return;
        uint32_t candidate = head_[Hash4At(p)];
        for (uint32_t depth = 0; depth < search_.chainDepth && candidate != NoPosition; depth++) {
            if (candidate >= p) break;
            const uint32_t off = p - candidate;
            if (off > maxOffset_) break;
            if (data_[candidate + bestLength] == data_[p + bestLength]) {
                const uint32_t len = MatchLength(candidate, p, limit);
                if (len > bestLength) {
                    bestLength = len;
                    out.push_back({len, off});
                    if (len >= search_.niceLength || len == limit) break;
                }
            }
            const uint32_t next = chain_[candidate & (windowSize_ - 1)];
            if (next >= candidate) break;
            candidate = next;
        }
    }

    // Bits of every main and length symbol under the code a frame with
    // these counts would get; a symbol it does not use costs the most.
    struct Prices {
        uint32_t main[MaxMainSymbols];
        uint32_t length[LengthSymbols];
    };
    void PricesOf(const Statistics& st, Prices& prices) const {
        uint8_t lengths[MaxMainSymbols];
        BuildCodeLengths(st.main, mainSymbols_, 16, lengths);
        for (uint32_t i = 0; i < mainSymbols_; i++) prices.main[i] = lengths[i] ? lengths[i] : 16;
        BuildCodeLengths(st.length, LengthSymbols, 16, lengths);
        for (uint32_t i = 0; i < LengthSymbols; i++) prices.length[i] = lengths[i] ? lengths[i] : 16;
    }

    struct Node {
        uint32_t cost;
        uint32_t offset;  // the match's offset; its repeated-offset index for a repeat
        uint16_t length;  // of the step that reaches this node; 1 a literal
        uint8_t repeat;   // 1 when the step is a repeated offset
        uint32_t r[3];    // the repeated offsets after the step
    };

    void ParseOptimal(uint32_t start, uint32_t end, std::vector<Item>& items) {
        const uint32_t n = end - start;
        // The matches of every position; none are looked for inside a
        // match as long as the nice length, which the parse then takes.
        matchStart_.assign(n + 1, 0);
        matches_.clear();
        std::vector<Match> found;
        for (uint32_t i = 0, skipUntil = 0; i < n; i++) {
            matchStart_[i] = uint32_t(matches_.size());
            if (i < skipUntil) continue;
            found.clear();
            CollectMatches(start + i, end, found);
            matches_.insert(matches_.end(), found.begin(), found.end());
            if (!found.empty() && found.back().length >= search_.niceLength) skipUntil = i + found.back().length;
        }
        matchStart_[n] = uint32_t(matches_.size());
        InsertUpTo(end);

        // First prices: the longest match wherever there is one.
        Statistics st;
        {
            std::vector<Item> greedy;
            uint32_t saved[3] = {r_[0], r_[1], r_[2]};
            for (uint32_t i = 0; i < n;) {
                if (matchStart_[i + 1] > matchStart_[i]) {
                    const Match& m = matches_[matchStart_[i + 1] - 1];
                    PushMatch({m.length, m.offset, 3, 0}, greedy);
                    i += m.length;
                } else {
                    greedy.push_back({data_[start + i], NoLengthSymbol, 0, 0});
                    i++;
                }
            }
            std::copy(saved, saved + 3, r_);
            st = StatisticsOf(greedy);
        }
        std::vector<std::pair<uint32_t, uint32_t>> path;  // (length, offset or repeat index | flag)
        for (uint32_t pass = 0; pass < OptimalPasses; pass++) {
            Prices prices;
            // Priced as one code with the open block's frames, which this
            // frame most likely joins.
            Statistics priced = st;
            priced.Add(pendingStats_);
            PricesOf(priced, prices);
            CheapestPath(start, n, prices, path);
            items.clear();
            uint32_t saved[3] = {r_[0], r_[1], r_[2]};
            uint32_t at = start;
            for (auto it = path.rbegin(); it != path.rend(); ++it) {
                if (it->first == 1) {
                    items.push_back({data_[at], NoLengthSymbol, 0, 0});
                } else if (it->second & RepeatFlag) {
                    const uint32_t k = it->second & 3;
                    PushMatch({it->first, r_[k], k, 0}, items);
                } else {
                    PushMatch({it->first, it->second, 3, 0}, items);
                }
                at += it->first;
            }
            if (pass + 1 < OptimalPasses) {
                std::copy(saved, saved + 3, r_);
                st = StatisticsOf(items);
            }
        }
    }
    static constexpr uint32_t RepeatFlag = 0x80000000u;

    // The cheapest steps through the frame's n bytes, last first.
    void CheapestPath(uint32_t start, uint32_t n, const Prices& prices,
                      std::vector<std::pair<uint32_t, uint32_t>>& path) {
        nodes_.resize(n + 1);
        for (uint32_t i = 1; i <= n; i++) nodes_[i].cost = 0xFFFFFFFFu;
        nodes_[0] = {0, 0, 0, 0, {r_[0], r_[1], r_[2]}};
        uint32_t lengthPrice[MaxMatch + 1];
        for (uint32_t l = MinMatch; l <= MaxMatch; l++)
            lengthPrice[l] = l - MinMatch >= 7 ? prices.length[l - MinMatch - 7] : 0;
        const uint32_t nice = search_.niceLength;
        for (uint32_t i = 0, skipUntil = 0; i < n; i++) {
            if (i < skipUntil) continue;
            const Node& node = nodes_[i];
            const uint32_t base = node.cost;
            const uint32_t p = start + i;
            const uint32_t limit = std::min(MaxMatch, n - i);
            auto relax = [&](uint32_t to, uint32_t cost, uint32_t length, uint32_t offset, uint8_t repeat,
                             uint32_t r0, uint32_t r1, uint32_t r2) {
                Node& t = nodes_[to];
                if (cost < t.cost) t = {cost, offset, uint16_t(length), repeat, {r0, r1, r2}};
            };
            relax(i + 1, base + prices.main[data_[p]], 1, 0, 0, node.r[0], node.r[1], node.r[2]);
            if (limit < MinMatch) continue;
            // Repeated offsets: every length up to the longest.
            bool taken = false;
            for (uint32_t k = 0; k < 3 && !taken; k++) {
                const uint32_t off = node.r[k];
                if (off > p || off > maxOffset_) continue;
                const uint32_t len = MatchLength(p - off, p, limit);
                if (len < MinMatch) continue;
                const uint32_t* mainOf = prices.main + 256 + 8 * k;
                uint32_t r0 = node.r[k], r1 = k == 1 ? node.r[0] : node.r[1], r2 = k == 2 ? node.r[0] : node.r[2];
                const uint32_t from = len >= nice ? len : MinMatch;
                for (uint32_t l = from; l <= len; l++)
                    relax(i + l, base + mainOf[std::min(l - MinMatch, 7u)] + lengthPrice[l], l, k, 1, r0, r1, r2);
                if (len >= nice) {
                    skipUntil = i + len;
                    taken = true;
                }
            }
            if (taken) continue;
            // New offsets: each length at the nearest offset that reaches it.
            uint32_t shortest = MinMatch + 1;
            const uint32_t first = matchStart_[i], last = matchStart_[i + 1];
            if (first < last && matches_[last - 1].length >= nice) {
                shortest = matches_[last - 1].length;
                skipUntil = i + shortest;
            }
            for (uint32_t m = first; m < last; m++) {
                const uint32_t off = matches_[m].offset, len = matches_[m].length;
                if (len >= shortest && off != node.r[0] && off != node.r[1] && off != node.r[2]) {
                    const uint32_t slot = off == 1 ? 3 : SlotOf(off + 2);
                    const uint32_t* mainOf = prices.main + 256 + 8 * slot;
                    const uint32_t extra = base + ExtraBitsOfSlot(slot);
                    for (uint32_t l = shortest; l <= len; l++)
                        relax(i + l, extra + mainOf[std::min(l - MinMatch, 7u)] + lengthPrice[l], l, off, 0, off,
                              node.r[0], node.r[1]);
                }
                shortest = std::max(shortest, len + 1);
            }
        }
        path.clear();
        for (uint32_t at = n; at > 0;) {
            const Node& t = nodes_[at];
            path.push_back({t.length, t.repeat ? (t.offset | RepeatFlag) : t.offset});
            at -= t.length;
        }
    }

    std::vector<uint32_t> matchStart_;
    std::vector<Match> matches_;
    std::vector<Node> nodes_;


    static uint64_t CodeBits(const uint32_t* freq, const uint8_t* lengths, uint32_t n) {
        uint64_t bits = 0;
        for (uint32_t i = 0; i < n; i++) bits += uint64_t(freq[i]) * lengths[i];
        return bits;
    }

    uint64_t TreeBits(const TreeSet& t) const {
        return PutLengths(nullptr, t.main, previous_.main, 256) +
               PutLengths(nullptr, t.main + 256, previous_.main + 256, mainSymbols_ - 256) +
               PutLengths(nullptr, t.length, previous_.length, LengthSymbols);
    }

    void PutTrees(BitWriter& w, const TreeSet& t) const {
        PutLengths(&w, t.main, previous_.main, 256);
        PutLengths(&w, t.main + 256, previous_.main + 256, mainSymbols_ - 256);
        PutLengths(&w, t.length, previous_.length, LengthSymbols);
    }

    // The cheaper of verbatim and aligned for these statistics, or
    // uncompressed when `size` raw bytes (0: not an option) cost less.
    BlockPlan Plan(const Statistics& st, uint32_t size) const {
        BlockPlan plan;
        BuildCodeLengths(st.main, mainSymbols_, 16, plan.trees.main);
        BuildCodeLengths(st.length, LengthSymbols, 16, plan.trees.length);
        BuildCodeLengths(st.aligned, AlignedSymbols, 7, plan.aligned);
        uint64_t common = TreeBits(plan.trees) + CodeBits(st.main, plan.trees.main, mainSymbols_) +
                          CodeBits(st.length, plan.trees.length, LengthSymbols);
        uint64_t verbatim = common + st.verbatimExtra;
        uint64_t aligned = common + st.alignedExtra + 3 * AlignedSymbols +
                           CodeBits(st.aligned, plan.aligned, AlignedSymbols);
        plan.type = aligned < verbatim ? BlockAligned : BlockVerbatim;
        plan.cost = std::min(aligned, verbatim);
        // Uncompressed: the header's padding word and R0..R2, then the bytes.
        uint64_t raw = 16 + 96 + 8 * uint64_t(size + (size & 1));
        if (size > 0 && raw <= plan.cost) {
            plan.type = BlockUncompressed;
            plan.cost = raw;
        }
        return plan;
    }

    void PutBlockHeader(BitWriter& w, uint32_t type, uint32_t size) {
        if (firstHeader_) {
            firstHeader_ = false;
            w.Put(e8Size_ ? 1 : 0, 1);
            if (e8Size_) {
                w.Put(e8Size_ >> 16, 16);
                w.Put(e8Size_ & 0xFFFF, 16);
            }
        }
        w.Put(type, 3);
        w.Put(size >> 16, 8);
        w.Put((size >> 8) & 0xFF, 8);
        w.Put(size & 0xFF, 8);
    }

    // One frame as an uncompressed block of its own. Its header carries the
    // repeated offsets as the parse left them, so the next block goes on
    // from there.
    void EncodeUncompressed(const Frame& frame) {
        const uint32_t size = frame.end - frame.start;
        EncodedBlock block;
        block.uncompressedSize = uint16_t(size);
        auto& out = block.data;
        BitWriter w{&out};
        PutBlockHeader(w, BlockUncompressed, size);
        // Padding to the next word; a whole word when already there.
        w.Put(0, 16 - (w.count & 15));
        for (uint32_t r : r_)
            for (int i = 0; i < 4; i++) out.push_back(uint8_t(r >> (8 * i)));
        out.insert(out.end(), data_.begin() + frame.start, data_.begin() + frame.end);
        if (size & 1) out.push_back(0);
        blocks_.push_back(std::move(block));
    }

    // The open block: one header and one set of trees in its first frame,
    // every frame with a bit stream of its own.
    void Flush() {
        if (pending_.empty()) return;
        uint32_t size = 0;
        for (const Frame& f : pending_) size += f.end - f.start;
        BlockPlan plan = Plan(pendingStats_, 0);
        uint16_t mainCodes[MaxMainSymbols], lengthCodes[LengthSymbols], alignedCodes[AlignedSymbols];
        CanonicalCodes(plan.trees.main, mainSymbols_, mainCodes);
        CanonicalCodes(plan.trees.length, LengthSymbols, lengthCodes);
        CanonicalCodes(plan.aligned, AlignedSymbols, alignedCodes);
        const bool alignedBlock = plan.type == BlockAligned;
        for (size_t i = 0; i < pending_.size(); i++) {
            EncodedBlock block;
            block.uncompressedSize = uint16_t(pending_[i].end - pending_[i].start);
            BitWriter w{&block.data};
            if (i == 0) {
                PutBlockHeader(w, plan.type, size);
                if (alignedBlock)
                    for (uint32_t k = 0; k < AlignedSymbols; k++) w.Put(plan.aligned[k], 3);
                PutTrees(w, plan.trees);
                previous_ = plan.trees;
            }
            for (const Item& it : pending_[i].items) {
                w.Put(mainCodes[it.mainSymbol], plan.trees.main[it.mainSymbol]);
                if (it.mainSymbol < 256) continue;
                if (it.lengthSymbol != NoLengthSymbol)
                    w.Put(lengthCodes[it.lengthSymbol], plan.trees.length[it.lengthSymbol]);
                if (alignedBlock && it.extraBits >= 3) {
                    w.Put(it.extra >> 3, it.extraBits - 3);
                    uint32_t a = it.extra & 7;
                    w.Put(alignedCodes[a], plan.aligned[a]);
                } else {
                    w.Put(it.extra, it.extraBits);
                }
            }
            w.Align();
            blocks_.push_back(std::move(block));
        }
        pending_.clear();
        pendingStats_ = Statistics();
    }

    const SearchLimits search_;
    std::vector<Frame> pending_;  // the frames of the open block
    Statistics pendingStats_;
    uint64_t pendingCost_ = 0;  // bits of the open block under its own trees
};
}  // namespace

struct LzxFolderEncoder::State {
    Encoder encoder;
};

LzxFolderEncoder::LzxFolderEncoder(uint64_t folderSize, int windowExponent, LzxLevel level, bool x86) {
    if (windowExponent < 15 || windowExponent > 21)
        throw std::runtime_error("LZX window exponent must be 15 to 21");
    // The translation's positions are 32-bit; a cabinet folder is far smaller anyway.
    if (folderSize > 0xFFFFFFFFull - 2 * FrameSize) throw std::runtime_error("folder too large for LZX");
    state_.reset(new State{Encoder(folderSize, windowExponent, level == LzxLevelMax ? MaxSearch : DefaultSearch, x86)});
}

LzxFolderEncoder::~LzxFolderEncoder() = default;

std::vector<EncodedBlock> LzxFolderEncoder::Add(std::span<const uint8_t> bytes) { return state_->encoder.Add(bytes); }

// A folder is treated as x86 code when call instructions with plausible
// targets are common enough: at least one in 8 KB.
void LzxCallCount::Add(std::span<const uint8_t> bytes) {
    size_ += bytes.size();
    // The positions left over from the bytes before, with the first new ones.
    uint8_t joint[8];
    const size_t carried = tailSize_, taken = std::min<size_t>(4, bytes.size()), m = carried + taken;
    std::copy_n(tail_, carried, joint);
    std::copy_n(bytes.begin(), taken, joint + carried);
    for (size_t j = 0; j + 5 <= m && j < carried; j++) calls_ += IsNearCall(joint + j);
    if (bytes.size() < 4) {
        tailSize_ = std::min<size_t>(m, 4);
        std::copy_n(joint + (m - tailSize_), tailSize_, tail_);
        return;
    }
    for (size_t i = 0; i + 5 <= bytes.size(); i++) calls_ += IsNearCall(&bytes[i]);
    tailSize_ = 4;
    std::copy_n(bytes.end() - 4, 4, tail_);
}

bool LzxCallCount::LooksLikeX86() const { return calls_ >= 4 && calls_ * 8192 >= size_; }

std::vector<EncodedBlock> EncodeFolderLzx(std::span<const uint8_t> folder, int windowExponent, LzxLevel level) {
    LzxCallCount calls;
    calls.Add(folder);
    LzxFolderEncoder encoder(folder.size(), windowExponent, level, calls.LooksLikeX86());
    return encoder.Add(folder);
}
