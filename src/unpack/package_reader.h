// Reads a package file on the tool's side: finds the package behind the
// image, checks and descrambles the header, decodes its records, and hands
// out the pieces (deciphered when given the password). Errors throw
// std::runtime_error naming what is wrong.
//
// A package is read through a PackageSource: a file read where it is needed
// (only the image's headers and the package header are read whole; pieces are
// read piecemeal, so a package of any size needs little memory), or bytes
// already in memory.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pack/package_writer.h"
#include "pack/portable_file.h"  // ReadWholeFile

struct PackagePiece {
    uint64_t offset = 0;  // in the package file
    uint32_t size = 0;
    std::optional<uint32_t> crc;  // absent without a CRC table
};

struct PackageInfo {
    uint64_t fileSize = 0;
    uint32_t imageEnd = 0;
    uint32_t headerLength = 0;
    uint64_t piecesOffset = 0;
    uint64_t packageEnd = 0;  // piecesOffset + the piece sizes
    // Bytes after the last piece: a certificate table when the package was
    // signed after it was built.
    uint64_t trailingSize = 0;
    bool trailingIsSignature = false;
    std::vector<PackagePiece> pieces;
    // The options the header carries, as read back (password stays empty:
    // the header holds only its check value).
    PackageOptions options;
    std::optional<uint32_t> passwordCheck;
    std::string passwordCheckText;
    std::vector<PackageRecord> records;  // every record in order, unknown ones included
};

// The bytes of a package file: on disk (read on demand) or in memory.
class PackageSource {
public:
    PackageSource(std::span<const uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}
    PackageSource(const Bytes& bytes) : PackageSource(std::span<const uint8_t>(bytes)) {}
    // Opens a file; throws "cannot open PATH: reason".
    static PackageSource OpenFile(const std::string& path);
    uint64_t size() const { return size_; }
    // `count` bytes at `offset`; false when the file is shorter or a read fails.
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const;
    // The same, thrown as "the file cannot be read at OFFSET" when it fails.
    Bytes Read(uint64_t offset, size_t count) const;

private:
    PackageSource() = default;
    std::span<const uint8_t> bytes_;
    std::shared_ptr<std::ifstream> file_;
    uint64_t size_ = 0;
};

// Reads the package structure: the image's headers and the package header.
// The pieces themselves are not read here (see StoredPieceFault).
PackageInfo ReadPackageInfo(const PackageSource& file);

// Whether `file` looks like a package (a PE image with something appended and
// a header that reads), for commands that take cabinets and packages alike.
bool LooksLikePackage(const PackageSource& file);

// The fault of piece `index` as stored, or "" when its bytes are all present
// and (with `checkCrc`) match the header's CRC-32 (a package without the
// table passes that check). Reads the piece in parts.
std::string StoredPieceFault(const PackageSource& file, const PackageInfo& info, size_t index, bool checkCrc);

// The stored bytes of piece `index` of a package in memory; throws when the
// file is cut short.
std::span<const uint8_t> StoredPiece(std::span<const uint8_t> file, const PackageInfo& info, size_t index);

// A piece ready for a cabinet reader, whole in memory: deciphered with
// `password` when the package has a password check. Throws when the password
// does not match the check value.
Bytes PlainPiece(const PackageSource& file, const PackageInfo& info, size_t index, const std::string& password);

// Whether `password` passes the package's check (true without a check).
bool PasswordMatches(const PackageInfo& info, const std::string& password);

// Why `password` cannot open the package ("" when it can): none given for a
// protected package, or one that fails the check value.
std::string PasswordFault(const PackageInfo& info, const std::string& password);

// Deciphers `count` bytes of a piece, lying at `position` in it, in place as
// the stub does with the password the user gave (nothing for a package
// without a password check, or for an empty password).
void DecipherPieceBytes(const PackageInfo& info, const std::string& password, uint8_t* bytes, size_t count,
                        uint64_t position);

