// Reads a package file on the tool's side: finds the package behind the
// image, checks and descrambles the header, decodes its records, and hands
// out the pieces (deciphered when given the password). Errors throw
// std::runtime_error naming what is wrong.
#pragma once

#include <cstdint>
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

// Reads the package structure from the whole file. The pieces themselves are
// not checked here (see VerifyPiece).
PackageInfo ReadPackageInfo(std::span<const uint8_t> file);

// Whether `file` looks like a package (a PE image with something appended and
// a header that reads), for commands that take cabinets and packages alike.
bool LooksLikePackage(std::span<const uint8_t> file);

// The fault of piece `index` as stored, or "" when its bytes are all present
// and (with `checkCrc`) match the header's CRC-32 (a package without the
// table passes that check).
std::string StoredPieceFault(std::span<const uint8_t> file, const PackageInfo& info, size_t index, bool checkCrc);

// The stored bytes of piece `index`; throws when the file is cut short.
std::span<const uint8_t> StoredPiece(std::span<const uint8_t> file, const PackageInfo& info, size_t index);

// A piece ready for a cabinet reader: deciphered with `password` when the
// package has a password check. Throws when the password does not match the
// check value.
Bytes PlainPiece(std::span<const uint8_t> file, const PackageInfo& info, size_t index, const std::string& password);

// Whether `password` passes the package's check (true without a check).
bool PasswordMatches(const PackageInfo& info, const std::string& password);

