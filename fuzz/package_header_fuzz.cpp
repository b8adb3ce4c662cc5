// The package header reader and the PE image reader on arbitrary bytes.
// Invariants: nothing is read outside the input (AddressSanitizer sees the
// exact-size copy), an accepted header's records tile it to the last byte,
// scrambling round-trips, and an accepted image's headers, section table and
// directories lie inside it, with every file offset it gives inside too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "package/package_format.h"
#include "package/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<uint8_t> header(data, data + size);
    const uint32_t length = uint32_t(size);

    // As a descrambled header, and as a scrambled one.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) DescrambleHeader(header.data(), length);
        HeaderLayout layout;
        if (ParseHeaderLayout(header.data(), length, &layout) == 0) {
            if (layout.pieceCount > maxPieceCount || layout.recordsOffset > length) std::abort();
            uint32_t offset = layout.recordsOffset;
            HeaderRecord record;
            while (NextHeaderRecord(header.data(), length, &offset, &record))
                if (record.type == RecordPasswordCheck)
                    ReadCheckValue(reinterpret_cast<const char*>(record.payload), record.payloadLength);
            if (offset < length) std::abort();  // a record the layout check let through does not fit
        }
    }
    ScrambleHeader(header.data(), length);
    if (size && std::memcmp(header.data(), data, size) != 0) std::abort();

    PeImage image;
    if (ReadPeImage(header.data(), header.size(), &image) == PeFault::none) {
        if (image.sectionCount == 0 || image.sectionsAt + uint64_t(image.sectionCount) * peSectionHeaderSize > size ||
            image.directoriesAt + uint64_t(image.directoryCount) * peDirectorySize > image.optionalAt + image.optionalSize)
            std::abort();
        for (uint32_t i = 0; i < image.sectionCount; ++i) {
            const PeSection s = PeSectionAt(image, i);
            uint64_t at = 0;
            if (PeFileOffsetOf(image, s.address, &at) && at >= size) std::abort();
        }
        for (uint32_t i = 0; i <= image.directoryCount; ++i) {
            const PeDirectory d = PeDirectoryAt(image, i);
            uint64_t at = 0;
            if (PeFileOffsetOf(image, d.address, &at) && at >= size) std::abort();
        }
        uint32_t imageEnd = 0;
        PeImageEnd(image, &imageEnd);
    }
    return 0;
}
