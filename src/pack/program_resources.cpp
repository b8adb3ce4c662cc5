// The manifest, and putting icon, version information and manifest into the
// stub's resources (and finding them again).
#include "pack/program_resources.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace pack {
namespace {

// The manifest's own resource number for a program (not a library).
constexpr uint16_t programManifest = 1;
// The name number the version resource is written under.
constexpr uint16_t versionName = 1;

// Listed in the order of ExecutionLevel's enumerators, so an enumerator's value indexes this array
// and an index converts back.
constexpr const char* levelNames[] = {"asInvoker", "highestAvailable", "requireAdministrator"};

// Goes through uint8_t so that bytes above 127 never reach tolower as negative values.
std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower(uint8_t(c)));
    return text;
}

// Builds an icon group: a 6-byte header (0, type 1, image count), then one 14-byte entry per
// image, with image i named firstId + i to match the numbers WithProgramResources gives the image
// resources. A width or height of 256 is stored as 0 because the field is one byte.
Bytes GroupIcon(const std::vector<IconImage>& images, uint16_t firstId) {
    Bytes out;
    auto put16 = [&](uint16_t v) { out.push_back(uint8_t(v)), out.push_back(uint8_t(v >> 8)); };
    put16(0), put16(1), put16(uint16_t(images.size()));
    for (size_t i = 0; i < images.size(); ++i) {
        const IconImage& m = images[i];
        out.push_back(uint8_t(m.width == 256 ? 0 : m.width));
        out.push_back(uint8_t(m.height == 256 ? 0 : m.height));
        out.push_back(m.colorCount);
        out.push_back(0);
        put16(m.planes), put16(m.bitCount);
        // The image's byte size as 32 bits, little-endian, low half first.
        put16(uint16_t(m.data.size())), put16(uint16_t(m.data.size() >> 16));
        put16(uint16_t(firstId + i));
    }
    return out;
}

// The 14-byte entries of an icon group.
std::vector<const uint8_t*> GroupEntries(std::span<const uint8_t> group) {
    if (group.size() < 6) throw std::runtime_error("an icon group is cut short");
    const uint16_t count = uint16_t(group[4] | group[5] << 8);
    // The count comes from bytes 4 and 5; 14ull keeps the product from overflowing. For example,
    // count 3 needs 6 + 42 = 48 bytes.
    if (group.size() < 6 + 14ull * count) throw std::runtime_error("an icon group is cut short");
    std::vector<const uint8_t*> entries;
    // The pointers point into `group`'s bytes and are valid only as long as those bytes are.
    for (uint16_t i = 0; i < count; ++i) entries.push_back(group.data() + 6 + 14 * i);
    return entries;
}

// The images a group names, each with its size and depth (the data is left
// out: only the summary needs them).
std::vector<IconImage> GroupImages(std::span<const uint8_t> group) {
    std::vector<IconImage> images;
    for (const uint8_t* e : GroupEntries(group)) {
        IconImage m;
        // Reads 0 as 256, the reverse of GroupIcon.
        m.width = e[0] ? e[0] : 256;
        m.height = e[1] ? e[1] : 256;
        m.colorCount = e[2];
        m.planes = uint16_t(e[4] | e[5] << 8);
        m.bitCount = uint16_t(e[6] | e[7] << 8);
        images.push_back(m);
    }
    return images;
}

}  // namespace

std::optional<ExecutionLevel> ExecutionLevelNamed(const std::string& name) {
    // Exact, case-sensitive match; the index found is the enumerator's value.
    for (int i = 0; i < 3; ++i)
        if (name == levelNames[i]) return ExecutionLevel(i);
    return std::nullopt;
}

const char* ExecutionLevelName(ExecutionLevel level) { return levelNames[int(level)]; }

