/*
 * Renders file entries for the listing commands, either as fixed-width text lines between a header
 * and a totals line, or as JSON records. Both forms decode the same MS-DOS packed date and time
 * fields. ProgressBar keeps a running byte count and redraws a 40-column bar on standard error, at
 * most once every 100 ms and only when it is enabled. A final forced draw and a newline come at
 * destruction.
 */
#include "listing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "pack/portable_file.h"  // IsTerminal

// The bar is drawn only if the caller asks for it and descriptor 2 is a terminal; otherwise
// Advance only counts.
ProgressBar::ProgressBar(uint64_t total, bool enabled) : total_(total), enabled_(enabled && IsTerminal(2)) {}

// The final draw is forced past the 100 ms throttle, so the last count is always shown. The
// newline moves the cursor off the bar's line.
ProgressBar::~ProgressBar() {
    if (!enabled_) return;
    Draw(true);
    std::fputc('\n', stderr);
}

void ProgressBar::Advance(uint64_t amount) {
    done_ += amount;
    if (enabled_) Draw(false);
}

void ProgressBar::Draw(bool force) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // Redraws closer than 100 ms are skipped unless forced.
    if (!force && now - lastDrawMs_ < 100) return;
    lastDrawMs_ = now;
    const int width = 40;
    // done_ is clamped to total_, so the bar never overfills, and a zero total shows as complete.
    // Example: 30 of 120 bytes gives part 0.25, 10 '#' and 25%.
    const double part = total_ ? double(std::min(done_, total_)) / double(total_) : 1.0;
    const int filled = int(part * width);
    std::fprintf(stderr, "\r[%s%s] %3d%%  %llu / %llu bytes", std::string(size_t(filled), '#').c_str(),
                 std::string(size_t(width - filled), ' ').c_str(), int(part * 100), (unsigned long long)done_,
                 (unsigned long long)total_);
    std::fflush(stderr);
}

std::string FormatCabinetEntry(const CabinetFileEntry& file) {
    // Each letter appears when its attribute bit or runAfterExtract is set, otherwise '-'. The
    // sixth char ends the string.
    char attributes[6] = {
        (file.attributes & 0x01) ? 'r' : '-', (file.attributes & 0x02) ? 'h' : '-',
        (file.attributes & 0x04) ? 's' : '-', (file.attributes & 0x20) ? 'a' : '-',
        file.runAfterExtract ? 'x' : '-',     0};
    char line[96];
    // MS-DOS packed fields: the year is bits 9 and up, counted from 1980. The time holds hours in
    // bits 11 and up, minutes in bits 5–10 and seconds/2 in bits 0–4, so 0x6A8F prints 13:20:30.
    std::snprintf(line, sizeof line, "%10u  %04u-%02u-%02u %02u:%02u:%02u  %s  ", file.size,
                  1980u + (file.date >> 9), (file.date >> 5) & 0x0Fu, file.date & 0x1Fu,
                  file.time >> 11, (file.time >> 5) & 0x3Fu, (file.time & 0x1Fu) * 2, attributes);
    return line + ListedName(file.name);
}

std::string CountOf(size_t count, const char* noun) {
    // Only a count of exactly 1 is singular, so 0 gives "0 files".
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

void PrintListing(const std::vector<CabinetFileEntry>& files) {
    std::printf("%10s  %-19s  %-5s  %s\n", "Size", "Modified", "Attr", "Name");
    const char* rule = "----------  -------------------  -----  ----------------\n";
    std::printf("%s", rule);
    // Sizes are summed in 64 bits, so the total does not wrap even when many large entries add up.
    uint64_t total = 0;
    for (const auto& entry : files) {
        std::printf("%s\n", FormatCabinetEntry(entry).c_str());
        total += entry.size;
    }
    std::printf("%s", rule);
    std::printf("%10llu  %s\n", (unsigned long long)total, CountOf(files.size(), "file").c_str());
}

nlohmann::ordered_json ListingJson(const std::vector<CabinetFileEntry>& files) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& f : files) {
        char date[16], time[16];
        std::snprintf(date, sizeof date, "%04u-%02u-%02u", 1980u + (f.date >> 9), (f.date >> 5) & 0x0Fu, f.date & 0x1Fu);
        std::snprintf(time, sizeof time, "%02u:%02u:%02u", f.time >> 11, (f.time >> 5) & 0x3Fu, (f.time & 0x1Fu) * 2);
        std::string name = f.name;
        // Backslashes between folders become '/', as in the text listing.
        std::replace(name.begin(), name.end(), '\\', '/');
        list.push_back({{"name", name}, {"size", f.size}, {"date", date}, {"time", time},
                        {"attributes", f.attributes}, {"runAfterExtract", f.runAfterExtract}});
    }
    return list;
}
