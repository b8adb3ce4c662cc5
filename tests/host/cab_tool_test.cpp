// Cabinets from the outside world through the reader and the host client:
// the shared test cabinets against their expected contents, cabinets made by
// gcab from generated data through `karvello extract` and `karvello list`
// against cabextract, and names that try to leave the destination folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "unpack/cab_client.h"
#include "hostile_names.h"
#include "host/cabinet_test_support.h"

namespace fs = std::filesystem;
using namespace cabtest;

namespace {

const std::string Cabs = KV_TESTDATA_DIR "/cabs";
const std::string Karvello = KV_BINARY_DIR "/bin/karvello";

struct RunResult {
    int status;
    std::string out, err;
};

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Runs a shell command with its output in files; arguments are quoted by the
// caller (the paths here are our own temporary ones).
RunResult RunCommand(const std::string& command) {
    static int counter = 0;
    fs::path base = fs::temp_directory_path() / ("kv_cabtool_" + std::to_string(getpid()) + "_" +
                                                 std::to_string(counter++));
    int raw = std::system((command + " >" + base.string() + ".out 2>" + base.string() + ".err")
                              .c_str());
    RunResult r{WIFEXITED(raw) ? WEXITSTATUS(raw) : 128, ReadFile(base.string() + ".out"),
                ReadFile(base.string() + ".err")};
    fs::remove(base.string() + ".out");
    fs::remove(base.string() + ".err");
    return r;
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/kv_cabtool_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

// Keeps every file in memory.
class MemorySink : public CabinetSink {
public:
    std::vector<std::pair<std::string, std::string>> files;
    bool BeginFile(const CabinetFileEntry& file, std::string&) override {
        files.push_back({file.name, {}});
        return true;
    }
    bool Write(const uint8_t* data, size_t size) override {
        files.back().second.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
    bool EndFile(const CabinetFileEntry&, std::string&) override { return true; }
};

std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct ExpectedFile {
    std::string name;
    uint32_t size;
    std::string md5;
};

// cabinet -> its rows, in file-table order; an empty list for "!invalid".
std::map<std::string, std::vector<ExpectedFile>> ReadExpected() {
    std::map<std::string, std::vector<ExpectedFile>> table;
    std::ifstream in(Cabs + "/EXPECTED.tsv");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t')) fields.push_back(field);
        auto& rows = table[fields.at(0)];
        if (fields.at(1) != "!invalid")
            rows.push_back({Unescape(fields.at(1)), static_cast<uint32_t>(std::stoul(fields.at(2))),
                            fields.at(3)});
    }
    return table;
}

// Compression types used by each shared cabinet, beyond stored.
std::set<int> TypesOf(const std::string& cabinet) {
    if (cabinet == "mszip_lzx_qtm.cab") return {1, 2, 3};
    if (cabinet == "normal_2files_2folders.cab") return {1, 3};
    if (cabinet.rfind("cabd_multi_basic", 0) == 0) return {0};
    return {1};
}

// The raw file-table entries of one cabinet, without following the set.
std::vector<std::pair<std::string, uint32_t>> TableOf(const std::string& path) {
    MemoryClient client;
    client.files["cab"] = Bytes();
    std::string bytes = ReadFile(path);
    client.files["cab"].assign(bytes.begin(), bytes.end());
    client.copy = [](const CabinetNotification&) { return false; };
    EXPECT_TRUE(client.Copy("cab"));
    std::vector<std::pair<std::string, uint32_t>> entries;
    for (const Notice& n : client.notices)
        if (n.kind == NotifyCopyFile || n.kind == NotifyPartialFile)
            entries.push_back({n.text1, static_cast<uint32_t>(n.size)});
    return entries;
}

}  // namespace

// Every shared cabinet: the files of its set, extracted from the set's first
// cabinet, carry the expected names, sizes and contents; every damaged one is
// refused with a reader error. Every codec is required.
//
// The rows of the later parts of the two sets list each part's own entries
// with sizes, but their MD5 column repeats the sums of the set's first files
// in order; those parts are checked by name and size against the whole set.
TEST(CabToolTestdata, EveryCabinetExtractsAsExpected) {
    auto expected = ReadExpected();
    ASSERT_GT(expected.size(), 40u);
    for (const auto& [cabinet, rows] : expected) {
        SCOPED_TRACE(cabinet);
        std::string path = Cabs + "/" + cabinet;
        MemorySink sink;
        CabinetSetResult result = ExtractCabinetSet(path, sink);
        if (rows.empty()) {
            EXPECT_FALSE(result.ok);
            EXPECT_GE(result.readerError, CabMissingFile);
            EXPECT_LE(result.readerError, CabAborted);
            continue;
        }
        for (int type : TypesOf(cabinet)) ASSERT_TRUE(CodecAvailable(type)) << "codec " << type;
        EXPECT_TRUE(result.ok) << (result.errors.empty() ? "" : result.errors[0]);
        bool laterPart = cabinet.find("_pt1") == std::string::npos &&
                         cabinet.find("split-1") == std::string::npos &&
                         (cabinet.find("_pt") != std::string::npos ||
                          cabinet.find("split-") != std::string::npos);
        if (laterPart) {
            std::vector<std::pair<std::string, uint32_t>> table = TableOf(path);
            ASSERT_EQ(table.size(), rows.size());
            for (size_t i = 0; i < rows.size(); ++i) {
                EXPECT_EQ(table[i].first, rows[i].name);
                EXPECT_EQ(table[i].second, rows[i].size);
            }
            continue;
        }
        // Files come out in table order; a set adds the files that start in
        // its later cabinets.
        size_t checked = std::min(rows.size(), sink.files.size());
        ASSERT_GE(sink.files.size(), rows.size());
        for (size_t i = 0; i < checked; ++i) {
            EXPECT_EQ(sink.files[i].first, rows[i].name);
            EXPECT_EQ(sink.files[i].second.size(), rows[i].size);
            EXPECT_EQ(Md5Hex(reinterpret_cast<const uint8_t*>(sink.files[i].second.data()),
                             sink.files[i].second.size()),
                      rows[i].md5);
        }
    }
}

// The two sets, followed from their first part, against cabextract given the
// same first part. The spanning set names its neighbours in another case
// than their file names.
TEST(CabToolTestdata, ChainedSetsMatchCabextract) {
    for (const char* first : {"cabd_multi_basic_pt1.cab", "split-1.cab"}) {
        SCOPED_TRACE(first);
        TempDir ours, theirs;
        RunResult r = RunCommand(Quote(Karvello) + " extract -C " + Quote(ours.path) + " " +
                          Quote(Cabs + "/" + first));
        EXPECT_EQ(r.status, 0) << r.err;
        RunResult c = RunCommand("cabextract -q -d " + Quote(theirs.path) + " " + Quote(Cabs + "/" + first));
        ASSERT_EQ(c.status, 0) << "cabextract is required: " << c.err;
        size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(theirs.path)) {
            if (!entry.is_regular_file()) continue;
            ++count;
            fs::path mine = ours.path / fs::relative(entry.path(), theirs.path);
            EXPECT_EQ(ReadFile(mine), ReadFile(entry.path())) << mine;
        }
        EXPECT_GE(count, 3u);
        EXPECT_EQ(ListCabinetSet(Cabs + "/" + first).files.size(), count);
    }
}

