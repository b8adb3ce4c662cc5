// CRC-32, the package password's check value and the piece cipher.
//
// Portable: built for the host and for the Win32 stub. No allocation: the
// CRC tables are compile-time constants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/package_constants.h"

// The standard CRC-32 (reflected polynomial 0xEDB88320, as zlib's crc32).
// Crc32Update runs the raw register: start from 0xFFFFFFFF and complement at
// the end, or use Crc32, which does both.
uint32_t Crc32Update(const uint8_t* bytes, size_t count, uint32_t value);
uint32_t Crc32(const uint8_t* bytes, size_t count);

// The check value of a password: CheckTransform of the CRC-32 of its bytes up
// to the terminating zero. Only 14 bits of the CRC-32 reach the result, so
// about one text in 16384 passes any check: it keeps out casual users only.
uint32_t PasswordCheckOf(const char* text);
uint32_t CheckTransform(uint32_t crc);

// One byte of the piece cipher. TransformPieceByte turns a stored byte into
// the plain one; EncipherPieceByte is its inverse (what the builder stores).
uint8_t TransformPieceByte(uint8_t stored, uint8_t key);
uint8_t EncipherPieceByte(uint8_t plain, uint8_t key);

// Key byte i of a password's key stream (i below the password's length).
inline uint8_t PieceKeyByte(const char* password, size_t i) {
    return uint8_t(uint8_t(password[i]) ^ pieceKeyConstant[i % 4]);
}

// Deciphers (TransformPieceBytes) or enciphers (EncipherPieceBytes) `count`
// bytes in place. `position` is the offset of bytes[0] within the piece, so a
// piece can be done in chunks. The password is `passwordLength` bytes, at
// least 1.
void TransformPieceBytes(uint8_t* bytes, size_t count, uint64_t position, const char* password,
                         size_t passwordLength);
void EncipherPieceBytes(uint8_t* bytes, size_t count, uint64_t position, const char* password,
                        size_t passwordLength);

