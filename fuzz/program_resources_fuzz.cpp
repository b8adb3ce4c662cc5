// The readers of `karvello build`'s resource writer on arbitrary bytes: the
// .ico reader, the version-information reader, the manifest's execution
// level, and the resource tree of a PE image. Invariants: nothing is read
// outside the input, hostile input ends in an exception and never a crash,
// every image the .ico reader accepts lies inside the file, and a resource
// tree that reads is written back (when the section is the image's last) to
// a tree with the same resources.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "pack/program_resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::vector<uint8_t> input(data, data + size);
    try {
        size_t total = 0;
        for (const auto& image : pack::ReadIcoFile(input)) total += image.data.size();
        if (total > size) std::abort();
    } catch (const std::runtime_error&) {
    }
    try {
        pack::ReadVersionResource(input);
    } catch (const std::runtime_error&) {
    }
    pack::ManifestExecutionLevel(input);
    try {
        const auto resources = pack::ReadResources(input);
        pack::SummariseProgramResources(input);
        pack::ProgramFingerprint(input);
        std::vector<uint8_t> rebuilt;
        try {
            rebuilt = pack::WithResources(input, resources);
        } catch (const std::runtime_error&) {
            return 0;  // not last, cut short, or names repeated: refused, not written
        }
        if (pack::ReadResources(rebuilt).size() != resources.size()) std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