ExecutionLevel DefaultExecutionLevel(const std::optional<std::string>& targetFolder, bool extractToTemp) {
    // With no target folder, or with extraction to the temporary folder, no elevation is asked
    // for.
    if (!targetFolder || extractToTemp) return ExecutionLevel::asInvoker;
    const std::string t = Lower(*targetFolder);
    // %1% Program Files, %2% Common Files (below it), %3% Windows, %4% and
    // %5% the system folders; %6% is the temporary folder.
    if (t.size() >= 3 && t[0] == '%' && t[1] >= '1' && t[1] <= '5' && t[2] == '%') return ExecutionLevel::requireAdministrator;
    // A literal path: its first folder below a drive's root.
    if (t.size() >= 3 && std::isalpha(uint8_t(t[0])) && t[1] == ':' && (t[2] == '\\' || t[2] == '/')) {
        // Takes the text between the root separator and the next separator; when there is none,
        // find gives npos and the count wraps, so substr takes the rest. For example, "c:\program
        // files\app" gives "program files", and "c:\windows" gives "windows".
        const std::string first = t.substr(3, t.find_first_of("\\/", 3) - 3);
        // `t` is already lower case, so "C:\Program Files" matches, whatever the drive letter.
        if (first == "program files" || first == "program files (x86)" || first == "windows")
            return ExecutionLevel::requireAdministrator;
    }
    return ExecutionLevel::asInvoker;
}

// Every line ends in CRLF; the common-controls dependency is inserted only with `visualStyles`,
// just before the closing tag.
std::string ManifestText(ExecutionLevel level, bool visualStyles) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
        "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\r\n"
        "    <security>\r\n"
        "      <requestedPrivileges>\r\n"
        "        <requestedExecutionLevel level=\"" +
        std::string(ExecutionLevelName(level)) +
        "\" uiAccess=\"false\"/>\r\n"
        "      </requestedPrivileges>\r\n"
        "    </security>\r\n"
        "  </trustInfo>\r\n"
        "  <compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\">\r\n"
        "    <application>\r\n"
        "      <!-- Windows Vista, 7, 8, 8.1, 10 and 11 -->\r\n"
        "      <supportedOS Id=\"{e2011457-1546-43c5-a5fe-008deee3d3f0}\"/>\r\n"
        "      <supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>\r\n"
        "      <supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>\r\n"
        "      <supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>\r\n"
        "      <supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>\r\n"
        "    </application>\r\n"
        "  </compatibility>\r\n"
        "  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">\r\n"
        "    <windowsSettings>\r\n"
        "      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>\r\n"
        "    </windowsSettings>\r\n"
        "  </application>\r\n";
    if (visualStyles)
        text +=
            "  <dependency>\r\n"
            "    <dependentAssembly>\r\n"
            "      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"\r\n"
            "                        processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>\r\n"
            "    </dependentAssembly>\r\n"
            "  </dependency>\r\n";
    return text + "</assembly>\r\n";
}

// A text search, not an XML parse: it finds the element, keeps its attributes up to the next '>'
// (or the end), then tries double and then single quotes. "level=" plus the quote is 7 characters,
// so `level="highestAvailable"` yields highestAvailable. An unknown name, or spaces around '=',
// give nullopt.
std::optional<ExecutionLevel> ManifestExecutionLevel(std::span<const uint8_t> manifest) {
    const std::string text(manifest.begin(), manifest.end());
    const size_t element = text.find("requestedExecutionLevel");
    if (element == std::string::npos) return std::nullopt;
    const size_t close = text.find('>', element);
    const std::string attributes = text.substr(element, close == std::string::npos ? std::string::npos : close - element);
    for (const char quote : {'"', '\''}) {
        const size_t at = attributes.find(std::string("level=") + quote);
        if (at == std::string::npos) continue;
        const size_t end = attributes.find(quote, at + 7);
        if (end != std::string::npos) return ExecutionLevelNamed(attributes.substr(at + 7, end - at - 7));
    }
    return std::nullopt;
}

