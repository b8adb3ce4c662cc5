// What `karvello info`, `verify` and `list` make of an arbitrary file: the
// input is written to a file and each command runs on it with --json, as a
// user would run it. Invariants: no crash, no read outside the input, and
// every failure ends as the command's own error (CLI11's exit), never an
// exception that escapes it.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "commands.h"

namespace {

// Runs one command line with its output sent nowhere.
void RunQuietly(const std::vector<std::string>& words) {
    CLI::App app{"karvello"};
    app.require_subcommand(1);
    AddAllCommands(app);
    std::vector<const char*> argv = {"karvello"};
    for (const auto& word : words) argv.push_back(word.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = dup(1), savedErr = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    try {
        app.parse(int(argv.size()), const_cast<char**>(argv.data()));
    } catch (const CLI::Error&) {
        // The command's refusal, with its message on stderr.
    }
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(null);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static const std::string path = "/tmp/kv-summary-fuzz-" + std::to_string(getpid()) + ".exe";
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) std::abort();
    if (size) std::fwrite(data, 1, size, out);
    std::fclose(out);
    RunQuietly({"info", "--json", path});
    RunQuietly({"verify", "--json", path});
    RunQuietly({"list", "--json", path});
    std::remove(path.c_str());
    return 0;
}
