// The manual page karvello(1) and the bash completion, both made from the
// command line's own table of commands and options, and the page from the
// very texts --help prints, so that neither can disagree with the tool. The
// build runs `karvello --help-man` and `karvello --bash-completion` to make
// the installed files.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

// The page in man(7) markup. `exitStatus` is the text every command's help
// ends with; the page says it once, in its own section.
std::string ManualPage(const CLI::App& app, const std::string& version, const std::string& exitStatus);

// A bash script that completes the commands, their options, the values an
// option offers (--compress, --show, ...) and file names where a command or
// option takes a path.
std::string BashCompletion(const CLI::App& app);