// Names are bytes in no known code page: `extract` writes the Latin-1,
// KOI8-R and Shift-JIS names to disk byte for byte. A backslash is the
// cabinet's folder separator even as the second byte of a Shift-JIS
// character, so such a name lands in a folder.
TEST(CabToolTestdata, ExtractWritesNonUtf8NamesAsTheirBytes) {
    auto expected = ReadExpected();
    for (const char* cabinet : {"encoding-latin1.cab", "encoding-koi8.cab", "encoding-sjis.cab"}) {
        SCOPED_TRACE(cabinet);
        const std::vector<ExpectedFile>& rows = expected[cabinet];
        ASSERT_FALSE(rows.empty());
        TempDir dir;
        RunResult r = RunCommand(Quote(Karvello) + " extract -C " + Quote(dir.path) + " " +
                                 Quote(Cabs + "/" + cabinet));
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> onDisk;  // relative path -> contents
        for (const auto& entry : fs::recursive_directory_iterator(dir.path))
            if (entry.is_regular_file())
                onDisk[fs::relative(entry.path(), dir.path).string()] = ReadFile(entry.path());
        std::map<std::string, std::string> wanted;  // relative path -> "size md5"
        for (const ExpectedFile& row : rows) {
            std::string path = row.name;
            std::replace(path.begin(), path.end(), '\\', '/');
            wanted[path] = std::to_string(row.size) + " " + row.md5;
        }
        std::map<std::string, std::string> seen;
        for (const auto& [path, data] : onDisk)
            seen[path] = std::to_string(data.size()) + " " +
                         Md5Hex(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        EXPECT_EQ(seen, wanted);
    }
}

namespace {

struct GeneratedTree {
    TempDir dir;
    std::vector<std::string> names;  // relative, with '/'
    GeneratedTree() {
        auto add = [this](const std::string& name, const Bytes& data) {
            WriteFile(dir.path / "in" / name, std::string(data.begin(), data.end()));
            names.push_back(name);
        };
        add("empty", {});
        add("one", {'1'});
        add("b32767", Pattern(32767, 7));
        add("b32768", Pattern(32768, 8));
        add("b32769", Pattern(32769, 9));
        for (int i = 0; i < 150; ++i) add("many/small" + std::to_string(i), Pattern(i * 7 % 90, i));
        add("random.bin", Pattern(3 * 1024 * 1024 + 123, 42));
        std::string repetitive;
        while (repetitive.size() < 2 * 1024 * 1024) repetitive += "repetition is the point. ";
        add("repetitive.txt", Bytes(repetitive.begin(), repetitive.end()));
        add(std::string(255, 'L'), {'l', 'o', 'n', 'g'});
        add("nest/ed/folders/deep/file.txt", {'d', 'e', 'e', 'p'});
    }
};

struct ListedFile {
    uint32_t size;
    int year, month, day, hour, minute, second;
    bool operator==(const ListedFile&) const = default;
};

// Parses the lines of a listing that `parse` understands into name -> file.
std::map<std::string, ListedFile> ParseListing(
    const std::string& text, const std::function<bool(const std::string&, ListedFile&, int&)>& parse) {
    std::map<std::string, ListedFile> files;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        ListedFile f{};
        int used = 0;
        if (parse(line, f, used) && used > 0) {
            std::string name = line.substr(used);
            std::replace(name.begin(), name.end(), '\\', '/');
            files[name] = f;
        }
    }
    return files;
}

// cabextract -l: " size | DD.MM.YYYY HH:MM:SS | name".
std::map<std::string, ListedFile> ParseCabextractList(const std::string& text) {
    return ParseListing(text, [](const std::string& line, ListedFile& f, int& used) {
        return std::sscanf(line.c_str(), " %u | %d.%d.%d %d:%d:%d | %n", &f.size, &f.day, &f.month,
                           &f.year, &f.hour, &f.minute, &f.second, &used) == 7;
    });
}

// karvello list: "size  YYYY-MM-DD HH:MM:SS  attributes  name".
std::map<std::string, ListedFile> ParseKarvelloList(const std::string& text) {
    return ParseListing(text, [](const std::string& line, ListedFile& f, int& used) {
        char attributes[8];
        return std::sscanf(line.c_str(), " %u %d-%d-%d %d:%d:%d %7s %n", &f.size, &f.year,
                           &f.month, &f.day, &f.hour, &f.minute, &f.second, attributes, &used) == 8;
    });
}

}  // namespace

