/*
 * Reads a cabinet's fixed header and folder table into a CabinetOutline, and walks a set of
 * chained cabinets by path. ReadCabinetOutline asks `start` for a bounded prefix of the cabinet,
 * asks again for a longer one when the folder table lies beyond it, and returns an empty string on
 * success or a one-line reason. CabinetSetPaths opens each cabinet, outlines it, and follows its
 * next-cabinet name through FindSiblingCabinet.
 */
#include "unpack/cabinet_outline.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "codecs/little_endian.h"
#include "unpack/cab_client.h"
#include "unpack/package_reader.h"

std::string ReadCabinetOutline(const std::function<std::vector<uint8_t>(size_t count)>& start, uint64_t size,
                               CabinetOutline* outline) {
    *outline = {};
    // The fixed header, its reserve and four names of at most 256 bytes.
    const size_t headerMost = cabinetHeaderSize + 4 + 0xFFFF + 4 * 257;
    // The first read never asks for more than the cabinet's size, so a short cabinet gives a short
    // prefix and the header check decides.
    std::vector<uint8_t> bytes = start(size_t(std::min<uint64_t>(size, headerMost)));
    CabinetHeaderView view;
    if (!ReadCabinetHeader(bytes.data(), bytes.size(), &view)) {
        // A failed parse is blamed on the signature only when the first four bytes are missing or
        // differ; otherwise the header is taken as truncated.
        if (bytes.size() < 4 || LoadLe32(bytes.data()) != cabinetSignature)
            return "not a cabinet (no \"MSCF\" signature)";
        return "the cabinet's header runs past its end";
    }
    if (view.cabinetSize != size)
        return "the cabinet says it is " + std::to_string(view.cabinetSize) + " bytes, it is " + std::to_string(size);
    const uint64_t foldersEnd =
        view.foldersOffset + uint64_t(view.folderCount) * (cabinetFolderEntrySize + view.folderReserveSize);
    // The count is capped at the cabinet's size, so a folder table reaching past the end still
    // fails when its entries are read.
    if (foldersEnd > bytes.size()) bytes = start(size_t(std::min<uint64_t>(size, foldersEnd)));
    // Parsed again so that `view` describes the buffer now held rather than the one it replaced.
    if (!ReadCabinetHeader(bytes.data(), bytes.size(), &view)) return "the cabinet's header runs past its end";
    CabinetOutline& o = *outline;
    o.cabinetSize = view.cabinetSize;
    o.version = view.version;
    o.fileCount = view.fileCount;
    o.setId = view.setId;
    o.cabinetIndex = view.cabinetIndex;
    o.headerReserveSize = view.headerReserveSize;
    o.folderReserveSize = view.folderReserveSize;
    o.dataReserveSize = view.dataReserveSize;
    o.hasPrevious = view.previousCabinet != nullptr;
    o.hasNext = view.nextCabinet != nullptr;
    if (view.previousCabinet) o.previousCabinet = view.previousCabinet;
    if (view.nextCabinet) o.nextCabinet = view.nextCabinet;
    for (uint16_t f = 0; f < view.folderCount; ++f) {
        CabinetFolderView folder;
        if (!ReadCabinetFolder(bytes.data(), bytes.size(), view, f, &folder)) return "the folder table runs past the end";
        o.folders.push_back(folder);
        o.blockCount += folder.blockCount;
    }
    return {};
}

std::vector<std::string> CabinetSetPaths(const std::string& firstCabinet) {
    std::vector<std::string> paths;
    std::set<std::string> met;
    // The walk ends at an empty path or at the first path seen before, so cabinets that name each
    // other in a loop stop.
    for (std::string path = firstCabinet; !path.empty() && met.insert(path).second;) {
        paths.push_back(path);
        CabinetOutline outline;
        try {
            const PackageSource file = PackageSource::OpenFile(path);
            // A cabinet that fails to open or to outline stays in the list but ends the walk.
            if (!ReadCabinetOutline([&](size_t count) { return file.Read(0, count); }, file.size(), &outline).empty())
                break;
        } catch (const std::runtime_error&) {
            break;
        }
        path = outline.hasNext ? FindSiblingCabinet(path, outline.nextCabinet) : std::string();
    }
    return paths;
}
