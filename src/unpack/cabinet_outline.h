// What a cabinet's header and folder table say, read from its first bytes
// only, for `karvello info` and `karvello verify` on cabinets and on the
// pieces of a package.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cabinet/cabinet_format.h"

struct CabinetOutline {
    uint32_t cabinetSize = 0;
    uint16_t version = 0;
    uint16_t fileCount = 0;
    uint16_t setId = 0;
    uint16_t cabinetIndex = 0;
    uint16_t headerReserveSize = 0;
    uint8_t folderReserveSize = 0, dataReserveSize = 0;
    bool hasPrevious = false, hasNext = false;
    std::string previousCabinet, nextCabinet;
    std::vector<CabinetFolderView> folders;
    uint64_t blockCount = 0;  // over every folder
};

// Reads the outline of a cabinet of `size` bytes; `start(count)` gives its
// first `count` bytes (count at most `size`). Returns "" or what is wrong: no
// signature, a header or folder table that runs past the end, or a size field
// that is not the cabinet's real size.
std::string ReadCabinetOutline(const std::function<std::vector<uint8_t>(size_t count)>& start, uint64_t size,
                               CabinetOutline* outline);

// The cabinets of the set from `firstCabinet` on, as the next-cabinet names
// of their headers lead from one to the next (found as the cabinet client
// finds them); stops at the last, at one that cannot be found or read, and
// before one already met.
std::vector<std::string> CabinetSetPaths(const std::string& firstCabinet);