// gcab makes stored and MSZIP cabinets of awkward sizes and names; each
// extracts byte for byte with its date, and the listing agrees with
// cabextract's.
TEST(CabToolGcab, ExtractAndListAgreeWithTheSource) {
    GeneratedTree tree;
    for (const char* mode : {"-c", "-cz"}) {
        SCOPED_TRACE(mode);
        fs::path cab = tree.dir.path / (std::string(mode) + ".cab");
        std::string inputs;
        for (const std::string& name : tree.names) inputs += " " + Quote(name);
        RunResult made = RunCommand("cd " + Quote((tree.dir.path / "in").string()) + " && gcab " + mode +
                             " " + Quote(cab) + inputs);
        ASSERT_EQ(made.status, 0) << "gcab is required: " << made.err;

        fs::path out = tree.dir.path / (std::string("out") + mode);
        RunResult extracted = RunCommand(Quote(Karvello) + " extract -C " + Quote(out) + " " + Quote(cab));
        ASSERT_EQ(extracted.status, 0) << extracted.err;
        for (const std::string& name : tree.names) {
            SCOPED_TRACE(name.substr(0, 40));
            ASSERT_TRUE(fs::is_regular_file(out / name));
            EXPECT_EQ(ReadFile(out / name), ReadFile(tree.dir.path / "in" / name));
        }

        RunResult ours = RunCommand(Quote(Karvello) + " list " + Quote(cab));
        RunResult theirs = RunCommand("cabextract -l " + Quote(cab));
        ASSERT_EQ(ours.status, 0) << ours.err;
        ASSERT_EQ(theirs.status, 0) << "cabextract is required: " << theirs.err;
        auto listed = ParseKarvelloList(ours.out);
        EXPECT_EQ(listed.size(), tree.names.size());
        EXPECT_EQ(listed, ParseCabextractList(theirs.out));

        // The restored modification time is the listed local date and time.
        const ListedFile& f = listed.at("nest/ed/folders/deep/file.txt");
        struct stat st;
        ASSERT_EQ(stat((out / "nest/ed/folders/deep/file.txt").c_str(), &st), 0);
        struct tm local;
        localtime_r(&st.st_mtime, &local);
        EXPECT_EQ(ListedFile({f.size, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                              local.tm_hour, local.tm_min, local.tm_sec}),
                  f);

        RunResult piped = RunCommand(Quote(Karvello) + " extract --stdout " + Quote(cab));
        ASSERT_EQ(piped.status, 0) << piped.err;
        std::string all;
        for (const std::string& name : tree.names) all += ReadFile(tree.dir.path / "in" / name);
        EXPECT_TRUE(piped.out == all);
    }
}

