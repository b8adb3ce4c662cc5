#include "pack/package_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "codecs/codecs.h"
#include "codecs/little_endian.h"
#include "pack/folder_encoder.h"
#include "pack/portable_file.h"
#include "pack/program_resources.h"
#include "package/package_check.h"
#include "package/package_format.h"

namespace {

constexpr uint64_t blockSize = cabinetBlockMaxUncompressed;
// Folders are read and compressed this much at a time: stored and MSZIP
// ones as jobs of their own, LZX and Quantum ones by one job a folder.
constexpr uint64_t stretchSize = 32 * blockSize;
// Bytes moved at a time when a file is copied.
constexpr size_t copySize = 1 << 20;

uint64_t BlocksOf(uint64_t bytes) { return (bytes + blockSize - 1) / blockSize; }

// LZX and Quantum carry their state through a folder: one job compresses it
// all, a stretch at a time.
bool CompressesWholeFolders(const CompressionChoice& c) { return c.method == CompressLzx || c.method == CompressQuantum; }

// The most bytes one block of this compression may take: the input buffer
// the readers' codec asks for one block.
uint64_t MaxBlockData(const CompressionChoice& c) {
    uint32_t maxBlock = CodecMaxBlock, input = CodecMaxBlock;
    const int exponent = CompressionWindow(TypeCompressOf(c));
    switch (c.method) {
        case CompressNone: return blockSize;
        case CompressMszip: MszipCreate(&maxBlock, nullptr, nullptr, &input, nullptr); break;
        case CompressLzx: LzxCreate(&maxBlock, 1u << exponent, nullptr, nullptr, nullptr, &input, nullptr); break;
        case CompressQuantum:
            QuantumCreate(&maxBlock, uint32_t(exponent), 1, nullptr, nullptr, nullptr, &input, nullptr);
            break;
    }
    return input;
}

// The largest a folder of `bytes` input can come out: its block headers and,
// stored, its bytes, else every block at the most a block may take.
uint64_t WorstFolderSize(const CompressionChoice& c, uint64_t bytes) {
    const uint64_t blocks = BlocksOf(bytes);
    return blocks * cabinetBlockHeaderSize + (c.method == CompressNone ? bytes : blocks * MaxBlockData(c));
}

std::string FileTooLarge(const InputFile& f, uint64_t limit, const PackLimits& limits) {
    return f.path + " is " + std::to_string(f.size) + " bytes, more than the " + std::to_string(limit) +
           " bytes one file can have here: a file lies whole in one cabinet folder (at most " +
           std::to_string(limits.folderBytes) + " bytes, " + std::to_string(cabinetMaxFolderBlocks) +
           " blocks of " + std::to_string(blockSize) + ") inside one cabinet (at most " +
           std::to_string(limits.cabinetBytes) +
           " bytes, as its readers seek with signed 32-bit offsets); split the file or leave it out";
}

// ---- Files ----

// The stream of one folder: its files' bytes end to end.
class FolderStream {
public:
    FolderStream(const std::vector<InputFile>& files, const FolderPlan& plan) : files_(files), plan_(plan) {
        uint64_t at = 0;
        for (size_t i = plan.firstFile; i < plan.endFile; ++i) {
            starts_.push_back(at);
            at += files[i].size;
        }
    }

    std::vector<uint8_t> Read(uint64_t begin, uint64_t end) const {
        std::vector<uint8_t> out(size_t(end - begin));
        size_t k = size_t(std::upper_bound(starts_.begin(), starts_.end(), begin) - starts_.begin()) - 1;
        for (uint64_t at = begin; at < end; ++k) {
            const InputFile& f = files_[plan_.firstFile + k];
            const uint64_t within = at - starts_[k];
            const uint64_t n = std::min(end - at, f.size - within);
            ReadFileAt(f.path, within, out.data() + (at - begin), size_t(n));
            at += n;
        }
        return out;
    }

private:
    const std::vector<InputFile>& files_;
    const FolderPlan& plan_;
    std::vector<uint64_t> starts_;
};

// A file written at chosen places. With a checksum sum, every byte written
// is added to it (so a place is written once, or first left as zeros).
class OutputFile {
public:
    OutputFile(const std::string& path, const std::string& shown) : shown_(shown) {
        errno = 0;
        file_.open(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
        if (!file_)
            throw std::runtime_error("cannot create " + shown + ": " +
                                     (errno ? std::strerror(errno) : "the file cannot be opened for writing"));
    }

    void WriteAt(uint64_t offset, std::span<const uint8_t> bytes) {
        if (bytes.empty()) return;
        if (offset != position_) file_.seekp(std::streamoff(offset));
        file_.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!file_) Fail();
        position_ = offset + bytes.size();
        if (sum) sum->Add(offset, bytes);
    }

