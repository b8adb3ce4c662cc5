// The tool's output of listings and progress: the human listing of `list`,
// its JSON records, counts in words and the progress bar of `build`,
// `extract` and `verify`. The reading itself is src/unpack's.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "unpack/cab_client.h"

// A progress bar on standard error, drawn only when it is a terminal.
class ProgressBar {
public:
    ProgressBar(uint64_t total, bool enabled);
    ~ProgressBar();
    void Advance(uint64_t amount);

private:
    void Draw(bool force);
    uint64_t total_, done_ = 0;
    bool enabled_;
    int64_t lastDrawMs_ = 0;
};

// One listing line: size, date, time, attributes (r h s a x), name.
std::string FormatCabinetEntry(const CabinetFileEntry& file);

// A listing in the human form: a header, one line per file, and a totals
// line ("3 files, 1234 bytes").
void PrintListing(const std::vector<CabinetFileEntry>& files);

// The files as JSON records {name, size, date, time, attributes,
// runAfterExtract}, names with '/' between folders.
nlohmann::ordered_json ListingJson(const std::vector<CabinetFileEntry>& files);

// "1 file", "2 files".
std::string CountOf(size_t count, const char* noun);
