// Sequences of header records and what they mean: a record before the one it
// depends on, repeated records, unknown types, records cut short. The stub's
// ParseHeader (Windows side) and the tool's ReadPackageInfo (host) run the
// same table and must agree, since both read records through one table of
// rules (package/header_settings.h).
#pragma once

#include <cstdint>
#include <vector>

#include "package/package_format.h"

struct RecordStep {
    uint8_t type;
    const char* text;   // types below 128
    uint8_t value;      // the others
};

struct HeaderCase {
    const char* what;
    std::vector<RecordStep> records;
    bool cutShort;            // the header loses its last byte
    // What the records mean.
    bool bad;                 // the header is refused
    const char* title;        // null: absent
    const char* runCommand;   // null: absent
    bool showFolderPage;
    bool extractToTemp;
    bool welcome;
    uint32_t passwordCheck;
    bool keepFolderPaths;
};

inline const std::vector<HeaderCase>& HeaderCases() {
    static const std::vector<HeaderCase> cases = {
        {"153 before its 9 counts for nothing, 154 after it does",
         {{153, nullptr, 1}, {9, "C:\\out", 0}, {154, nullptr, 1}}, false,
         false, nullptr, nullptr, false, true, false, 0, false},
        {"153 after a 9", {{9, "C:\\a", 0}, {9, "C:\\b", 0}, {153, nullptr, 1}}, false,
         false, nullptr, nullptr, true, false, false, 0, false},
        {"a repeated type replaces the earlier value", {{4, "A", 0}, {7, "run", 0}, {4, "B", 0}, {7, "", 0}}, false,
         false, "B", "", false, false, false, 0, false},
        {"unknown and unused types are skipped by their size",
         {{20, "x", 0}, {200, nullptr, 9}, {4, "T", 0}, {19, "y", 0}, {150, nullptr, 1}, {151, nullptr, 1}}, false,
         false, "T", nullptr, false, false, false, 0, false},
        {"a welcome marker asks for the welcome page", {{17, "", 0}}, false,
         false, nullptr, nullptr, false, false, true, 0, false},
        {"folder paths need record 13 and the option bit", {{13, "", 0}, {149, nullptr, 1}}, false,
         false, nullptr, nullptr, false, false, false, 0, true},
        {"the option bit alone keeps no paths", {{149, nullptr, 1}}, false,
         false, nullptr, nullptr, false, false, false, 0, false},
        {"a later 149 without the bit keeps none", {{13, "", 0}, {149, nullptr, 1}, {149, nullptr, 0}}, false,
         false, nullptr, nullptr, false, false, false, 0, false},
        {"the last password check counts", {{12, " 0x1a2B", 0}, {12, "ff", 0}}, false,
         false, nullptr, nullptr, false, false, false, 0xFF, false},
        {"a text record cut short", {{4, "Title", 0}}, true,
         true, nullptr, nullptr, false, false, false, 0, false},
        {"a byte record cut short", {{4, "Title", 0}, {149, nullptr, 1}}, true,
         true, nullptr, nullptr, false, false, false, 0, false},
    };
    return cases;
}

// The descrambled header of a case: one piece of 100 bytes, no CRC table.
inline std::vector<uint8_t> HeaderOfCase(const HeaderCase& c) {
    std::vector<uint8_t> bytes(4096);
    HeaderWriter writer;
    HeaderWriterInit(&writer, bytes.data(), uint32_t(bytes.size()));
    const uint32_t size = 100;
    WriteHeaderStart(&writer, 1, &size, nullptr);
    for (const RecordStep& r : c.records) {
        if (r.type < firstByteRecordType) {
            uint32_t length = 0;
            while (r.text[length]) ++length;
            WritePayloadRecord(&writer, r.type, r.text, length);
        } else {
            WriteByteRecord(&writer, r.type, r.value);
        }
    }
    bytes.resize(writer.length - (c.cutShort ? 1 : 0));
    return bytes;
}