    void ReadAt(uint64_t offset, std::span<uint8_t> bytes) {
        file_.seekg(std::streamoff(offset));
        file_.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!file_) Fail();
        position_ = ~uint64_t(0);
    }

    void Finish() {
        if (!file_.flush()) Fail();
        file_.close();
        if (file_.fail()) Fail();
    }

    pack::PeChecksumSum* sum = nullptr;

private:
    [[noreturn]] void Fail() {
        const int error = errno;
        throw std::runtime_error("cannot write " + shown_ + ": " + (error ? std::strerror(error) : "write failed"));
    }

    std::string shown_;
    std::fstream file_;
    uint64_t position_ = 0;
};

// Removes a file when it goes out of scope.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

// ---- Compression on several threads ----

// make(0) .. make(count - 1) run on `jobs` threads, at most `ahead` beyond
// the one being consumed; each hands its results over in parts through the
// function it is given, and consume takes the parts in order on this
// thread. A job waits while `maxWaiting` parts of any jobs wait (the one
// being consumed only while a part of its own waits), so memory stays
// bounded however many parts a job makes.
template <class Part>
void RunInOrder(size_t count, unsigned jobs, size_t ahead, size_t maxWaiting,
                const std::function<void(size_t, const std::function<void(Part&&)>&)>& make,
                const std::function<void(size_t, Part&)>& consume) {
    struct Stopped {};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::deque<Part>> parts(count);
    std::vector<bool> made(count, false);
    size_t taken = 0, consuming = 0, waiting = 0;
    bool stop = false;
    std::exception_ptr failure;
    auto work = [&] {
        for (;;) {
            size_t k;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || taken >= count || taken < consuming + ahead; });
                if (stop || taken >= count) return;
                k = taken++;
            }
            const std::function<void(Part&&)> hand = [&, k](Part&& part) {
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] {
                        return stop || (k == consuming ? parts[k].empty() || waiting < maxWaiting : waiting < maxWaiting);
                    });
                    if (stop) throw Stopped{};
                    parts[k].push_back(std::move(part));
                    ++waiting;
                }
                changed.notify_all();
            };
            try {
                make(k, hand);
                std::lock_guard lock(mutex);
                made[k] = true;
            } catch (const Stopped&) {
                return;
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
                stop = true;
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::max(1u, jobs) && i < count; ++i) workers.emplace_back(work);
    auto finish = [&] {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
        for (auto& w : workers) w.join();
    };
    try {
        bool failed = false;
        for (size_t k = 0; k < count && !failed; ++k) {
            for (;;) {
                Part part;
                {
                    std::unique_lock lock(mutex);
                    consuming = k;
                    changed.notify_all();
                    changed.wait(lock, [&] { return !parts[k].empty() || made[k] || failure; });
                    failed = bool(failure);
                    if (parts[k].empty() || failed) break;
                    part = std::move(parts[k].front());
                    parts[k].pop_front();
                    --waiting;
                }
                changed.notify_all();
                consume(k, part);
            }
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (failure) std::rethrow_exception(failure);
}

// ---- Pieces ----

struct PieceWritten {
    uint64_t size = 0;
    uint32_t crc = 0;
};

// Where the package's bytes go and what they are checked against.
struct PieceContext {
    const std::vector<InputFile>& files;
    const StreamedBuild& build;
    const std::string& password;
    uint64_t packedBefore = 0;   // input bytes of the pieces before, for progress
    uint64_t finalOffset = 0;    // where the piece lies in the package, for its limit
};

// One cabinet of `plan` at `base` of `out`, enciphered when there is a
// password; its size and the CRC-32 of its stored bytes.
PieceWritten WritePiece(OutputFile& out, uint64_t base, const PiecePlan& plan, const PieceContext& context) {
    const auto& files = context.files;
    const CompressionChoice& choice = context.build.compression;
    const uint16_t typeCompress = TypeCompressOf(choice);
    const uint64_t maxData = MaxBlockData(choice);
    uint64_t nameBytes = 0;
    for (size_t i = plan.firstFile; i < plan.endFile; ++i) nameBytes += files[i].name.size();
    const uint32_t headSize = CabinetHeadSize(plan.folders.size(), nameBytes, plan.endFile - plan.firstFile);

    struct Stretch {
        size_t folder;
        uint64_t begin, end;
    };
    std::vector<Stretch> stretches;
    std::vector<FolderStream> streams;
    for (size_t k = 0; k < plan.folders.size(); ++k) {
        const FolderPlan& folder = plan.folders[k];
        streams.emplace_back(files, folder);
        const uint64_t step = CompressesWholeFolders(choice) ? std::max<uint64_t>(folder.bytes, 1) : stretchSize;
        for (uint64_t at = 0; at < folder.bytes; at += step) stretches.push_back({k, at, std::min(folder.bytes, at + step)});
    }

    std::vector<CabinetHeadFolder> folders(plan.folders.size());
    std::vector<uint64_t> blocksMade(plan.folders.size(), 0);
    size_t nextFolder = 0;
    uint64_t position = headSize, done = 0;
    uint32_t crc = uint32_t(crc32(0, nullptr, 0));
    auto startFoldersUpTo = [&](size_t end) {
        for (; nextFolder < end; ++nextFolder) {
            folders[nextFolder] = {uint32_t(position), uint16_t(BlocksOf(plan.folders[nextFolder].bytes)), typeCompress};
        }
    };

    // Blocks made from some of a stretch's input.
    struct Part {
        std::vector<EncodedBlock> blocks;
        uint64_t inputBytes = 0;
    };
    const int exponent = CompressionWindow(typeCompress);
    const std::function<void(size_t, const std::function<void(Part&&)>&)> make =
        [&](size_t k, const std::function<void(Part&&)>& hand) {
            const Stretch& s = stretches[k];
            const FolderStream& stream = streams[s.folder];
            const uint64_t size = s.end - s.begin;
            // Feeds the stretch to `add` a stretchSize at a time.
            auto feed = [&](const auto& add) {
                for (uint64_t at = s.begin; at < s.end; at += stretchSize) {
                    const uint64_t end = std::min(s.end, at + stretchSize);
                    add(stream.Read(at, end), end - at);
                }
            };
            switch (choice.method) {
                case CompressNone: hand({EncodeFolderStored(stream.Read(s.begin, s.end)), size}); break;
                case CompressMszip: {
                    const uint64_t dictionary = s.begin ? blockSize : 0;
                    const std::vector<uint8_t> bytes = stream.Read(s.begin - dictionary, s.end);
                    hand({EncodeMszipBlocks(std::span(bytes).first(size_t(dictionary)),
                                            std::span(bytes).subspan(size_t(dictionary))),
                          size});
                    break;
                }
                case CompressLzx: {
                    // Whether the folder is x86 code is known only after all
                    // of it: a first pass counts its calls.
                    LzxCallCount calls;
                    feed([&](const std::vector<uint8_t>& bytes, uint64_t) { calls.Add(bytes); });
                    LzxFolderEncoder encoder(size, exponent, choice.maxLevel ? LzxLevelMax : LzxLevelDefault,
                                             calls.LooksLikeX86());
                    feed([&](const std::vector<uint8_t>& bytes, uint64_t n) { hand({encoder.Add(bytes), n}); });
                    break;
                }
                case CompressQuantum: {
                    QuantumFolderEncoder encoder(size, exponent);
                    feed([&](const std::vector<uint8_t>& bytes, uint64_t n) { hand({encoder.Add(bytes), n}); });
                    break;
                }
            }
        };
    const std::function<void(size_t, Part&)> consume = [&](size_t k, Part& part) {
        const Stretch& s = stretches[k];
        startFoldersUpTo(s.folder + 1);
        const std::vector<EncodedBlock>& blocks = part.blocks;
        size_t total = 0;
        for (const auto& b : blocks) total += cabinetBlockHeaderSize + b.data.size();
        std::vector<uint8_t> bytes;
        bytes.reserve(total);
        for (const auto& b : blocks) {
            if (b.data.size() > maxData || b.uncompressedSize == 0 || b.uncompressedSize > blockSize)
                throw std::runtime_error("internal error: a data block out of bounds");
            uint8_t header[cabinetBlockHeaderSize];
            CabinetBlockHeader(b, header);
            bytes.insert(bytes.end(), header, header + cabinetBlockHeaderSize);
            bytes.insert(bytes.end(), b.data.begin(), b.data.end());
        }
        blocksMade[s.folder] += blocks.size();
        if (!context.password.empty())
            EncipherPieceBytes(bytes.data(), bytes.size(), position, context.password.data(), context.password.size());
        // A part of LZX or Quantum may complete no block (and zlib's CRC-32
        // of no buffer at all is 0, not the CRC so far).
        if (!bytes.empty()) crc = uint32_t(crc32(crc, bytes.data(), uInt(bytes.size())));
        out.WriteAt(base + position, bytes);
        position += bytes.size();
        if (position > context.build.limits.cabinetBytes)
            throw std::runtime_error("internal error: a cabinet grew past its planned size");
        if (context.finalOffset + position > context.build.limits.packageBytes)
            throw std::runtime_error("the package would exceed " + std::to_string(context.build.limits.packageBytes) +
                                     " bytes, the most a 32-bit program can read (its offsets and sizes are 32-bit); "
                                     "spread the files over several packages");
        done += part.inputBytes;
        if (context.build.progress) context.build.progress(context.packedBefore + done);
    };
    // A job of LZX or Quantum is a whole folder, its parts (the blocks of a
    // stretch) waiting to be written, eight a thread at most; of stored or
    // MSZIP, one stretch. A thread may run a folder ahead of one still
    // being compressed, and the parts it makes meanwhile wait: with two a
    // thread and one folder ahead, the threads of -j 2 stood idle 2.5 s in
    // all, behind larger folders, for 5 s of compressing the benchmarks'
    // mixed corpus; now they hardly wait.
    const unsigned jobs = std::max(1u, context.build.jobs);
    const bool folderJobs = CompressesWholeFolders(choice);
    const size_t ahead = 2 * size_t(jobs);
    RunInOrder<Part>(stretches.size(), jobs, ahead, folderJobs ? 8 * size_t(jobs) : stretches.size(), make, consume);
    startFoldersUpTo(plan.folders.size());
    for (size_t k = 0; k < plan.folders.size(); ++k)
        if (blocksMade[k] != folders[k].blockCount)
            throw std::runtime_error("internal error: a folder came out with another number of blocks");

    std::vector<CabinetHeadFile> entries;
    for (size_t k = 0; k < plan.folders.size(); ++k) {
        uint32_t offset = 0;
        for (size_t i = plan.folders[k].firstFile; i < plan.folders[k].endFile; ++i) {
            const InputFile& f = files[i];
            entries.push_back({&f.name, uint32_t(f.size), offset, uint16_t(k), f.date, f.time, f.attributes});
            offset += uint32_t(f.size);
        }
    }
    std::vector<uint8_t> head = CabinetHead(entries, folders, uint32_t(position));
    if (head.size() != headSize) throw std::runtime_error("internal error: a cabinet's file table changed size");
    if (!context.password.empty())
        EncipherPieceBytes(head.data(), head.size(), 0, context.password.data(), context.password.size());
    out.WriteAt(base, head);
    const uint32_t headCrc = uint32_t(crc32(0, head.data(), uInt(head.size())));
    return {position, uint32_t(crc32_combine(headCrc, crc, z_off_t(position - headSize)))};
}

uint64_t InputBytes(const std::vector<InputFile>& files, size_t first, size_t end) {
    uint64_t total = 0;
    for (size_t i = first; i < end; ++i) total += files[i].size;
    return total;
}

// A guess at a file's packed size (deflated alone at zlib's fastest level,
// which rarely beats the real compressors, plus its table entry and block
// headers), to group files into pieces of a given size.
uint64_t EstimatePacked(const InputFile& f) {
    z_stream z{};
    if (deflateInit(&z, 1) != Z_OK) throw std::runtime_error("zlib could not start a deflate stream");
    std::vector<uint8_t> in(copySize), out(copySize);
    uint64_t produced = 0;
    bool failed = false;
    for (uint64_t at = 0;;) {
        const size_t n = size_t(std::min<uint64_t>(copySize, f.size - at));
        ReadFileAt(f.path, at, in.data(), n);
        at += n;
        z.next_in = in.data();
        z.avail_in = uInt(n);
        const int flush = at == f.size ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) failed = true;
            produced += out.size() - z.avail_out;
        } while (z.avail_out == 0 && !failed);
        if (flush == Z_FINISH || failed) break;
    }
    deflateEnd(&z);
    if (failed) produced = f.size;
    return cabinetFileEntrySize + f.name.size() + 1 + produced + cabinetBlockHeaderSize * (f.size / blockSize + 1);
}

