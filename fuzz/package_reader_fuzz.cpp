// The tool's package reader on arbitrary files: the structure, every piece as
// stored and deciphered. Invariants: nothing is read outside the input
// (AddressSanitizer sees the exact-size copy), a refusal is an exception with
// a reason, and every piece handed out lies inside the file where the header
// puts it.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "unpack/package_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) return 0;
    const std::vector<uint8_t> file(data, data + size);
    LooksLikePackage(file);
    PackageInfo info;
    try {
        info = ReadPackageInfo(file);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (info.piecesOffset > info.packageEnd || info.imageEnd >= file.size()) std::abort();
    for (size_t i = 0; i < info.pieces.size(); ++i) {
        bool whole = StoredPieceFault(file, info, i, false).empty();
        try {
            std::span<const uint8_t> stored = StoredPiece(file, info, i);
            if (stored.data() != file.data() + info.pieces[i].offset || stored.size() != info.pieces[i].size ||
                !whole)
                std::abort();
            if (PlainPiece(file, info, i, "").size() != stored.size()) std::abort();
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
