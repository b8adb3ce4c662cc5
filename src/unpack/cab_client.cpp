/*
 * Runs the cabinet reader over a whole cabinet set on POSIX file calls, either listing its entries
 * or handing each file's bytes to a CabinetSink. RunSet creates one reader with PosixCallbacks and
 * calls CabinetReaderCopy repeatedly, each call starting at the cabinet the previous one reached.
 * OnNotify routes the reader's notifications into a Session, which tracks the current cabinet,
 * resolves next cabinets through options.resolveNext and keeps the client's own reason for
 * stopping. The callbacks hand out ClientHandle objects of three kinds: cabinet files with a
 * read-ahead buffer, a cabinet embedded in another file (through the thread-local openEmbedded),
 * and write-only sink handles. SafeRelativePath, SelectingSink and DirectorySink turn stored names
 * into files under a folder.
 */
#include "unpack/cab_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <set>

#include "cabinet/cabinet.h"
#include "cabinet/cabinet_format.h"
#include "package/stored_name.h"
#include "pack/portable_file.h"

namespace {

// ---- I/O callbacks -----------------------------------------------------
// Every handle the reader holds is a ClientHandle: a cabinet file (fd), a
// cabinet inside another file (embedded), or the file being extracted
// (sink). The reader never writes to a cabinet and never reads an output, so
// the kinds cannot be mixed up.

struct ClientHandle {
    // -1 for sink and embedded handles; Close closes it only for plain cabinet files.
    int fd = -1;
    CabinetSink* sink = nullptr;
    const EmbeddedCabinet* embedded = nullptr;
    uint64_t position = 0;  // of the next byte read from the file or embedded cabinet
    // Bytes read ahead: ahead[aheadAt, aheadEnd) come next, and end at
    // `position`. The reader asks for each data block's header and data
    // apart; one read of the file serves many of them.
    std::unique_ptr<uint8_t[]> ahead;
    // Invariant: aheadAt <= aheadEnd <= ReadAheadSize, and ahead[0] holds the byte at offset
    // position - aheadEnd. Seek relies on this to find the logical read position.
    uint32_t aheadAt = 0;
    uint32_t aheadEnd = 0;
};

// One buffer of this size per cabinet handle, allocated on the first read that the buffer cannot
// serve.
constexpr uint32_t ReadAheadSize = 128 * 1024;

// The kind of handle is set by which one of fd, sink or embedded is filled in: Open fills fd or
// embedded, and OnCopyFile fills sink.
ClientHandle* NewHandle(int fd, CabinetSink* sink, const EmbeddedCabinet* embedded) {
    auto* handle = new ClientHandle;
    handle->fd = fd;
    handle->sink = sink;
    handle->embedded = embedded;
    return handle;
}

// The name under which the reader opens the embedded cabinet of the set
// being read (one set at a time per thread).
constexpr const char* embeddedName = "\x01embedded-cabinet";
// Set by RunSet's EmbeddedScope only while a set with an embedded cabinet is being read. While it
// is null, Open treats embeddedName as an ordinary file path.
thread_local const EmbeddedCabinet* openEmbedded = nullptr;

// Reads within [offset, offset + size) of the host file, clamped to what remains: with size 1000,
// position 900 and count 512, only 100 bytes are read. At or past the end it returns 0, the end of
// file. decode is given the in-cabinet position, so a position-dependent decoding lines up with
// the bytes read.
int32_t ReadEmbedded(ClientHandle* handle, uint8_t* buffer, uint32_t count) {
    const EmbeddedCabinet& cabinet = *handle->embedded;
    if (handle->position >= cabinet.size) return 0;
    const uint32_t take = uint32_t(std::min<uint64_t>(count, cabinet.size - handle->position));
    if (!cabinet.readAt(cabinet.offset + handle->position, buffer, take)) return -1;
    if (cabinet.decode) cabinet.decode(buffer, take, handle->position);
    handle->position += take;
    return static_cast<int32_t>(take);
}

ClientHandle* AsHandle(CabinetHandle h) { return reinterpret_cast<ClientHandle*>(h); }

// Allocations of 2 MiB or more are aligned to 2 MiB, and the part that fills whole huge pages is
// advised: for 3 MiB, only the first 2 MiB. std::free releases both kinds of block.
void* Alloc(uint32_t size) {
#ifdef MADV_HUGEPAGE
    // A decoder's window of megabytes: in huge pages where the system has
    // them, it takes a few page faults rather than one per 4 KB, and its
    // scattered match sources miss the TLB less.
    constexpr uint32_t hugePage = 2u << 20;
    if (size >= hugePage) {
        void* block = nullptr;
        if (posix_memalign(&block, hugePage, size) != 0) return nullptr;
        madvise(block, size & ~(hugePage - 1), MADV_HUGEPAGE);
        return block;
    }
#endif
    // A zero-size request still gets a byte, so null means only failure.
    return std::malloc(size ? size : 1);
}
void Free(void* block) { std::free(block); }

// The flags and mode are ignored: every cabinet is opened read-only. Output files never come
// through here; OnCopyFile makes their handles.
CabinetHandle Open(const char* path, int32_t, int32_t) {
    if (openEmbedded && std::strcmp(path, embeddedName) == 0)
        return reinterpret_cast<CabinetHandle>(NewHandle(-1, nullptr, openEmbedded));
    int fd = ::open(path, O_RDONLY | OpenFlagsPortable);
    if (fd < 0) return CabinetNoHandle;
    return reinterpret_cast<CabinetHandle>(NewHandle(fd, nullptr, nullptr));
}

// Reads from the file or embedded cabinet itself, past the bytes read ahead.
int32_t ReadThrough(ClientHandle* handle, uint8_t* buffer, uint32_t count) {
    if (handle->embedded) return ReadEmbedded(handle, buffer, count);
    uint32_t done = 0;
    // Loops until count bytes are read or the file ends, retrying EINTR. An error after some bytes
    // returns those bytes, leaving the error for the next call. position grows only by the bytes
    // read.
    while (done < count) {
        ssize_t got = ::read(handle->fd, buffer + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return done ? static_cast<int32_t>(done) : -1;
        if (got == 0) break;
        done += static_cast<uint32_t>(got);
    }
    handle->position += done;
    return static_cast<int32_t>(done);
}

// Serves bytes from the read-ahead buffer first. When that is short and the rest is under
// ReadAheadSize, the whole buffer is refilled and copied from. Example: with 100 bytes buffered
// and 300 asked for, 100 come from the buffer, up to 128 KB are read, and 200 are copied, leaving
// aheadAt at 200. Larger requests go straight to the file. Sink handles are never read.
int32_t Read(CabinetHandle h, void* buffer, uint32_t count) {
    ClientHandle* handle = AsHandle(h);
    if (handle->sink) return -1;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint32_t done = std::min(count, handle->aheadEnd - handle->aheadAt);
    if (done > 0) std::memcpy(out, handle->ahead.get() + handle->aheadAt, done);
    handle->aheadAt += done;
    if (done == count) return static_cast<int32_t>(done);
    int32_t got = -1;
    if (count - done < ReadAheadSize) {
        if (!handle->ahead) handle->ahead.reset(new (std::nothrow) uint8_t[ReadAheadSize]);
        const int32_t filled = handle->ahead ? ReadThrough(handle, handle->ahead.get(), ReadAheadSize) : -1;
        if (filled >= 0) {
            handle->aheadEnd = uint32_t(filled);
            // Near the end of the file the refill can be short. Only what arrived is copied, and
            // aheadAt then equals aheadEnd, so the buffer is empty.
            handle->aheadAt = std::min(count - done, handle->aheadEnd);
            if (handle->aheadAt > 0) std::memcpy(out + done, handle->ahead.get(), handle->aheadAt);
            got = int32_t(handle->aheadAt);
        }
    }
    // Where reading ahead fails, the bytes asked for may still be there.
    if (got < 0) got = ReadThrough(handle, out + done, count - done);
    // A failure after some buffered bytes were copied still reports those bytes.
    if (got < 0) return done ? static_cast<int32_t>(done) : -1;
    return static_cast<int32_t>(done + uint32_t(got));
}

// Only sink handles accept writes. On success the full count is reported, because the sink either
// takes all the bytes or fails.
int32_t Write(CabinetHandle h, const void* buffer, uint32_t count) {
    ClientHandle* handle = AsHandle(h);
    if (!handle->sink || !handle->sink->Write(static_cast<const uint8_t*>(buffer), count))
        return -1;
    return static_cast<int32_t>(count);
}

// A file the reader finishes goes through OnCloseFile, which deletes its handle without calling
// Close. A sink handle closed here gets AbandonFile, which removes a file that is still open.
int32_t Close(CabinetHandle h) {
    ClientHandle* handle = AsHandle(h);
    int result = 0;
    if (handle->sink)
        handle->sink->AbandonFile();
    else if (!handle->embedded)
        result = ::close(handle->fd);
    delete handle;
    return result == 0 ? 0 : -1;
}

// The logical position is position minus the buffered bytes not yet read. An origin of 0 counts
// from the start; any other origin counts from here. There is no end-relative seek. The 0x7FFFFFFF
// limit keeps the result an int32_t.
int32_t Seek(CabinetHandle h, int32_t offset, int32_t origin) {
    ClientHandle* handle = AsHandle(h);
    if (handle->sink) return -1;
    const int64_t here = int64_t(handle->position) - (handle->aheadEnd - handle->aheadAt);
    const int64_t position = (origin == 0 ? 0 : here) + offset;
    if (position < 0 || position > 0x7FFFFFFF) return -1;
    const int64_t aheadStart = int64_t(handle->position) - handle->aheadEnd;
    // Example: after a full fill at position 131072 (so aheadEnd is 131072), seeking to 1000 only
    // sets aheadAt to 1000, with no system call. position itself is allowed and leaves the buffer
    // empty.
    if (position >= aheadStart && position <= int64_t(handle->position)) {
        // Within the bytes read ahead.
        handle->aheadAt = uint32_t(position - aheadStart);
        return static_cast<int32_t>(position);
    }
    handle->aheadAt = handle->aheadEnd = 0;
    // Outside the buffer, the buffer is dropped. An embedded cabinet only needs its position set,
    // since ReadEmbedded reads by offset.
    if (!handle->embedded && ::lseek(handle->fd, off_t(position), SEEK_SET) != off_t(position)) {
        // Where the file stands now is unknown: the next read finds out.
        handle->position = uint64_t(std::max<off_t>(::lseek(handle->fd, 0, SEEK_CUR), 0));
        return -1;
    }
    handle->position = uint64_t(position);
    return static_cast<int32_t>(position);
}

// Aggregate initialisation: the order must match the fields of CabinetIoCallbacks.
const CabinetIoCallbacks PosixCallbacks = {Alloc, Free, Open, Read, Write, Close, Seek};

// ---- The walk over a set -----------------------------------------------

std::string FolderOf(const std::string& path) {
    // The trailing separator is kept, so folder + name joins directly: "a/b.cab" gives "a/", and a
    // bare name gives "".
    size_t slash = path.find_last_of(PathSeparators);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string BaseOf(const std::string& path) {
    size_t slash = path.find_last_of(PathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// State for one RunSet, reached from each notification through userContext and shared across its
// copy calls.
struct Session {
    CabinetSink* sink = nullptr;  // null: listing
    const CabinetSetOptions* options = nullptr;
    CabinetSetResult* result = nullptr;
    std::string openingCabinet;  // path the reader is about to open
    std::string currentCabinet;  // path of the cabinet the reader stands in
    std::string nextName;        // next cabinet named by the current one
    std::string reachedCabinet;  // last cabinet this copy call moved into
    std::set<std::string> moves;  // every cabinet moved into; a set never repeats one
    CabinetFileEntry file;        // the file being written
    std::string failure;          // the client's own account of why it stopped the reader
    int32_t failureCode = CabOk;  // and the CabinetError that stands for it

    // The -1 answer refuses the notification. When the copy call then fails, RunSet reports
    // failureCode and failure instead of the reader's error record.
    CabinetHandle Stop(int32_t code, std::string message) {
        failureCode = code;
        failure = std::move(message);
        return -1;
    }

    // Errors accumulate. A per-file error marks the result not ok but does not stop the set.
    void Error(std::string message) {
        result->ok = false;
        result->errors.push_back(std::move(message));
    }
};

// Attribute bit 0x40 is carried as runAfterExtract and cleared from attributes. The size is cut to
// 32 bits.
CabinetFileEntry EntryOf(const Session& s, const CabinetNotification* n) {
    CabinetFileEntry file;
    file.name = n->text1;
    file.size = static_cast<uint32_t>(n->size);
    file.date = n->date;
    file.time = n->time;
    file.attributes = static_cast<uint16_t>(n->attributes & ~0x40);
    file.runAfterExtract = (n->attributes & 0x40) != 0;
    file.cabinet = s.currentCabinet;
    return file;
}

// In listing mode the entry is recorded and 0 is answered, so no handle is given for it. The sink
// may decline a file with or without an error; an error is recorded, the set goes on, and 0 skips
// the file. An accepted file is remembered in s.file for the close notification.
CabinetHandle OnCopyFile(Session& s, const CabinetNotification* n) {
    CabinetFileEntry file = EntryOf(s, n);
    if (!s.sink) {
        s.result->files.push_back(std::move(file));
        return 0;
    }
    std::string error;
    bool accepted = s.sink->BeginFile(file, error);
    if (!error.empty()) s.Error(error);
    if (!accepted) return 0;
    s.file = std::move(file);
    return reinterpret_cast<CabinetHandle>(NewHandle(-1, s.sink, nullptr));
}

// Only files given a sink handle reach this, so s.sink is set. The handle is deleted here rather
// than through Close, so the file is not abandoned; EndFile closes it. The close notification's
// attributes, and size 1 as the run flag, override those taken at copy time.
CabinetHandle OnCloseFile(Session& s, CabinetNotification* n) {
    delete AsHandle(n->handle);
    s.file.attributes = n->attributes;
    s.file.runAfterExtract = n->size == 1;
    std::string error;
    if (!s.sink->EndFile(s.file, error)) {
        // The file is not listed as extracted. ReaderError reports this reason if the copy call
        // then fails.
        s.failure = error;
        return 0;
    }
    s.result->files.push_back(s.file);
    return 1;
}

// Answers the reader's request for the next cabinet. It stops on a reader error, on an empty name
// (the data continues past the set's last cabinet), on a name resolveNext cannot find, on a
// cabinet already moved into, or on paths too long for the reader's buffers.
CabinetHandle OnNextCabinet(Session& s, CabinetNotification* n) {
    std::string name = n->text1;
    if (n->error != CabOk) {
        // The named cabinet is there but is not the one the set needs: give
        // up rather than loop, keeping the real reason.
        return s.Stop(n->error, s.openingCabinet + ": " + CabinetErrorText(n->error));
    }
    if (name.empty()) {
        return s.Stop(CabCorrupt, s.currentCabinet + ": " + CabinetErrorText(CabCorrupt) +
                                      " (file data runs past the last cabinet of the set)");
    }
    std::string path = s.options->resolveNext(s.currentCabinet, name);
    if (path.empty()) {
        return s.Stop(CabMissingFile, s.currentCabinet + ": next cabinet \"" +
                                          PrintableName(name) + "\" not found (" +
                                          CabinetErrorText(CabMissingFile) + ")");
    }
    // Within one RunSet, moving into a cabinet a second time would loop forever, so it stops with
    // CabWrongCabinet.
    if (!s.moves.insert(path).second) {
        return s.Stop(CabWrongCabinet, path + ": the cabinet set leads back into this cabinet");
    }
    std::string folder = FolderOf(path);
    std::string base = BaseOf(path);
    // The reader's name buffers are overwritten in place, so each part, and their sum, is held to
    // 256 bytes. For example, folder "dir/" (4 bytes) with a 253-byte base gives 257 and is
    // refused.
    if (folder.size() > 256 || base.size() > 256 || folder.size() + base.size() > 256) {
        return s.Stop(CabMissingFile, path + ": path too long");
    }
    std::memcpy(n->text3, folder.c_str(), folder.size() + 1);
    std::memcpy(n->text1, base.c_str(), base.size() + 1);
    // openingCabinet becomes currentCabinet at the next NotifyCabinetInfo, and reachedCabinet
    // tells RunSet where its next copy call starts.
    s.openingCabinet = path;
    s.reachedCabinet = path;
    return 0;
}

CabinetHandle OnNotify(int32_t kind, CabinetNotification* n) {
    Session& s = *static_cast<Session*>(n->userContext);
    switch (kind) {
        case NotifyCabinetInfo:
            s.currentCabinet = s.openingCabinet;
            // Kept as the next cabinet's name; RunSet takes an empty name as the end of the set.
            s.nextName = n->text1;
            return 0;
        case NotifyCopyFile: return OnCopyFile(s, n);
        case NotifyCloseFile: return OnCloseFile(s, n);
        case NotifyNextCabinet: return OnNextCabinet(s, n);
        default: return 0;  // partial files were offered by an earlier cabinet
    }
}

}  // namespace

// Describes only the two data-block faults, for example "data block 3 of folder 0 fails its
// checksum". Any other fault gives an empty string.
std::string StoredBlockFault(const CabinetErrorRecord& record) {
    const char* what = record.fault == CabFaultBlockChecksum ? " fails its checksum"
                       : record.fault == CabFaultBlockCut    ? " runs past the end"
                                                             : nullptr;
    if (!what) return {};
    return "data block " + std::to_string(record.block) + " of folder " + std::to_string(record.folder) + what;
}

namespace {

// The client's own reason wins. Otherwise the place is openingCabinet when set, which points at a
// cabinet being moved into. A version detail is split into a high and a low byte: 0x0103 gives "
// (version 1.3)".
std::string ReaderError(const Session& s, const CabinetErrorRecord& errors) {
    if (!s.failure.empty()) return s.failure;
    std::string where = s.openingCabinet.empty() ? s.currentCabinet : s.openingCabinet;
    std::string message = where + ": " + CabinetErrorText(errors.code);
    if (errors.code == CabBadVersion) {
        char detail[32];
        std::snprintf(detail, sizeof detail, " (version %d.%d)", (errors.detail >> 8) & 0xFF,
                      errors.detail & 0xFF);
        message += detail;
    }
    return message;
}

CabinetSetResult RunSet(const std::string& firstCabinet, CabinetSink* sink,
                        const CabinetSetOptions& options) {
    CabinetSetResult result;
    CabinetErrorRecord errors{};
    // One reader serves every copy call of the set. If it cannot be made, the one error names the
    // first cabinet.
    CabinetReader* reader = CabinetReaderCreate(&PosixCallbacks, options.decoderOption, &errors);
    if (!reader) {
        result.ok = false;
        result.errors.push_back(firstCabinet + ": " + CabinetErrorText(errors.code));
        return result;
    }
    Session s;
    s.sink = sink;
    s.options = &options;
    s.result = &result;
    // An embedded cabinet is opened by its own name, and only while this set
    // is read.
    struct EmbeddedScope {
        // Resetting in the destructor clears openEmbedded on every way out of RunSet.
        explicit EmbeddedScope(const EmbeddedCabinet* cabinet) { openEmbedded = cabinet; }
        ~EmbeddedScope() { openEmbedded = nullptr; }
    } scope(options.embedded);
    // Each copy call's starting cabinet may appear once. This catches loops made through nextName,
    // which the per-call moves set does not see.
    std::set<std::string> starts;
    std::string cabinet = firstCabinet;
    while (!cabinet.empty()) {
        if (!starts.insert(cabinet).second) {
            s.Error(cabinet + ": the cabinet set leads back into this cabinet");
            break;
        }
        s.openingCabinet = cabinet;
        s.currentCabinet = cabinet;
        s.nextName.clear();
        s.reachedCabinet.clear();
        s.failure.clear();
        s.failureCode = CabOk;
        // Only the first cabinet can be the embedded one. It is opened with an empty folder under
        // embeddedName, which Open recognises; later cabinets are found as files.
        const bool embedded = options.embedded && cabinet == firstCabinet;
        std::string folder = embedded ? std::string() : FolderOf(cabinet);
        std::string base = embedded ? std::string(embeddedName) : BaseOf(cabinet);
        // The first failed copy call ends the set, and files already written stay. readerRecord is
        // filled only when the reader, not the client, stopped.
        if (!CabinetReaderCopy(reader, base.c_str(), folder.c_str(), 0, OnNotify, nullptr, &s)) {
            result.readerError = s.failureCode != CabOk ? s.failureCode : errors.code;
            if (s.failureCode == CabOk) result.readerRecord = errors;
            s.Error(ReaderError(s, errors));
            break;
        }
        // A copy call that moved on stops in the cabinet it reached, at the
        // first file that starts there: the next call starts from it.
        if (!s.reachedCabinet.empty()) {
            cabinet = s.reachedCabinet;
        } else if (!s.nextName.empty()) {
            // The call did not move into another cabinet, so the name given by the last cabinet
            // info is resolved here. An empty result is reported and also ends the loop.
            cabinet = options.resolveNext(s.currentCabinet, s.nextName);
            if (cabinet.empty())
                s.Error(s.currentCabinet + ": next cabinet \"" + PrintableName(s.nextName) +
                        "\" not found (" + CabinetErrorText(CabMissingFile) + ")");
        } else {
            cabinet.clear();
        }
    }
    CabinetReaderDestroy(reader);
    return result;
}

// Retries EINTR and continues after partial writes. A write of 0 bytes counts as failure, so the
// loop cannot spin.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Only ASCII letters are folded; bytes of 0x80 and above must be equal.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// DOS packed fields: the date holds the year since 1980 in bits 15-9, the month in 8-5 and the day
// in 4-0. The time holds the hour in 15-11, the minute in 10-5 and seconds divided by two in 4-0.
// Example: time 0x6B2F gives 13:25:30. tm_isdst -1 lets mktime choose daylight time, and the
// result is local time.
time_t DosTimeToLocal(uint16_t date, uint16_t time) {
    struct tm t {};
    t.tm_year = 80 + (date >> 9);
    t.tm_mon = ((date >> 5) & 0x0F) - 1;
    t.tm_mday = date & 0x1F;
    t.tm_hour = time >> 11;
    t.tm_min = (time >> 5) & 0x3F;
    t.tm_sec = (time & 0x1F) * 2;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Anything at the path, a dangling link included.
bool Exists(const std::string& path) {
    struct stat st;
#ifdef _WIN32
    return ::stat(path.c_str(), &st) == 0;
#else
    return ::lstat(path.c_str(), &st) == 0;
#endif
}

// Makes every folder of `relative` (all components but the last) under root.
bool MakeParents(const std::string& root, const std::string& relative, std::string& error) {
    // For "a/b/c.txt" this makes root/a, then root/a/b; the last part is left alone. It splits
    // only on '/', which SafeRelativePath's output uses. An existing entry is accepted only if
    // stat, which follows links, finds a folder.
    size_t slash = 0;
    while ((slash = relative.find('/', slash)) != std::string::npos) {
        std::string folder = root + "/" + relative.substr(0, slash);
        if (MakeFolder(folder) != 0 && errno != EEXIST) {
            error = folder + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error = folder + ": exists and is not a folder";
            return false;
        }
        ++slash;
    }
    return true;
}

}  // namespace

// Control bytes and DEL become \xNN, so "a\tb" shows as "a\x09b". Bytes of 0x80 and above pass
// unchanged.
std::string PrintableName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Once CheckStoredName accepts the name, it is split on both separators, empty and "." parts are
// dropped, and the rest is joined with '/'. For example, "dir\.\sub//f.txt" gives "dir/sub/f.txt".
// An empty result always comes with why set.
std::string SafeRelativePath(const std::string& name, std::string& why) {
    if (name.empty()) {
        why = "the name is empty";
        return {};
    }
    switch (CheckStoredName(name.data(), name.size())) {
        case StoredNameInside: break;
        case StoredNameAbsolute: why = "the name is an absolute path"; return {};
        case StoredNameColon: why = "the name has a ':' (a drive or a stream)"; return {};
        case StoredNameClimbs: why = "the name climbs out of its folder (a part of dots and spaces)"; return {};
        case StoredNameDevice: why = "the name is that of a Windows device (CON, NUL, COM1 ...)"; return {};
    }
    std::string path;
    size_t start = 0;
    // Running to start == size also reads a trailing empty part; start = size + 1 ends the loop.
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !IsSeparator(name[end])) ++end;
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!path.empty()) path += '/';
            path += part;
        }
        start = end + 1;
    }
    if (path.empty()) why = "the name has no file part";
    return path;
}

std::string ListedName(const std::string& name) {
    std::string listed = PrintableName(name);
    std::replace(listed.begin(), listed.end(), '\\', '/');
    return listed;
}

namespace {

// Shell-style match of the whole of `name`; '*' also crosses '/'.
bool GlobMatches(const char* pattern, const char* name) {
    // Backtracking with one remembered star: on a mismatch, the last '*' takes one more name
    // character and matching resumes after it. Trailing stars match an empty rest.
    const char* starAt = nullptr;  // the pattern after the last '*' met
    const char* starName = nullptr;
    while (*name) {
        if (*pattern == '*') {
            starAt = ++pattern;
            starName = name;
            continue;
        }
        bool step = false;
        if (*pattern == '?') {
            step = true;
        } else if (*pattern == '[') {
            const char* p = pattern + 1;
            const bool negate = *p == '!' || *p == '^';
            if (negate) ++p;
            bool in = false;
            const char* first = p;
            // A ']' right after '[' or after the negation mark is a member, not the end of the
            // set. Ranges compare unsigned bytes.
            while (*p && (*p != ']' || p == first)) {
                if (p[1] == '-' && p[2] && p[2] != ']') {
                    in = in || (uint8_t(*name) >= uint8_t(*p) && uint8_t(*name) <= uint8_t(p[2]));
                    p += 3;
                } else {
                    in = in || *p == *name;
                    ++p;
                }
            }
            if (*p == ']') {
                step = in != negate;
                if (step) {
                    pattern = p + 1;
                    ++name;
                    continue;
                }
            } else {
                step = *name == '[';  // no closing bracket: a plain '['
            }
        } else {
            step = *pattern == *name;
        }
        if (step) {
            ++pattern;
            ++name;
        } else if (starAt) {
            pattern = starAt;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == 0;
}

}  // namespace

// Both sides use '/', and trailing slashes of the pattern are dropped (a lone "/" stays). Besides
// a whole-name match, any leading folder of the name may match: "docs" selects "docs/a/b.txt"
// through the prefix "docs".
bool NameMatches(const std::string& pattern, const std::string& name) {
    std::string p = pattern, n = name;
    std::replace(p.begin(), p.end(), '\\', '/');
    std::replace(n.begin(), n.end(), '\\', '/');
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (GlobMatches(p.c_str(), n.c_str())) return true;
    // A folder selects everything below it.
    for (size_t slash = n.find('/'); slash != std::string::npos; slash = n.find('/', slash + 1))
        if (GlobMatches(p.c_str(), n.substr(0, slash).c_str())) return true;
    return false;
}

// matched_ keeps one flag per pattern for Unmatched.
SelectingSink::SelectingSink(CabinetSink& inner, std::vector<std::string> patterns, std::FILE* log)
    : inner_(inner), patterns_(std::move(patterns)), matched_(patterns_.size(), false), log_(log) {}

// No patterns selects everything. Every pattern is tried, not just up to the first match, so each
// one that matches is marked.
bool SelectingSink::Selects(const std::string& name) {
    bool any = patterns_.empty();
    for (size_t i = 0; i < patterns_.size(); ++i)
        if (NameMatches(patterns_[i], name)) any = matched_[i] = true;
    return any;
}

// An unselected file returns false with no error, so the reader skips it quietly.
bool SelectingSink::BeginFile(const CabinetFileEntry& file, std::string& error) {
    return Selects(file.name) && inner_.BeginFile(file, error);
}

bool SelectingSink::EndFile(const CabinetFileEntry& file, std::string& error) {
    if (!inner_.EndFile(file, error)) return false;
    // A name is logged only after the inner sink has finished the file.
    if (log_) std::fprintf(log_, "%s\n", ListedName(file.name).c_str());
    return true;
}

std::vector<std::string> SelectingSink::Unmatched() const {
    std::vector<std::string> unmatched;
    for (size_t i = 0; i < patterns_.size(); ++i)
        if (!matched_[i]) unmatched.push_back(patterns_[i]);
    return unmatched;
}

// Only a plain name in the current cabinet's folder is accepted. An exact name is tried first,
// then a scan ignoring ASCII case, so "DISK2.CAB" finds "disk2.cab". Matches are sorted, so the
// first regular file is the same on every run.
std::string FindSiblingCabinet(const std::string& currentCabinet, const std::string& nextName) {
    if (nextName.empty() || nextName == "." || nextName == ".." ||
        std::any_of(nextName.begin(), nextName.end(), IsSeparator))
        return {};
    std::string folder = FolderOf(currentCabinet);
    std::string exact = folder + nextName;
    struct stat st;
    if (::stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return exact;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return {};
    std::vector<std::string> matches;
    while (dirent* entry = ::readdir(dir)) {
        std::string candidate = entry->d_name;
        if (EqualIgnoringAsciiCase(candidate, nextName)) matches.push_back(folder + candidate);
    }
    ::closedir(dir);
    std::sort(matches.begin(), matches.end());
    for (const std::string& match : matches)
        if (::stat(match.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return match;
    return {};
}

DirectorySink::DirectorySink(std::string folder, bool keepExisting)
    : folder_(std::move(folder)), keepExisting_(keepExisting) {}

// Removes any file left unfinished.
DirectorySink::~DirectorySink() { AbandonFile(); }

bool DirectorySink::BeginFile(const CabinetFileEntry& file, std::string& error) {
    std::string why;
    std::string relative = SafeRelativePath(file.name, why);
    if (relative.empty()) {
        error = file.cabinet + ": refusing entry \"" + PrintableName(file.name) + "\": " + why;
        return false;
    }
#ifdef _WIN32
    // The C runtime's file calls take names in the ANSI code page.
    if ((file.attributes & FileAttributeNameIsUtf) && !Utf8ToAnsiCodePage(relative)) {
        error = file.cabinet + ": entry \"" + PrintableName(file.name) +
                "\": the name is no UTF-8, or this system's code page cannot show it";
        return false;
    }
#endif
    if (!MakeParents(folder_, relative, error)) return false;
    target_ = folder_ + "/" + relative;
    // An existing file is kept and counted. false without an error makes the reader skip this
    // entry.
    if (keepExisting_ && Exists(target_)) {
        ++kept_;
        return false;
    }
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | OpenFlagsPortable, 0666);
    if (fd_ < 0 && errno == EACCES) {
        // A read-only file left by an earlier extraction is replaced.
        RemoveFile(target_);
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | OpenFlagsPortable, 0666);
    }
    if (fd_ < 0) {
        error = target_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool DirectorySink::Write(const uint8_t* data, size_t size) { return WriteAll(fd_, data, size); }

// On exit fd_ is -1 whether or not the calls succeed, so the destructor's AbandonFile never
// deletes a finished file.
bool DirectorySink::EndFile(const CabinetFileEntry& file, std::string& error) {
#ifdef _WIN32
    // No execute permission to give; times and attributes go on by name once
    // the file is closed.
    bool ok = ::close(fd_) == 0;
    fd_ = -1;
    ok = ok && SetTimeAndAttributes(target_, DosTimeToLocal(file.date, file.time), file.attributes);
    if (!ok) error = target_ + ": " + std::strerror(errno);
    return ok;
#else
    struct timespec times[2];
    // Both the access and the modification times get the entry's DOS stamp.
    times[0].tv_sec = times[1].tv_sec = DosTimeToLocal(file.date, file.time);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    bool ok = ::futimens(fd_, times) == 0;
    struct stat st;
    if (ok && (file.attributes & 0x01 || file.runAfterExtract) && ::fstat(fd_, &st) == 0) {
        mode_t mode = st.st_mode & 07777;
        // Read bits become execute bits: 0644 gains 0111 and becomes 0755. A read-only attribute
        // then clears every write bit, so 0644 becomes 0444.
        if (file.runAfterExtract) mode |= (mode & 0444) >> 2;
        if (file.attributes & 0x01) mode &= ~0222;
        ok = ::fchmod(fd_, mode) == 0;
    }
    // close runs even after an earlier failure, and the first failure is kept.
    ok = (::close(fd_) == 0) && ok;
    fd_ = -1;
    if (!ok) error = target_ + ": " + std::strerror(errno);
    return ok;
#endif
}

// Does nothing without an open file, so a second call, or the destructor's call after EndFile,
// leaves files alone.
void DirectorySink::AbandonFile() {
    if (fd_ < 0) return;
    // An incomplete file must not pass for the real one.
    ::close(fd_);
    ::unlink(target_.c_str());
    fd_ = -1;
}

bool StreamSink::Write(const uint8_t* data, size_t size) { return WriteAll(fd_, data, size); }

CabinetSetResult ExtractCabinetSet(const std::string& firstCabinet, CabinetSink& sink,
                                   const CabinetSetOptions& options) {
    return RunSet(firstCabinet, &sink, options);
}

// The same walk without a sink: every entry from the copy notifications is recorded and nothing is
// written.
CabinetSetResult ListCabinetSet(const std::string& firstCabinet, const CabinetSetOptions& options) {
    return RunSet(firstCabinet, nullptr, options);
}
