// The bookkeeping of a compressor fed a folder a stretch at a time: the
// folder's bytes are kept in a buffer from a window before the next unit (a
// frame or block, what one data block holds) to encode on; units are encoded once the unit
// after them is in too, as match finders hash a few bytes past a unit's end.
// Positions in the buffer count from its start, which lies `base` bytes into
// the folder; when the buffer slides, every position the compressor keeps
// moves down by the same multiple of the window.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "cabinet/cabinet_format.h"

class FolderWindow {
public:
    static constexpr uint32_t UnitSize = cabinetBlockMaxUncompressed;

    FolderWindow(uint64_t folderSize, uint32_t window) : folderSize(folderSize), window(window) {}

    // What the buffer can come to: two windows before the next unit, a slide's
    // step, the step of Append and two units.
    size_t MostBuffered() const {
        return size_t(std::min<uint64_t>(folderSize, 2 * uint64_t(window) + SlideStep() + AppendStep + 2 * UnitSize));
    }

    void CheckRoom(size_t bytes, const char* method) const {
        if (bytes > folderSize - received)
            throw std::runtime_error(std::string("internal error: more bytes than the ") + method + " folder holds");
    }

    // Drops the bytes more than a window (rounded down to whole windows)
    // before the next unit, once they come to a window or 1 MB; returns how
    // many went (0 or a multiple of the window).
    uint32_t Slide(std::vector<uint8_t>& data) {
        if (parsed < base + 2 * uint64_t(window)) return 0;
        const uint64_t newBase = (parsed - window) / window * window;
        const uint32_t shift = uint32_t(newBase - base);
        if (shift < SlideStep()) return 0;
        data.erase(data.begin(), data.begin() + shift);
        base = newBase;
        return shift;
    }

    // Appends the first bytes (at most AppendStep) to the buffer; returns the rest.
    std::span<const uint8_t> Append(std::vector<uint8_t>& data, std::span<const uint8_t> bytes) {
        const size_t n = std::min<size_t>(bytes.size(), AppendStep);
        data.insert(data.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
        received += n;
        return bytes.subspan(n);
    }

    // The next unit to encode, as buffer positions, when the folder up to
    // `ready` lets it be encoded; the caller then sets parsed to its end.
    bool NextUnit(uint64_t ready, uint32_t& start, uint32_t& end) const {
        const uint64_t unitEnd = std::min(folderSize, parsed + UnitSize);
        if (parsed == folderSize || ready < std::min(folderSize, unitEnd + UnitSize)) return false;
        start = uint32_t(parsed - base);
        end = uint32_t(unitEnd - base);
        return true;
    }

    // Every buffer position in `positions` moved down by `shift`; those
    // before the buffer become `none` (the compressors never reach a window
    // back, so they could not use them anyway).
    static void MoveDown(std::vector<uint32_t>& positions, uint32_t shift, uint32_t none) {
        for (uint32_t& p : positions) p = p == none || p < shift ? none : p - shift;
    }

    const uint64_t folderSize;
    const uint32_t window;
    uint64_t base = 0;      // where the buffer starts in the folder
    uint64_t received = 0;  // bytes of the folder taken
    uint64_t parsed = 0;    // where the next unit starts in the folder

private:
    static constexpr size_t AppendStep = 1 << 18;
    uint32_t SlideStep() const { return std::max<uint32_t>(window, 1u << 20); }
};
