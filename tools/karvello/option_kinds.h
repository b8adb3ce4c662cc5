// What the tool's own option table says about an option, for the readers of
// that table other than the parser: the project file, the manual page and the
// shell completion. An option's kind follows from how it is declared: a flag
// takes no value, a vector takes several, an integer variable is an integer;
// its type name tells the rest:
//   FILE, FILE.ico            a path to a file (the option named output is written)
//   PATH                      a path to a file or folder
//   NAME|FILE                 a plain word is a name, anything else a path
//   SIZE                      a size, written as a number or as "10M"
//   none|mszip|lzx[:N]        the lower-case words are the values offered
// and a check of the values ({show,hide}) adds its words too.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

struct OptionKind {
    bool flag = false;        // takes no value
    bool many = false;        // takes several values (repeatable, or a list)
    bool integer = false;     // an integer
    bool size = false;        // a size in bytes: an integer or a text such as 10M
    bool path = false;        // a path to a file or folder
    bool nameOrPath = false;  // a name (a plain word) or a path
    bool written = false;     // a path the command writes, which need not exist
    bool fileOnly = false;    // a path that must name a file, not a folder
    std::vector<std::string> words;  // the values there are to choose from
};

OptionKind KindOf(const CLI::Option& option);

// The key of an option in a project file: its first long name, "inputs" for
// the files and folders; empty for --help, --project and hidden options.
std::string ProjectKeyOf(const CLI::Option& option);
