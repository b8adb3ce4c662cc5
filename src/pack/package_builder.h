// The steps of `karvello build` as library functions: gathering the input
// files, cutting them into cabinet pieces, and reading an extension library's
// exports. Errors throw std::runtime_error with a message for the user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/cabinet_writer.h"

// A file to pack as listed, its bytes read only when they are packed.
struct InputFile {
    std::string path;  // where to read it
    std::string name;  // as stored
    uint64_t size = 0;
    uint16_t date = 0x21, time = 0, attributes = 0x20;  // as in CabinetFile
};

// The files to pack, sorted by stored name so the same inputs always give
// the same package. A file given directly is stored under its own name; a
// folder contributes every file below it, named by its path relative to that
// folder (folders are joined with '\'). Without `keepPaths` only the last name
// part is stored, as the stub unpacks without folders then; two inputs that
// would land on the same name (letter case ignored, as on Windows) are
// refused either way. Dates come from the files' modification times;
// read-only files get attribute 1, names starting with '.' attribute 2
// (hidden), every file the archive bit. Files that are one of `exclude` (the
// package being written, when it lies inside an input folder) are left out.
std::vector<InputFile> CollectInputs(const std::vector<std::string>& inputs, bool keepPaths,
                                     const std::vector<std::string>& exclude = {});
// CollectInputs with every file read into memory.
std::vector<CabinetFile> CollectFiles(const std::vector<std::string>& inputs, bool keepPaths,
                                      const std::vector<std::string>& exclude = {});

// Cabinets of the files in order, built in memory in one folder each (the
// tool streams them instead, see package_stream.h, to the same bytes for
// inputs below --folder-size): one when `maxPieceSize` is 0, else as many
// as needed so that none exceeds `maxPieceSize` bytes, no file spanning two.
// `progress` hears how many bytes of the files are compressed so far.
std::vector<std::vector<uint8_t>> BuildPieces(const std::vector<CabinetFile>& files, const CompressionChoice& choice,
                                              uint64_t maxPieceSize, const EncodeProgress& progress = nullptr);

// The ExtensionEntry bits for the names among PackageStartup, UnpackFile and
// PackageShutdown that a DLL exports. Throws when `dll` is not a readable
// PE image (an LZ-compressed library, for one).
uint8_t ExportedEntryBits(const std::vector<uint8_t>& dll);

// Parses a comma-separated list of startup, unpack and shutdown.
uint8_t ParseEntryList(const std::string& text);

// Where the stub is looked for when none is named, in order: the installed
// share/karvello/ beside the tool's bin/ folder, then the tool's own folder.
std::vector<std::string> StubSearchPaths();

// The first of those that exists (the last when none does).
std::string DefaultStubPath();