// The header's size for `pieceCount` pieces (it depends on nothing else
// that the pieces decide).
uint32_t HeaderSize(size_t pieceCount, const PackageOptions& options, const std::vector<PackageRecord>& records) {
    const std::vector<uint32_t> zeros(pieceCount, 0);
    return uint32_t(BuildHeader(zeros, options.crcTable ? &zeros : nullptr, records).size());
}

// The package around its pieces: the program (its checksum left as zeros)
// at the start, then the header's length and the header.
class PackageFrame {
public:
    PackageFrame(const std::string& path, std::span<const uint8_t> program, const PackageOptions& options)
        : out(path, ShownName(path)), program_(program), options_(options), records_(HeaderRecordsOf(options)) {
        CheckStubImage(program);
        out.sum = &sum_;
        std::vector<uint8_t> image(program.begin(), program.end());
        checksumAt_ = pack::PeChecksumOffset(image);
        std::fill_n(image.begin() + std::ptrdiff_t(checksumAt_), 4, uint8_t(0));
        out.WriteAt(0, image);
    }

    uint64_t PiecesOffset(size_t pieceCount) const {
        return program_.size() + 4 + HeaderSize(pieceCount, options_, records_);
    }

    // Writes the header and the checksum; the pieces are in place.
    uint64_t Finish(const std::vector<uint32_t>& sizes, const std::vector<uint32_t>& crcs) {
        std::vector<uint8_t> header = BuildHeader(sizes, options_.crcTable ? &crcs : nullptr, records_);
        const uint64_t headerAt = program_.size() + 4;
        uint8_t length[4];
        StoreLe32(length, uint32_t(header.size()));
        ScrambleHeader(header.data(), uint32_t(header.size()));
        out.WriteAt(program_.size(), length);
        out.WriteAt(headerAt, header);
        uint64_t size = headerAt + header.size();
        for (uint32_t s : sizes) size += s;
        if (size > maxPackageSize)
            throw std::runtime_error("the package would exceed 4 GB, which a 32-bit program cannot read");
        uint8_t checksum[4];
        StoreLe32(checksum, sum_.Checksum(size));
        out.sum = nullptr;
        out.WriteAt(checksumAt_, checksum);
        out.Finish();
        return size;
    }

