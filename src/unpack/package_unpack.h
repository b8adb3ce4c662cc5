// Unpacking, listing and checking packages natively, through the host
// cabinet client (cab_client.h). The pieces are checked as the stub checks
// them (size, CRC-32, password) before anything is written, then read in
// place from the package file as cabinets, deciphered as they are read: the
// memory needed does not grow with the package.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "unpack/cab_client.h"
#include "unpack/package_reader.h"

// Whether a path names a package rather than a cabinet: it starts with the
// "MZ" of a Windows executable.
bool IsPackageFile(const std::string& path);

struct PackageRunResult {
    bool ok = true;
    std::vector<CabinetFileEntry> files;
    std::vector<std::string> errors;  // the first names the first fault
    size_t kept = 0;                  // files left as they were (keepExisting)
    std::vector<std::string> unmatched;  // patterns that selected no file
};

// What `karvello extract` unpacks and how.
struct ExtractChoices {
    std::vector<std::string> patterns;  // names or shell patterns; none: every file
    bool keepExisting = false;          // leave files already there alone
    // Told the size of the selected files before any is written, then of
    // every run of bytes written; either may be empty.
    std::function<void(uint64_t total)> begin;
    std::function<void(uint64_t amount)> advance;
    std::FILE* log = nullptr;           // names each file written
};

// Every file of the package (those `choices` selects) under `folder`, as the
// stub would place it: in its folders when the package keeps folder paths,
// else straight into `folder`. A name that would land outside `folder` is
// refused. The password is checked against the package's check value before
// anything is written.
PackageRunResult ExtractPackageFile(const std::string& package, const std::string& folder,
                                    const std::string& password, const ExtractChoices& choices);

// The contents of every file of every piece, in order, into `sink`; the
// same checks come first.
PackageRunResult StreamPackageFile(const std::string& package, const std::string& password, CabinetSink& sink);

// The files of every piece, in order.
PackageRunResult ListPackageFile(const std::string& package, const std::string& password);

// The pieces of a package, ready to be read as cabinets. Checks each piece's
// presence, size and CRC-32 against the header first (as stored, before
// deciphering), the password against its check value, and that every piece
// deciphers to the start of a cabinet of its size (a wrong password passes
// the check value about once in 16384 tries); throws std::runtime_error
// naming the first fault. Messages name a piece "PACKAGE (piece N)".
class PackagePieces {
public:
    PackagePieces(PackageSource file, PackageInfo info, std::string password, std::string package);
    // The readers it hands out point back to it.
    PackagePieces(const PackagePieces&) = delete;
    PackagePieces& operator=(const PackagePieces&) = delete;
    size_t count() const { return info_.pieces.size(); }
    const PackageInfo& info() const { return info_; }
    std::string Name(size_t index) const;
    // The first `count` bytes of piece `index` (fewer when it is shorter), deciphered.
    Bytes Start(size_t index, size_t count) const;
    CabinetSetResult Extract(size_t index, CabinetSink& sink) const;
    CabinetSetResult List(size_t index) const;

private:
    CabinetSetOptions OptionsFor(size_t index, EmbeddedCabinet& cabinet) const;
    PackageSource file_;
    PackageInfo info_;
    std::string password_, package_;
};

// "PATH: reason" when the file cannot be opened for reading, else "".
std::string UnreadableFault(const std::string& path);

// Every file of a package or of a cabinet set, in order.
PackageRunResult ListArchive(const std::string& path, const std::string& password);
