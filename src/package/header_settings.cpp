/*
 * Turns the records of a package header into a HeaderSettings. ReadHeaderSettings walks the
 * records with NextHeaderRecord from layout.recordsOffset, looks up each type in one rules table
 * and stores the record through that rule's member pointer. Each store replaces the whole field,
 * so a later record of a type overwrites an earlier one. Byte records that need another type count
 * only once that type has been seen, and the password check text is turned into its number after
 * the walk.
 */
#include "package/header_settings.h"

#include <cstring>

namespace {

// RulePayload stores a text or item, RuleByte stores one value, and RuleWelcomeMarker only sets
// welcomeMarker.
enum RuleKind : uint8_t { RulePayload, RuleByte, RuleWelcomeMarker };

struct HeaderRecordRule {
    uint8_t type;
    RuleKind kind;
    uint8_t needs;        // a type that must come earlier, or 0
    bool loadsSomething;  // takes part in lastLoadRecord
    // In the table, payload rows set only payload, byte rows set only byte, and marker rows set
    // neither; ReadHeaderSettings follows whichever matches the kind.
    HeaderPayload HeaderSettings::*payload;
    HeaderByte HeaderSettings::*byte;
};

constexpr HeaderRecordRule rules[] = {
    {RecordStartPrompt, RulePayload, 0, false, &HeaderSettings::startPrompt, nullptr},
    {RecordLicenseText, RulePayload, 0, false, &HeaderSettings::licenseText, nullptr},
    {RecordWelcomeMarker, RuleWelcomeMarker, 0, false, nullptr, nullptr},
    {RecordTitle, RulePayload, 0, false, &HeaderSettings::title, nullptr},
    {RecordWelcomeMarker5, RuleWelcomeMarker, 0, false, nullptr, nullptr},
    {RecordWelcomeMarker6, RuleWelcomeMarker, 0, false, nullptr, nullptr},
    {RecordRunCommand, RulePayload, 0, false, &HeaderSettings::runCommand, nullptr},
    {RecordRunArguments, RulePayload, 0, false, &HeaderSettings::runArguments, nullptr},
    {RecordTargetFolder, RulePayload, 0, false, &HeaderSettings::targetFolder, nullptr},
    {RecordWelcomeMarker10, RuleWelcomeMarker, 0, false, nullptr, nullptr},
    {RecordWelcomeMarker11, RuleWelcomeMarker, 0, false, nullptr, nullptr},
    {RecordPasswordCheck, RulePayload, 0, false, &HeaderSettings::passwordCheckText, nullptr},
    {RecordFolderPathsMarker, RulePayload, 0, false, &HeaderSettings::folderPathsMarker, nullptr},
    {RecordExtensionLibrary, RulePayload, 0, true, &HeaderSettings::extensionLibrary, nullptr},
    {RecordLanguageFile, RulePayload, 0, false, &HeaderSettings::languageFile, nullptr},
    {RecordWelcomeText, RulePayload, 0, true, &HeaderSettings::welcomeText, nullptr},
    {RecordWelcomeMarker17, RuleWelcomeMarker, 0, false, nullptr, nullptr},
    {RecordShowCommand, RuleByte, 0, false, nullptr, &HeaderSettings::showCommand},
    {RecordOptionFlags, RuleByte, 0, false, nullptr, &HeaderSettings::optionFlags},
    {RecordExtensionEntries, RuleByte, RecordExtensionLibrary, true, nullptr, &HeaderSettings::extensionEntries},
    {RecordShowFolderPage, RuleByte, RecordTargetFolder, false, nullptr, &HeaderSettings::showFolderPage},
    {RecordExtractToTemp, RuleByte, RecordTargetFolder, false, nullptr, &HeaderSettings::extractToTemp},
};

// A linear search of the table; nullptr makes the caller skip the record.
const HeaderRecordRule* RuleFor(uint8_t type) {
    for (const HeaderRecordRule& rule : rules)
        if (rule.type == type) return &rule;
    return nullptr;   // 19, 150, 151 and unknown types
}

}  // namespace

void ReadHeaderSettings(const uint8_t* header, uint32_t length, const HeaderLayout& layout,
                        HeaderSettings* settings) {
    // Everything is zeroed first, so absent records leave present false, lastLoadRecord 0 and
    // passwordCheckValue 0.
    std::memset(settings, 0, sizeof *settings);
    bool seen[256] = {};
    uint32_t offset = layout.recordsOffset;
    HeaderRecord record;
    while (NextHeaderRecord(header, length, &offset, &record)) {
        const HeaderRecordRule* rule = RuleFor(record.type);
        // Marked before the rule lookup, so even skipped types count as seen.
        seen[record.type] = true;
        if (!rule) continue;
        if (rule->kind == RuleWelcomeMarker) {
            settings->welcomeMarker = true;
            continue;
        }
        // Set before the order check below, so a 152 that comes before any 14 still becomes
        // lastLoadRecord.
        if (rule->loadsSomething) settings->lastLoadRecord = record.type;
        if (rule->kind == RulePayload) {
            settings->*rule->payload = HeaderPayload{record.payload, record.payloadLength, true};
            continue;
        }
        HeaderByte& field = settings->*rule->byte;
        // Without its needed type earlier, only beforeItsRecord is set, and value and present keep
        // what they held. Example: in 152, 14, 152 the first 152 is marked, and the second stores
        // its value with beforeItsRecord false.
        if (rule->needs && !seen[rule->needs]) {
            field.beforeItsRecord = true;
            continue;
        }
        field = HeaderByte{record.value, true, false};
    }
    const HeaderPayload& check = settings->passwordCheckText;
    // Runs only when record 12 is present; otherwise the value stays 0.
    if (check.present)
        settings->passwordCheckValue = ReadCheckValue(reinterpret_cast<const char*>(check.bytes), check.length);
}

bool KeepsFolderPathsOf(const HeaderSettings& settings) {
    return settings.folderPathsMarker.present && settings.optionFlags.present &&
           (settings.optionFlags.value & OptionFolderPaths) != 0;
}