    OutputFile out;

private:
    // A package is written beside its final name and renamed; messages name
    // the final name.
    static std::string ShownName(const std::string& path) {
        const std::string suffix = ".part";
        return path.size() > suffix.size() && path.ends_with(suffix) ? path.substr(0, path.size() - suffix.size()) : path;
    }

    pack::PeChecksumSum sum_;
    std::span<const uint8_t> program_;
    const PackageOptions& options_;
    std::vector<PackageRecord> records_;
    uint64_t checksumAt_ = 0;
};

// Pieces of at most build.maxPieceSize bytes, grouped by estimate and made
// again with one file fewer while one comes out too large. They go into a
// file of their own first, as their number (and so where they start) is
// known only at the end.
StreamedPackage WriteSizedPieces(PackageFrame& frame, const std::string& path, const std::vector<InputFile>& files,
                                 const StreamedBuild& build, const std::string& password) {
    const RemovedAtEnd spoolRemoved{path + ".pieces"};
    OutputFile spool(spoolRemoved.path, spoolRemoved.path);
    std::vector<uint64_t> estimate;
    for (const auto& f : files) estimate.push_back(EstimatePacked(f));
    std::vector<uint32_t> sizes, crcs;
    uint64_t spooled = 0, packed = 0;
    for (size_t first = 0; first < files.size();) {
        size_t end = first;
        uint64_t total = cabinetHeaderSize + cabinetFolderEntrySize;
        while (end < files.size() && (end == first || total + estimate[end] <= build.maxPieceSize))
            total += estimate[end++];
        end = PlanPieces(files, build, first, end).front().endFile;
        for (;;) {
            const PiecePlan plan = PlanPieces(files, build, first, end).front();
            const uint64_t finalOffset = frame.PiecesOffset(sizes.size() + 1) + spooled;
            const PieceWritten piece = WritePiece(spool, spooled, plan, {files, build, password, packed, finalOffset});
            if (piece.size <= build.maxPieceSize) {
                sizes.push_back(uint32_t(piece.size));
                crcs.push_back(piece.crc);
                spooled += piece.size;
                packed += InputBytes(files, first, end);
                break;
            }
            if (end - first == 1)
                throw std::runtime_error(files[first].name + " alone makes a cabinet of " + std::to_string(piece.size) +
                                         " bytes, more than --max-piece-size " + std::to_string(build.maxPieceSize));
            --end;
        }
        if (sizes.size() > build.limits.pieces)
            throw std::runtime_error("the files need more than " + std::to_string(build.limits.pieces) +
                                     " pieces; a package holds at most " + std::to_string(build.limits.pieces) +
                                     " (raise --max-piece-size)");
        first = end;
    }
    const uint64_t offset = frame.PiecesOffset(sizes.size());
    if (offset + spooled > build.limits.packageBytes)
        throw std::runtime_error("the package would exceed 4 GB, which a 32-bit program cannot read");
    std::vector<uint8_t> buffer(copySize);
    for (uint64_t at = 0; at < spooled;) {
        const size_t n = size_t(std::min<uint64_t>(copySize, spooled - at));
        spool.ReadAt(at, std::span(buffer).first(n));
        frame.out.WriteAt(offset + at, std::span(buffer).first(n));
        at += n;
    }
    return {frame.Finish(sizes, crcs), sizes.size()};
}

}  // namespace

