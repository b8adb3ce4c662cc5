// Placeholder until the compressor lands.
#include <cstdio>
#include <cstdlib>

#include "folder_encoder.h"

// Never returns: reports on stderr that the quantum compressor is unavailable and exits with
// status 2.
std::vector<EncodedBlock> EncodeFolderQuantum(std::span<const uint8_t>, int) {
    std::fprintf(stderr, "karvello: the quantum compressor is not available in this build\n");
    std::exit(2);
}