// Names that would land outside the destination are refused one by one,
// named in the message; the other files still come out, nothing is written
// outside, and the run fails.
TEST(CabToolSafety, NamesLeavingTheDestinationAreRefused) {
    const char* hostile[] = {"..\\x", "\\abs", "C:x", "a/../../x", "a\\..\\..\\x", "/etc/abs"};
    for (const char* name : hostile) {
        SCOPED_TRACE(name);
        TempDir dir;
        TestCabinet cab;
        Bytes data = {'e', 'v', 'i', 'l', 'o', 'k'};
        cab.folders.push_back(StoredFolder(data));
        cab.files.push_back({name, 4, 0, 0});
        cab.files.push_back({"fine.txt", 2, 4, 0});
        Bytes bytes = BuildCabinet(cab);
        WriteFile(dir.path / "x.cab", std::string(bytes.begin(), bytes.end()));
        fs::path out = dir.path / "deep" / "out";
        RunResult r = RunCommand(Quote(Karvello) + " extract -C " + Quote(out) + " " +
                          Quote(dir.path / "x.cab"));
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(std::string("\"") + name + "\""), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(out / "fine.txt"), "ok");
        size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path)) {
            (void)entry;
            ++count;
        }
        EXPECT_EQ(count, 4u);  // x.cab, deep, deep/out, deep/out/fine.txt
        EXPECT_FALSE(fs::exists("/abs") || fs::exists("/x") || fs::exists("/etc/abs"));
    }
}

TEST(CabToolSafety, SafeRelativePath) {
    std::string why;
    EXPECT_EQ(SafeRelativePath("a\\b\\c.txt", why), "a/b/c.txt");
    EXPECT_EQ(SafeRelativePath("a\\.\\b//c", why), "a/b/c");
    EXPECT_EQ(SafeRelativePath("dots..name", why), "dots..name");
    for (const char* bad : {"", "\\.\\", "."}) {
        EXPECT_EQ(SafeRelativePath(bad, why), "") << bad;
        EXPECT_FALSE(why.empty());
    }
    // The stub's rule: the same names are refused on every system.
    for (const HostileName& h : hostileNames) {
        why.clear();
        EXPECT_EQ(SafeRelativePath(h.name, why), "") << h.name;
        EXPECT_FALSE(why.empty()) << h.name;
    }
}

// A cabinet that fails midway leaves no truncated file behind and says
// which cabinet failed and why.
TEST(CabToolSafety, FailureNamesTheCabinetAndKeepsNoPartialFile) {
    TempDir dir;
    TestCabinet cab;
    cab.folders.push_back(StoredFolder(Pattern(40000), 20000));
    cab.files.push_back({"whole", 40000, 0, 0});
    Bytes bytes = BuildCabinet(cab);
    bytes[bytes.size() - 10] ^= 0xFF;  // the second block's checksum fails
    WriteFile(dir.path / "bad.cab", std::string(bytes.begin(), bytes.end()));
    RunResult r = RunCommand(Quote(Karvello) + " extract -C " + Quote(dir.path / "out") + " " +
                      Quote(dir.path / "bad.cab"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("bad.cab: Corrupt cabinet file!"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path / "out" / "whole"));
    RunResult missing = RunCommand(Quote(Karvello) + " list " + Quote(dir.path / "none.cab"));
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find("karvello list: " + (dir.path / "none.cab").string() + ": No such file or directory"),
              std::string::npos)
        << missing.err;
}