uint64_t MaxFileSize(const CompressionChoice& compression, const PackLimits& limits, size_t nameLength) {
    const uint64_t head = CabinetHeadSize(1, nameLength, 1);
    if (limits.cabinetBytes <= head) return 0;
    const uint64_t blocks = (limits.cabinetBytes - head) / (cabinetBlockHeaderSize + MaxBlockData(compression));
    return std::min({blocks * blockSize, limits.folderBytes, uint64_t(0xFFFFFFFF)});
}

std::vector<PiecePlan> PlanPieces(const std::vector<InputFile>& files, const StreamedBuild& build, size_t first,
                                  size_t end) {
    const CompressionChoice& choice = build.compression;
    const PackLimits& limits = build.limits;
    const uint64_t folderTarget = CompressesWholeFolders(choice) && build.folderSize
                                      ? std::min(build.folderSize, limits.folderBytes)
                                      : limits.folderBytes;
    std::vector<PiecePlan> pieces;
    PiecePlan piece;
    FolderPlan folder;
    uint64_t nameBytes = 0, closedWorst = 0;  // of the piece's files and its closed folders
    auto closeFolder = [&] {
        closedWorst += WorstFolderSize(choice, folder.bytes);
        piece.folders.push_back(folder);
    };
    auto startPiece = [&](size_t i) {
        piece = PiecePlan{i, i, {}};
        folder = FolderPlan{i, i, 0};
        nameBytes = closedWorst = 0;
    };
    startPiece(first);
    for (size_t i = first; i < end; ++i) {
        const InputFile& f = files[i];
        const uint64_t limit = MaxFileSize(choice, limits, f.name.size());
        if (f.size > limit) throw std::runtime_error(FileTooLarge(f, limit, limits));
        const bool empty = piece.endFile == piece.firstFile;
        const bool newFolder = !empty && folder.bytes + f.size > folderTarget;
        const size_t folderCount = piece.folders.size() + 1 + (newFolder ? 1 : 0);
        const uint64_t worst = CabinetHeadSize(folderCount, nameBytes + f.name.size(), piece.endFile - piece.firstFile + 1) +
                               closedWorst +
                               (newFolder ? WorstFolderSize(choice, folder.bytes) + WorstFolderSize(choice, f.size)
                                          : WorstFolderSize(choice, folder.bytes + f.size));
        if (!empty && (piece.endFile - piece.firstFile + 1 > limits.cabinetFiles || folderCount > limits.cabinetFolders ||
                       worst > limits.cabinetBytes)) {
            closeFolder();
            pieces.push_back(std::move(piece));
            startPiece(i);
        } else if (newFolder) {
            closeFolder();
            folder = FolderPlan{i, i, 0};
        }
        folder.endFile = i + 1;
        folder.bytes += f.size;
        piece.endFile = i + 1;
        nameBytes += f.name.size();
    }
    if (piece.endFile > piece.firstFile) {
        closeFolder();
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

StreamedPackage WritePackageStreamed(const std::string& path, std::span<const uint8_t> program,
                                     const PackageOptions& options, const std::vector<InputFile>& files,
                                     const StreamedBuild& build) {
    if (files.empty()) throw std::runtime_error("nothing to pack: no files were found in the inputs");
    // Every file's size is checked before the package is begun.
    const std::vector<PiecePlan> plan = PlanPieces(files, build, 0, files.size());
    if (build.maxPieceSize == 0 && plan.size() > build.limits.pieces)
        throw std::runtime_error("the files need " + std::to_string(plan.size()) + " pieces of at most " +
                                 std::to_string(build.limits.cabinetBytes) + " bytes; a package holds at most " +
                                 std::to_string(build.limits.pieces));
    uint64_t at = program.size() + 4 + HeaderSize(plan.size(), options, HeaderRecordsOf(options));
    if (build.compression.method == CompressNone && build.maxPieceSize == 0) {
        // Stored, the package's size is known now.
        uint64_t total = at;
        for (const auto& piece : plan) {
            uint64_t nameBytes = 0;
            for (size_t i = piece.firstFile; i < piece.endFile; ++i) nameBytes += files[i].name.size();
            total += CabinetHeadSize(piece.folders.size(), nameBytes, piece.endFile - piece.firstFile);
            for (const auto& folder : piece.folders) total += WorstFolderSize(build.compression, folder.bytes);
        }
        if (total > build.limits.packageBytes)
            throw std::runtime_error("the files make a package of " + std::to_string(total) + " bytes stored, more than the " +
                                     std::to_string(build.limits.packageBytes) +
                                     " a 32-bit program can read (its offsets and sizes are 32-bit); compress them "
                                     "or spread them over several packages");
    }
    PackageFrame frame(path, program, options);
    if (build.maxPieceSize) return WriteSizedPieces(frame, path, files, build, options.password);
    std::vector<uint32_t> sizes, crcs;
    uint64_t packed = 0;
    for (const auto& piece : plan) {
        const PieceWritten written = WritePiece(frame.out, at, piece, {files, build, options.password, packed, at});
        sizes.push_back(uint32_t(written.size));
        crcs.push_back(written.crc);
        at += written.size;
        packed += InputBytes(files, piece.firstFile, piece.endFile);
    }
    return {frame.Finish(sizes, crcs), plan.size()};
}

StreamedPackage WritePackageOfCabinets(const std::string& path, std::span<const uint8_t> program,
                                       const PackageOptions& options, const std::vector<std::string>& cabinets) {
    std::vector<uint64_t> sizes64;
    for (const auto& cabinet : cabinets) {
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(cabinet, ec);
        if (ec) throw std::runtime_error("cannot read " + cabinet + ": " + ec.message());
        uint8_t head[cabinetHeaderSize];
        if (size < cabinetHeaderSize) throw std::runtime_error(cabinet + " is not a cabinet file");
        ReadFileAt(cabinet, 0, head, sizeof head);
        if (LoadLe32(head + CabinetFieldSignature) != cabinetSignature)
            throw std::runtime_error(cabinet + " is not a cabinet file");
        sizes64.push_back(size);
    }
    if (cabinets.size() > maxPieceCount)
        throw std::runtime_error("a package holds at most " + std::to_string(maxPieceCount) + " pieces");
    PackageFrame frame(path, program, options);
    uint64_t at = frame.PiecesOffset(cabinets.size()), total = at;
    for (uint64_t s : sizes64) total += s;
    if (total > maxPackageSize)
        throw std::runtime_error("the package would exceed 4 GB, which a 32-bit program cannot read");
    std::vector<uint32_t> sizes, crcs;
    std::vector<uint8_t> buffer(copySize);
    for (size_t k = 0; k < cabinets.size(); ++k) {
        uint32_t crc = uint32_t(crc32(0, nullptr, 0));
        for (uint64_t done = 0; done < sizes64[k];) {
            const size_t n = size_t(std::min<uint64_t>(copySize, sizes64[k] - done));
            ReadFileAt(cabinets[k], done, buffer.data(), n);
            if (!options.password.empty())
                EncipherPieceBytes(buffer.data(), n, done, options.password.data(), options.password.size());
            crc = uint32_t(crc32(crc, buffer.data(), uInt(n)));
            frame.out.WriteAt(at + done, std::span(buffer).first(n));
            done += n;
        }
        sizes.push_back(uint32_t(sizes64[k]));
        crcs.push_back(crc);
        at += sizes64[k];
    }
    return {frame.Finish(sizes, crcs), cabinets.size()};
}
