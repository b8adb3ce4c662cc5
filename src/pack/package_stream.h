// `karvello build` on disk: the package is written straight into its file
// while the inputs are read a stretch at a time, so memory stays bounded
// whatever the inputs' size. Before any byte of input is read, the files'
// sizes are checked against what the format can hold and laid out in
// folders and pieces that fit: a file lies whole in one folder, a folder
// holds at most 65535 blocks, a cabinet at most 65535 files and stays below
// 2 GB, and a package holds at most 255 pieces and stays within 4 GB. A file
// that no cabinet can hold is refused at once, naming it.
//
// Folders (LZX, Quantum) or stretches of a folder (stored, MSZIP) are
// compressed by several threads at once; the bytes are the same for any
// number of threads. Errors throw std::runtime_error with a message for the
// user.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cabinet/cabinet_format.h"
#include "pack/cabinet_writer.h"
#include "pack/package_builder.h"
#include "pack/package_writer.h"
#include "package/package_constants.h"

// The format's limits; tests make them small.
struct PackLimits {
    uint64_t folderBytes = cabinetMaxFolderBytes;
    uint32_t cabinetFiles = cabinetMaxFiles;
    uint32_t cabinetFolders = cabinetMaxFolders;
    uint64_t cabinetBytes = cabinetMaxSize;
    uint64_t packageBytes = maxPackageSize;
    uint32_t pieces = maxPieceCount;
};

// LZX and Quantum start a new folder once a folder holds this much input
// (a file never spans two): each folder is compressed on its own, by one
// thread, in memory. Stored and MSZIP folders are only cut where the format
// makes them.
constexpr uint64_t defaultFolderSize = 8ull << 20;

struct StreamedBuild {
    CompressionChoice compression;
    uint64_t maxPieceSize = 0;  // 0: pieces as large as the format allows
    uint64_t folderSize = defaultFolderSize;
    unsigned jobs = 1;          // threads that compress
    PackLimits limits;
    EncodeProgress progress;    // bytes of input packed so far
};

struct FolderPlan {
    size_t firstFile = 0, endFile = 0;
    uint64_t bytes = 0;
};
struct PiecePlan {
    size_t firstFile = 0, endFile = 0;
    std::vector<FolderPlan> folders;
};

// The folders and pieces of files[first, end) from their sizes and names
// alone. Throws, naming the file, when one file cannot fit any cabinet, and
// when the pieces would be more than a package holds.
std::vector<PiecePlan> PlanPieces(const std::vector<InputFile>& files, const StreamedBuild& build, size_t first,
                                  size_t end);

// The largest file that a cabinet of this compression can hold whole (its
// worst case, incompressible data, counted).
uint64_t MaxFileSize(const CompressionChoice& compression, const PackLimits& limits, size_t nameLength);

struct StreamedPackage {
    uint64_t size = 0;
    size_t pieces = 0;
};

// Writes the package of `files` into the file `path` (made anew): the
// program, the header of `options`, the pieces. The PE checksum is set.
StreamedPackage WritePackageStreamed(const std::string& path, std::span<const uint8_t> program,
                                     const PackageOptions& options, const std::vector<InputFile>& files,
                                     const StreamedBuild& build);

// The same with ready-made cabinet files as the pieces, copied unchanged.
StreamedPackage WritePackageOfCabinets(const std::string& path, std::span<const uint8_t> program,
                                       const PackageOptions& options, const std::vector<std::string>& cabinets);
