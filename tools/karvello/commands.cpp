#include "commands.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {
std::vector<std::pair<int, CommandAdder>>& Registry() {
    static std::vector<std::pair<int, CommandAdder>> commands;
    return commands;
}
}  // namespace

CommandRegistrar::CommandRegistrar(int order, CommandAdder add) {
    Registry().emplace_back(order, add);
}

void AddAllCommands(CLI::App& app) {
    auto commands = Registry();
    std::stable_sort(commands.begin(), commands.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [order, add] : commands) add(app);
}