Bytes WithProgramResources(std::span<const uint8_t> stub, const ProgramResources& wanted) {
    std::vector<Resource> resources = ReadResources(stub);
    // The stub's icon images go with its group when the group is replaced;
    // its version information and manifest (if any) always give way.
    std::vector<uint16_t> oldImages;
    // Only when a new icon replaces the old one: collects the image numbers, from bytes 12 and 13
    // of each entry, that the stub's own group names, so those images go with the group.
    if (!wanted.icon.empty())
        for (const Resource& r : resources)
            if (r.type == ResourceKey{resourceGroupIcon, {}} && r.name == ResourceKey{stubIconGroup, {}})
                for (const uint8_t* e : GroupEntries(r.data)) oldImages.push_back(uint16_t(e[12] | e[13] << 8));
    // Removes every version and manifest resource of a numbered type; resource types named by text
    // stay. With a new icon, it also removes the stub's group and the images that group named;
    // other groups and images stay.
    std::erase_if(resources, [&](const Resource& r) {
        if (!r.type.text.empty()) return false;
        if (r.type.id == resourceVersion || r.type.id == resourceManifest) return true;
        if (wanted.icon.empty()) return false;
        if (r.type.id == resourceGroupIcon) return r.name == ResourceKey{stubIconGroup, {}};
        return r.type.id == resourceIcon && r.name.text.empty() &&
               std::find(oldImages.begin(), oldImages.end(), r.name.id) != oldImages.end();
    });
    if (!wanted.icon.empty()) {
        // The new images take numbers after every icon image left.
        uint16_t first = 1;
        // `first` ends one past the highest numbered icon image left. For example, with images 1,
        // 2 and 7 left, three new images get 8, 9 and 10.
        for (const Resource& r : resources)
            if (r.type == ResourceKey{resourceIcon, {}} && r.name.text.empty()) first = std::max<uint16_t>(first, r.name.id + 1);
        // Keeps every new number, first + i, within 16 bits.
        if (first + wanted.icon.size() > 0xFFFF) throw std::runtime_error("no numbers left for the icon's images");
        for (size_t i = 0; i < wanted.icon.size(); ++i)
            resources.push_back({{resourceIcon, {}}, {uint16_t(first + i), {}}, resourceLanguage, 0, wanted.icon[i].data});
        resources.push_back({{resourceGroupIcon, {}}, {stubIconGroup, {}}, resourceLanguage, 0, GroupIcon(wanted.icon, first)});
    }
    // Version information and manifest are always added, so a stub that had none gains them.
    resources.push_back({{resourceVersion, {}}, {versionName, {}}, resourceLanguage, 0, VersionResource(wanted.version)});
    const std::string manifest = ManifestText(wanted.executionLevel, wanted.visualStyles);
    resources.push_back({{resourceManifest, {}}, {programManifest, {}}, resourceLanguage, 0, Bytes(manifest.begin(), manifest.end())});
    // The removal above keeps the added version, manifest and icon group from clashing with the
    // stub's own, which WithResources would reject as duplicates.
    return WithResources(stub, std::move(resources));
}

// The first resource of each kind, in tree order, wins; types named by text are skipped. A
// manifest that names no level sets hasManifest and leaves executionLevel empty.
ProgramResourceSummary SummariseProgramResources(std::span<const uint8_t> image) {
    ProgramResourceSummary s;
    bool haveGroup = false;
    for (const Resource& r : ReadResources(image)) {
        if (!r.type.text.empty()) continue;
        if (r.type.id == resourceGroupIcon && !haveGroup) {
            s.icon = GroupImages(r.data);
            haveGroup = true;
        } else if (r.type.id == resourceVersion && !s.version) {
            s.version = ReadVersionResource(r.data);
        } else if (r.type.id == resourceManifest && !s.hasManifest) {
            s.hasManifest = true;
            s.executionLevel = ManifestExecutionLevel(r.data);
        }
    }
    return s;
}

}  // namespace pack
