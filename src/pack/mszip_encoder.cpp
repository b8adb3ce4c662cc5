// Stored and MSZIP folder compressors. MSZIP: each 32 KB block is "CK" and a
// complete raw deflate stream of its own, with the previous block's bytes as
// the preset dictionary, so a decoder keeps its window across blocks but
// starts every block's bit stream afresh.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "pack/cabinet_writer.h"
#include "pack/folder_encoder.h"

namespace {
constexpr size_t blockSize = 32768;
}

std::vector<EncodedBlock> EncodeFolderStored(std::span<const uint8_t> folder) {
    std::vector<EncodedBlock> blocks;
    for (size_t at = 0; at < folder.size(); at += blockSize) {
        const size_t n = std::min(blockSize, folder.size() - at);
        blocks.push_back({std::vector<uint8_t>(folder.begin() + at, folder.begin() + at + n), uint16_t(n)});
    }
    return blocks;
}

namespace {

// Blocks [first, last) of the folder. Each block depends only on the
// uncompressed bytes before it, so ranges can be made in any order.
void EncodeMszipRange(std::span<const uint8_t> folder, size_t first, size_t last, std::vector<EncodedBlock>& blocks) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib could not start a deflate stream");
    // A stored deflate block of a whole 32 KB block: the worst case we allow.
    std::vector<uint8_t> out(2 + 5 + blockSize + 64);
    for (size_t index = first; index < last; ++index) {
        const size_t at = index * blockSize;
        const size_t n = std::min(blockSize, folder.size() - at);
        deflateReset(&z);
        if (at > 0) deflateSetDictionary(&z, folder.data() + at - blockSize, blockSize);
        out[0] = 'C';
        out[1] = 'K';
        z.next_in = const_cast<Bytef*>(folder.data() + at);
        z.avail_in = uInt(n);
        z.next_out = out.data() + 2;
        z.avail_out = uInt(out.size() - 2);
        int rc = deflate(&z, Z_FINISH);
        size_t produced = out.size() - 2 - z.avail_out;
        if (rc != Z_STREAM_END || produced > 5 + n) {
            // Incompressible data may come out longer than one stored block
            // (zlib may split it): store it as a single final stored block.
            out[2] = 0x01;  // BFINAL, type 00
            out[3] = uint8_t(n);
            out[4] = uint8_t(n >> 8);
            out[5] = uint8_t(~n);
            out[6] = uint8_t(~n >> 8);
            std::memcpy(out.data() + 7, folder.data() + at, n);
            produced = 5 + n;
        }
        blocks[index] = {std::vector<uint8_t>(out.begin(), out.begin() + 2 + produced), uint16_t(n)};
    }
    deflateEnd(&z);
}

}  // namespace

std::vector<EncodedBlock> EncodeMszipBlocks(std::span<const uint8_t> dictionary, std::span<const uint8_t> data) {
    if (!dictionary.empty() && dictionary.size() != blockSize)
        throw std::runtime_error("internal error: an MSZIP dictionary is one whole block");
    std::vector<uint8_t> joined;
    if (!dictionary.empty()) {
        joined.reserve(dictionary.size() + data.size());
        joined.assign(dictionary.begin(), dictionary.end());
        joined.insert(joined.end(), data.begin(), data.end());
    }
    const std::span<const uint8_t> folder = dictionary.empty() ? data : std::span<const uint8_t>(joined);
    const size_t first = dictionary.empty() ? 0 : 1;
    const size_t count = (folder.size() + blockSize - 1) / blockSize;
    std::vector<EncodedBlock> blocks(count);
    EncodeMszipRange(folder, first, count, blocks);
    blocks.erase(blocks.begin(), blocks.begin() + std::ptrdiff_t(first));
    return blocks;
}

std::vector<EncodedBlock> EncodeFolderMszip(std::span<const uint8_t> folder) {
    return EncodeFolderMszipReporting(folder, nullptr);
}

std::vector<EncodedBlock> EncodeFolderMszipReporting(std::span<const uint8_t> folder,
                                                     const std::function<void(uint64_t)>& progress) {
    const size_t count = (folder.size() + blockSize - 1) / blockSize;
    std::vector<EncodedBlock> blocks(count);
    // The blocks come out the same however the work is split.
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16);
    const size_t perTask = 32;  // blocks a worker takes at a time
    std::atomic<size_t> next{0}, done{0};
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> failures(threads);
    std::vector<std::thread> workers;
    for (size_t k = 0; k < std::min(threads, (count + perTask - 1) / perTask); ++k)
        workers.emplace_back([&, k] {
            try {
                for (size_t first; (first = next.fetch_add(perTask)) < count;) {
                    const size_t last = std::min(count, first + perTask);
                    EncodeMszipRange(folder, first, last, blocks);
                    done += last - first;
                }
            } catch (...) {
                failures[k] = std::current_exception();
                failed = true;
                next = count;
            }
        });
    if (progress) {
        using namespace std::chrono_literals;
        for (size_t reported = 0; reported < count;) {
            std::this_thread::sleep_for(50ms);
            const size_t now = std::min(done.load(), count);
            if (now != reported) progress(std::min<uint64_t>(folder.size(), uint64_t(now) * blockSize));
            reported = failed ? count : now;
        }
    }
    for (auto& worker : workers) worker.join();
    for (auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
    return blocks;
}
