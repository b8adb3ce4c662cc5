// The package as a Windows program of its own: the resources `karvello build`
// writes into the stub's image before it appends the package (icon, version
// information, application manifest), and reading them back for
// `karvello info`.
//
// The stub is linked with its resource section last; WithResources rebuilds
// that section in place from a list of resources and fixes the header fields
// that depend on it. Everything here is plain byte work, the same on every
// host, and the same inputs give the same bytes. Errors throw
// std::runtime_error with a message for the user.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package/stub_resource_ids.h"

namespace pack {

using Bytes = std::vector<uint8_t>;

// --- Resource sections ----------------------------------------------------------
// Standard resource types.
constexpr uint16_t resourceBitmap = 2, resourceIcon = 3, resourceGroupIcon = 14, resourceVersion = 16, resourceManifest = 24;
// The language of the resources the tool writes: US English, as the stub's own.
constexpr uint16_t resourceLanguage = 0x0409;
// The stub's icon group: the stub's windows load it by this number.
constexpr uint16_t stubIconGroup = ProgramIcon;

// A type or name of the resource tree: a number, or (when `text` is not
// empty) a name in UTF-16.
struct ResourceKey {
    uint16_t id = 0;
    std::u16string text;
    bool operator==(const ResourceKey&) const = default;
};

struct Resource {
    ResourceKey type, name;
    uint16_t language = 0;
    uint32_t codePage = 0;
    Bytes data;
};

// The resources of a PE image, in the order of its tree. An image without a
// resource directory has none. Throws for a tree that points outside its
// section, nests deeper than three levels, names a directory or entry twice,
// or whose data add up to more than the section.
std::vector<Resource> ReadResources(std::span<const uint8_t> image);

// `image` with its resource section rebuilt from `resources`: the section must
// be the image's last, and the file must end where that section ends. Fixes
// the section's sizes, the size of the image and of its initialised data, and
// the resource directory entry. The checksum is left to SetPeChecksum, once
// the whole file is known. Throws for two resources with the same type, name
// and language.
Bytes WithResources(std::span<const uint8_t> image, std::vector<Resource> resources);

// What stays of a stub in every program `karvello build` makes from it, as a
// CRC-32 (the same for the stub and every package built from it, signed or
// not): the image before its resource section with the header fields that
// building and signing rewrite taken as zero (the checksum, the sizes of the
// image and of its initialised data, the resource and certificate directory
// entries, the resource section's sizes), then every resource but those
// build may replace (icons, icon groups, version information, manifest).
// `image` ends where its last section does. Throws for an image whose
// headers or resources cannot be read.
uint32_t ProgramFingerprint(std::span<const uint8_t> image);

// Writes the PE checksum of the whole `file` into its optional header.
void SetPeChecksum(std::span<uint8_t> file);
// The PE checksum of `file` as it would be written (the stored value skipped).
uint32_t PeChecksum(std::span<const uint8_t> file);
// Where the PE checksum lies in a file that starts with `image`.
uint64_t PeChecksumOffset(std::span<const uint8_t> image);

// The PE checksum of a file written in parts, in any order: the 16-bit words
// of every part added at their offsets in the file. The stored checksum's
// own bytes must be added as zeros (or not at all).
class PeChecksumSum {
public:
    void Add(uint64_t offset, std::span<const uint8_t> bytes);
    uint32_t Checksum(uint64_t fileSize) const;

private:
    uint64_t sum_ = 0;
};

// --- Icons ------------------------------------------------------------------------
struct IconImage {
    uint16_t width = 0, height = 0;  // in pixels, 1 to 256
    uint8_t colorCount = 0;          // as the .ico's directory gives it
    uint16_t planes = 0, bitCount = 0;
    bool png = false;
    Bytes data;  // the image as stored: a DIB (header, colours, masks) or a PNG file
};

// The images of a .ico file, in its order. Strict: the directory, every
// image's place and size, and each image's own header must agree, or it
// throws naming what is wrong.
std::vector<IconImage> ReadIcoFile(std::span<const uint8_t> file);

// --- Version information --------------------------------------------------------
struct VersionFields {
    std::array<uint16_t, 4> fileVersion{1, 0, 0, 0};
    std::array<uint16_t, 4> productVersion{1, 0, 0, 0};
    // Name and value of each string, in UTF-8, in the order written.
    std::vector<std::pair<std::string, std::string>> strings;
};

// "2", "2.1", "2.1.0" or "2.1.0.7": up to four numbers from 0 to 65535.
std::array<uint16_t, 4> ParseVersionNumber(const std::string& text);
std::string VersionText(const std::array<uint16_t, 4>& version);

// A version resource (US English, Unicode strings) and its reading.
Bytes VersionResource(const VersionFields& fields);
VersionFields ReadVersionResource(std::span<const uint8_t> data);

// --- Manifest -------------------------------------------------------------------
enum class ExecutionLevel { asInvoker, highestAvailable, requireAdministrator };

std::optional<ExecutionLevel> ExecutionLevelNamed(const std::string& name);
const char* ExecutionLevelName(ExecutionLevel level);

// The level a package needs when it unpacks into `targetFolder` by default:
// requireAdministrator under Program Files (%1%, %2%), Windows (%3%) or System
// (%4%, %5%), and for literal paths below those folders; asInvoker otherwise
// and without a target.
ExecutionLevel DefaultExecutionLevel(const std::optional<std::string>& targetFolder, bool extractToTemp);

// The application manifest: execution level, supported Windows versions,
// system DPI awareness (the wizard scales its own layout and pictures), and
// (with `visualStyles`) version 6 of the common controls.
std::string ManifestText(ExecutionLevel level, bool visualStyles);

// The execution level a manifest asks for, if it names one.
std::optional<ExecutionLevel> ManifestExecutionLevel(std::span<const uint8_t> manifest);

// --- The whole set ------------------------------------------------------------------
struct ProgramResources {
    std::vector<IconImage> icon;  // empty: the stub's own icon stays
    VersionFields version;
    ExecutionLevel executionLevel = ExecutionLevel::asInvoker;
    bool visualStyles = false;
};

// The stub's image with `resources` in place of its icon, version
// information and manifest (other resources of the stub stay as they are).
Bytes WithProgramResources(std::span<const uint8_t> stub, const ProgramResources& resources);

// What `karvello info` shows of a program's resources.
struct ProgramResourceSummary {
    std::vector<IconImage> icon;  // the images of the first icon group (data left empty)
    std::optional<VersionFields> version;
    std::optional<ExecutionLevel> executionLevel;
    bool hasManifest = false;
};
ProgramResourceSummary SummariseProgramResources(std::span<const uint8_t> image);

}  // namespace pack
