// The project file of `karvello build --project FILE`: a TOML file whose keys
// are the long options of `build` ("inputs" for the files and folders to
// pack), read from the command's own option table, so an option added to
// `build` can be set in a project file without more code.
//
//   title = "My Tool"
//   inputs = ["dist"]
//   keep-paths = true
//   max-piece-size = "10M"
//
// Paths are relative to the project file's folder. An option given on the
// command line wins over the file's key.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The name of the project file `karvello init` writes.
inline constexpr const char* starterProjectName = "package.toml";

// Where the options set from a project file came from: the option's name as
// messages give it ("--compress") and "FILE:LINE: KEY".
using ProjectOrigins = std::vector<std::pair<std::string, std::string>>;

// Sets every option of `command` that the command line left unset from the
// project file at `path`. Any fault of the file (unreadable, not TOML, an
// unknown key, a value of the wrong type, a path that names nothing) throws a
// UsageError that names the file, the line and the key.
ProjectOrigins ApplyProjectFile(CLI::App& command, const std::string& path);

// The same for the text of a project file: `name` is the file named in
// messages, `folder` the folder its paths are relative to.
ProjectOrigins ApplyProjectText(CLI::App& command, std::string_view text, const std::string& name,
                                const std::filesystem::path& folder);

// A message about a value that the command found wrong later on, led by the
// place in the project file of the first option it names ("--compress").
std::string WithProjectOrigin(const ProjectOrigins& origins, const std::string& message);

// A commented starter project that packs `folder` (its name as the title,
// NAME-setup.exe as the package), listing every other option of `command`
// commented out, with its help text and an example value.
std::string StarterProjectText(const CLI::App& command, const std::filesystem::path& folder);
