// The compressed-file format the stub expands header items with (the
// platform's LZ expansion service): "SZDD" files, LZSS over a 4096-byte
// window. Used when an item does not fit a header record as it is.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// A whole compressed file holding `data`.
std::vector<uint8_t> LzCompressItem(std::span<const uint8_t> data);

// Whether `item` starts with the compressed-file signature.
bool IsLzCompressedItem(std::span<const uint8_t> item);
