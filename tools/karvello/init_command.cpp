// karvello init [--force]: writes a commented starter project file that packs
// the current folder, for `karvello build --project package.toml`.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "commands.h"
#include "project_file.h"

namespace {

namespace fs = std::filesystem;

// Footer printed at the end of `karvello init --help`, below the option list.
constexpr const char* initFooter = R"(Example:
  cd my-tool && karvello init && karvello build --project package.toml
      packs the folder my-tool (and its subfolders) into my-tool-setup.exe

The file sets output, title, keep-paths and inputs, and lists every other
option of 'karvello build' commented out, with its help and an example.)";

// Refuses to replace an existing file unless force is set, then renders the starter text from the
// options of the build command and the current folder, and writes it in one go. Write failures are
// thrown as runtime_error with the system reason when one is known.
void RunInit(CLI::App& app, bool force) {
    CLI::App* build = app.get_subcommand("build");
    const fs::path path = starterProjectName;
    std::error_code ec;
    // symlink_status makes a dangling symlink count as present. With the error_code form, a status
    // that cannot be read counts as absent rather than throwing.
    if (!force && fs::exists(fs::symlink_status(path, ec)))
        throw std::runtime_error(std::string(starterProjectName) + " already exists here; give --force to replace it");
    const std::string text = StarterProjectText(*build, fs::current_path());
    // errno is cleared so that a nonzero value after the flush belongs to this open or write;
    // otherwise the generic text is used.
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A file that failed to open leaves the stream failed, so this one check covers both the open
    // and the write.
    if (!out.flush())
        throw std::runtime_error(std::string("cannot write ") + starterProjectName + ": " +
                                 (errno ? std::strerror(errno) : "write failed"));
    std::printf("wrote %s; build the package with: karvello build --project %s\n", starterProjectName,
                starterProjectName);
}

void AddInitCommand(CLI::App& app) {
    auto* c = app.add_subcommand("init", std::string("Write a commented starter project file (") + starterProjectName +
                                             ") that packs the current folder");
    // The flag lives on the heap and is shared with the callback, because the callback runs during
    // parsing, long after this function has returned.
    auto force = std::make_shared<bool>(false);
    c->footer(initFooter);
    c->add_flag("--force", *force, "Replace a project file that is already there");
    c->callback([&app, force] {
        RunCommandBody("init", [&app, force] {
            RunInit(app, *force);
            return ExitSuccess;
        });
    });
}

// A const object at namespace scope, so it is constructed during static initialization, before
// main runs.
const CommandRegistrar registrar(5, AddInitCommand);

}  // namespace
