// What `karvello build --project FILE` makes of an arbitrary file: it is read
// against the build command's own options. Invariants: no crash, no hang, and
// every refusal is a usage error that names the file.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands.h"
#include "project_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    CLI::App app{"karvello"};
    AddAllCommands(app);
    CLI::App* build = app.get_subcommand("build");
    try {
        ApplyProjectText(*build, std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.toml",
                         "fuzz-project");
    } catch (const UsageError& e) {
        if (std::string_view(e.what()).rfind("fuzz.toml:", 0) != 0) std::abort();
    }
    return 0;
}
