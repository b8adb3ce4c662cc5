// Command registry of the karvello tool. Each command's source file defines
// one static CommandRegistrar; main() adds every registered command to the
// application in the order of their `order` keys.
#pragma once

#include <CLI/CLI.hpp>

using CommandAdder = void (*)(CLI::App& app);

struct CommandRegistrar {
    CommandRegistrar(int order, CommandAdder add);
};

void AddAllCommands(CLI::App& app);
