// Quantum compressor internals shared with the tests: encoding a folder from
// an explicit parse. EncodeFolderQuantum (folder_encoder.h) finds its own
// parse with a match finder and encodes it the same way.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pack/folder_encoder.h"

// One step of a parse: a literal (length 1, offset 0) copies the folder's
// next byte; a match copies `length` bytes from `offset` bytes back.
struct QuantumToken {
    uint32_t length;
    uint32_t offset;
};

// The longest match and the farthest offset that a match of a given length
// may use in a window of 2^windowExponent bytes (lengths 3 and 4 have position
// models of their own with fewer slots). Returns 0 for a length no match can
// have.
uint32_t QuantumMaxOffset(uint32_t length, int windowExponent);
constexpr uint32_t QuantumMinMatch = 3;
constexpr uint32_t QuantumMaxMatch = 259;

// Encodes `folder` following `tokens`, which must cover it exactly, never
// reach before the folder's start or past the window, and never cross a
// 32768-byte block boundary with a match. Throws std::invalid_argument
// otherwise.
std::vector<EncodedBlock> EncodeFolderQuantumTokens(std::span<const uint8_t> folder,
                                                    std::span<const QuantumToken> tokens,
                                                    int windowExponent);
