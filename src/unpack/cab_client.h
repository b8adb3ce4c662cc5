// Host-side client of the cabinet reader: POSIX file callbacks, the
// notification handler, the walk over a chained set of cabinets, and sinks
// that receive the files (a folder, a stream, or the caller's own).
//
// Names are bytes as stored in the cabinet, in no particular character set;
// they are passed through untouched. Backslashes in them separate folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cabinet/cabinet.h"

struct CabinetFileEntry {
    std::string name;         // as stored, backslashes included
    uint32_t size = 0;
    uint16_t date = 0;        // MS-DOS packed date
    uint16_t time = 0;        // MS-DOS packed time
    uint16_t attributes = 0;  // without the run-after-extraction bit
    bool runAfterExtract = false;
    std::string cabinet;      // path of the cabinet whose file table offered it
};

// Receives the files of a set one after the other. Exceptions must not
// escape these methods.
class CabinetSink {
public:
    virtual ~CabinetSink() = default;
    // Before the first byte of a file. False skips the file; a message put
    // into `error` is reported either way.
    virtual bool BeginFile(const CabinetFileEntry& file, std::string& error) = 0;
    virtual bool Write(const uint8_t* data, size_t size) = 0;
    // After the last byte. False (with a message) fails the extraction.
    virtual bool EndFile(const CabinetFileEntry& file, std::string& error) = 0;
    // The file will not be completed (the cabinet failed midway).
    virtual void AbandonFile() {}
};

// Writes every file under a folder, with its folder path, its date and time
// as modification time, read-only and run-after-extraction as permissions
// (on Windows: the read-only, hidden, system and archive attributes).
// A name that would land outside the folder is refused.
// With `keepExisting`, a file whose target is already there is left alone
// and counted (kept()) instead of replaced.
class DirectorySink : public CabinetSink {
public:
    explicit DirectorySink(std::string folder, bool keepExisting = false);
    ~DirectorySink() override;
    bool BeginFile(const CabinetFileEntry& file, std::string& error) override;
    bool Write(const uint8_t* data, size_t size) override;
    bool EndFile(const CabinetFileEntry& file, std::string& error) override;
    void AbandonFile() override;
    size_t kept() const { return kept_; }

private:
    std::string folder_;
    std::string target_;
    int fd_ = -1;
    bool keepExisting_;
    size_t kept_ = 0;
};

// Whether `pattern` selects the entry `name` (both with '/' between
// folders): as a shell pattern (* and ? also match '/', [...] a set of
// bytes), or as a folder the entry lies below.
bool NameMatches(const std::string& pattern, const std::string& name);

// Passes on to `inner` the files one of `patterns` selects (every file when
// there are none) and skips the rest. With a `log`, names there each file
// it passed on once the file is complete.
class SelectingSink : public CabinetSink {
public:
    SelectingSink(CabinetSink& inner, std::vector<std::string> patterns, std::FILE* log);
    bool BeginFile(const CabinetFileEntry& file, std::string& error) override;
    bool Write(const uint8_t* data, size_t size) override { return inner_.Write(data, size); }
    bool EndFile(const CabinetFileEntry& file, std::string& error) override;
    void AbandonFile() override { inner_.AbandonFile(); }
    bool Selects(const std::string& name);
    // The patterns that selected no file.
    std::vector<std::string> Unmatched() const;

private:
    CabinetSink& inner_;
    std::vector<std::string> patterns_;
    std::vector<bool> matched_;
    std::FILE* log_;
};

// Writes the contents of every file, in order, to an open descriptor.
class StreamSink : public CabinetSink {
public:
    explicit StreamSink(int fd) : fd_(fd) {}
    bool BeginFile(const CabinetFileEntry&, std::string&) override { return true; }
    bool Write(const uint8_t* data, size_t size) override;
    bool EndFile(const CabinetFileEntry&, std::string&) override { return true; }

private:
    int fd_;
};

// Finds the next cabinet of a set. Given the path of the cabinet that names
// it and the name from its header, returns the path to open, or "" when
// there is none.
using NextCabinetResolver =
    std::function<std::string(const std::string& currentCabinet, const std::string& nextName)>;

// The default resolver: `nextName` in the folder of `currentCabinet`, or,
// when that name does not exist, the one file there whose name differs only
// in ASCII case. A name with a separator, ".." or "." is never looked up.
std::string FindSiblingCabinet(const std::string& currentCabinet, const std::string& nextName);

// A cabinet that lies inside another file (a piece of a package): `size`
// bytes read with `readAt` from `offset`, each run turned into the cabinet's
// own bytes by `decode` (given its position in the cabinet) when set.
struct EmbeddedCabinet {
    std::function<bool(uint64_t offset, void* buffer, size_t count)> readAt;
    uint64_t offset = 0;
    uint64_t size = 0;
    std::function<void(uint8_t* bytes, size_t count, uint64_t position)> decode;
};

struct CabinetSetOptions {
    NextCabinetResolver resolveNext = FindSiblingCabinet;
    int32_t decoderOption = 1;
    // When set, the set is this one cabinet, read where it lies; the path
    // given for the first cabinet only names it in messages.
    const EmbeddedCabinet* embedded = nullptr;
};

struct CabinetSetResult {
    bool ok = true;                       // false when anything failed or was refused
    int32_t readerError = 0;              // the CabinetError that stopped the set, or 0
    CabinetErrorRecord readerRecord{};    // the reader's record of that failure: which check failed
    std::vector<CabinetFileEntry> files;  // files completed (extract) or listed
    std::vector<std::string> errors;      // one line each, naming file or entry
};

// Extracts every file of the set that starts at `firstCabinet`, following the
// set from cabinet to cabinet, into `sink`. Stops at the first reader failure;
// files the sink refuses are reported and skipped.
CabinetSetResult ExtractCabinetSet(const std::string& firstCabinet, CabinetSink& sink,
                                   const CabinetSetOptions& options = {});

// The damaged data block a reader failure names ("data block 2 of folder 1
// fails its checksum", "... runs past the end"), or empty when it names none.
std::string StoredBlockFault(const CabinetErrorRecord& record);

// Lists every file of the set that starts at `firstCabinet`, each once.
CabinetSetResult ListCabinetSet(const std::string& firstCabinet,
                                const CabinetSetOptions& options = {});

// The relative path (with '/') under which an entry is written, or "" with
// the reason in `why` when the name is empty, has no file part, or would
// leave the destination by the stub's own rule (CheckStoredName of
// package/stored_name.h): an absolute name, a ':', or a part of dots and
// spaces that climbs, with either separator.
std::string SafeRelativePath(const std::string& name, std::string& why);


// A name as listings show it: folders separated by '/', as tar and
// cabextract print them, and control bytes as \xNN.
std::string ListedName(const std::string& name);

// A name made safe to print: control bytes become \xNN, others pass as is.
std::string PrintableName(const std::string& name);
