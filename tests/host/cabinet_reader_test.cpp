// The cabinet reader over small hand-made cabinets held in memory: header
// checks, names, reserves, checksums, the file walk, folders, cut blocks and
// chained cabinets, allocation failures.
#include <gtest/gtest.h>

#include "host/cabinet_test_support.h"

using namespace cabtest;

namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One stored folder with the given files laid end to end.
TestCabinet StoredCabinet(const std::vector<std::pair<std::string, Bytes>>& files,
                          size_t blockSize = 32768) {
    TestCabinet c;
    Bytes all;
    for (const auto& [name, data] : files) {
        TestFile f;
        f.name = name;
        f.size = static_cast<uint32_t>(data.size());
        f.offset = static_cast<uint32_t>(all.size());
        c.files.push_back(f);
        all.insert(all.end(), data.begin(), data.end());
    }
    c.folders.push_back(StoredFolder(all, blockSize));
    return c;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(CabinetReader, ExtractsStoredFilesAcrossBlocks) {
    MemoryClient client;
    Bytes big = Pattern(70000);
    client.files["a.cab"] = BuildCabinet(StoredCabinet({{"one", Str("hello")}, {"big", big}, {"empty", {}}}));
    ASSERT_TRUE(client.Copy("a.cab")) << client.errors.code;
    ASSERT_EQ(client.outputs.size(), 3u);
    EXPECT_EQ(client.Contents("one"), "hello");
    EXPECT_EQ(client.Contents("big"), Text(big));
    EXPECT_EQ(client.Contents("empty"), "");
    for (const Output& o : client.outputs) EXPECT_TRUE(o.closed);
    EXPECT_EQ(client.errors.occurred, 0);
    EXPECT_EQ(client.live, 0);
}

TEST(CabinetReader, IsCabinetReadsTheHeaderOnly) {
    MemoryClient client;
    TestCabinet c = StoredCabinet({{"x", Str("x")}});
    c.setId = 0x1234;
    c.index = 3;
    c.hasNext = true;
    c.nextCabinet = "b.cab";
    c.reserve = true;
    client.files["a.cab"] = BuildCabinet(c);
    Bytes shortFile(20, 'M');
    client.files["short"] = shortFile;
    Bytes badVersion = client.files["a.cab"];
    badVersion[24] = 2;  // 1.2
    client.files["v"] = badVersion;

    CabinetIoCallbacks io = client.Callbacks();
    CabinetReader* reader = CabinetReaderCreate(&io, 1, &client.errors);
    ASSERT_NE(reader, nullptr);
    CabinetInfo info{};
    CabinetHandle h = io.open("a.cab", 0x8000, 0x180);
    ASSERT_TRUE(CabinetReaderIsCabinet(reader, h, &info));
    EXPECT_EQ(io.seek(h, 0, 1), 36);  // no seek back
    EXPECT_EQ(info.cabinetSize, static_cast<int32_t>(client.files["a.cab"].size()));
    EXPECT_EQ(info.folderCount, 1);
    EXPECT_EQ(info.fileCount, 1);
    EXPECT_EQ(info.setId, 0x1234);
    EXPECT_EQ(info.cabinetIndex, 3);
    EXPECT_EQ(info.hasReserve, 1);
    EXPECT_EQ(info.hasPrevious, 0);
    EXPECT_NE(info.hasNext, 0);
    io.close(h);

    h = io.open("short", 0x8000, 0x180);
    EXPECT_FALSE(CabinetReaderIsCabinet(reader, h, &info));
    EXPECT_EQ(client.errors.occurred, 0);  // not a cabinet at all: nothing recorded
    io.close(h);

    h = io.open("v", 0x8000, 0x180);
    EXPECT_FALSE(CabinetReaderIsCabinet(reader, h, &info));
    EXPECT_EQ(client.errors.code, CabBadVersion);
    EXPECT_EQ(client.errors.detail, 258);
    io.close(h);
    CabinetReaderDestroy(reader);
}

// Damaged headers, names and tables: each refused with its own code.
TEST(CabinetReader, RefusesBrokenCabinets) {
    Bytes good = BuildCabinet(StoredCabinet({{"file", Str("data")}}));
    auto mutate = [&](std::function<void(Bytes&)> f) {
        Bytes b = good;
        f(b);
        return b;
    };
    TestCabinet nameless = StoredCabinet({{"file", Str("data")}});
    nameless.hasNext = true;
    nameless.nextCabinet = std::string(255, 'n');
    nameless.nextDisk = "disk";
    Bytes longNext = BuildCabinet(nameless);
    size_t nameAt = 36;
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t code;
        int32_t detail;
        int32_t fault = CabFaultNone;
        uint16_t block = 0;  // in folder 1
    } cases[] = {
        {"fewer than 36 bytes", Bytes(good.begin(), good.begin() + 35), CabNotCabinet, 0},
        {"other signature", mutate([](Bytes& b) { b[0] = 'X'; }), CabNotCabinet, 0},
        {"version 1.2", mutate([](Bytes& b) { b[24] = 2; }), CabBadVersion, 258},
        {"reserve flag without its sizes", mutate([](Bytes& b) { b[30] |= 4; b.erase(b.begin() + 38, b.end()); }),
         CabNotCabinet, 0},
        {"file table past the end", mutate([](Bytes& b) { Put32(b, 16, 100000); }), CabCorrupt, 0,
         CabFaultFileTable},
        {"file name without terminator before the end",
         mutate([](Bytes& b) { b.erase(b.end() - 12 - 3, b.end()); }), CabCorrupt, 0, CabFaultName},
        {"next cabinet name of 256 characters",
         [&] {
             Bytes b = longNext;
             b[nameAt + 255] = 'n';  // the terminator becomes the 256th character
             return b;
         }(),
         CabCorrupt, 0, CabFaultName},
        {"block checksum wrong", mutate([](Bytes& b) { b[b.size() - 1] ^= 1; }), CabCorrupt, 0,
         CabFaultBlockChecksum, 1},
        {"data block cut short", mutate([](Bytes& b) { b.pop_back(); }), CabCorrupt, 0, CabFaultBlockCut, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryClient client;
        client.files["a.cab"] = c.bytes;
        EXPECT_FALSE(client.Copy("a.cab"));
        EXPECT_EQ(client.errors.code, c.code);
        EXPECT_EQ(client.errors.detail, c.detail);
        EXPECT_EQ(client.errors.fault, c.fault);
        EXPECT_EQ(client.errors.block, c.block);
        EXPECT_EQ(client.errors.folder, c.block ? 1 : 0);
        EXPECT_EQ(client.errors.occurred, 1);
        EXPECT_EQ(client.live, 0);
    }
    MemoryClient missing;
    EXPECT_FALSE(missing.Copy("nowhere.cab"));
    EXPECT_EQ(missing.errors.code, CabMissingFile);
}

TEST(CabinetReader, NamesOf255CharactersAreTheLimit) {
    for (size_t length : {255u, 256u}) {
        SCOPED_TRACE(length);
        MemoryClient client;
        std::string name(length, 'a');
        client.files["a.cab"] = BuildCabinet(StoredCabinet({{name, Str("x")}}));
        bool ok = client.Copy("a.cab");
        if (length == 255) {
            ASSERT_TRUE(ok);
            EXPECT_EQ(client.Contents(name), "x");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(client.errors.code, CabCorrupt);
            EXPECT_EQ(client.Count(NotifyCopyFile), 0u);
        }
    }
}

// The checksum takes a 1 to 3 byte tail in the opposite order; a zero
// checksum is not checked at all.
TEST(CabinetReader, BlockChecksum) {
    struct Case {
        size_t length;
        decltype(TestBlock::checksum) kind;
        bool ok;
    } cases[] = {
        {7, TestBlock::Good, true},  {6, TestBlock::Good, true},  {5, TestBlock::Good, true},
        {8, TestBlock::Good, true},  {7, TestBlock::Zero, true},  {7, TestBlock::Wrong, false},
        {7, TestBlock::LittleEndianTail, false}, {6, TestBlock::LittleEndianTail, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, kind " << c.kind);
        Bytes data = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        data.resize(c.length);
        TestCabinet cab = StoredCabinet({{"f", data}});
        cab.folders[0].blocks[0].checksum = c.kind;
        MemoryClient client;
        client.files["a.cab"] = BuildCabinet(cab);
        EXPECT_EQ(client.Copy("a.cab"), c.ok);
        if (!c.ok) {
            EXPECT_EQ(client.errors.code, CabCorrupt);
        }
    }
}

// Reserve areas of every kind reach the decrypt callback; a reserve flag
// with a zero header reserve reads only the four size bytes.
TEST(CabinetReader, ReservesAndDecryptRequests) {
    struct Case {
        uint16_t header;
        uint8_t folder, data;
    } cases[] = {{0, 0, 0}, {6, 0, 0}, {0, 3, 0}, {0, 0, 2}, {5, 4, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.header << "/" << int(c.folder) << "/" << int(c.data));
        TestCabinet cab = StoredCabinet({{"f", Str("payload")}});
        cab.reserve = true;
        cab.headerReserve = c.header;
        cab.folderReserve = c.folder;
        cab.dataReserve = c.data;
        MemoryClient client;
        client.useDecrypt = true;
        client.files["a.cab"] = BuildCabinet(cab);
        ASSERT_TRUE(client.Copy("a.cab")) << client.errors.code;
        EXPECT_EQ(client.Contents("f"), "payload");
        ASSERT_EQ(client.decrypts.size(), 3u);
        const CabinetDecryptRequest& cabinet = client.decrypts[0];
        EXPECT_EQ(cabinet.kind, DecryptNewCabinet);
        EXPECT_EQ(cabinet.newCabinet.reserveSize, c.header);
        const CabinetDecryptRequest& folder = client.decrypts[1];
        EXPECT_EQ(folder.kind, DecryptNewFolder);
        EXPECT_EQ(folder.newFolder.reserveSize, c.folder);
        EXPECT_EQ(folder.newFolder.reserve == nullptr, c.folder == 0);
        const CabinetDecryptRequest& block = client.decrypts[2];
        EXPECT_EQ(block.kind, DecryptBlock);
        EXPECT_EQ(block.block.reserveSize, c.data);
        EXPECT_EQ(block.block.dataSize, 7);
        EXPECT_EQ(block.block.split, 0);
        EXPECT_EQ(client.decryptData.back(), Bytes(c.data, 0xD0));
        if (c.header) {
            EXPECT_EQ(client.decryptData.front()[0], 0xA0);
        }
    }
}

// Buffers sized for the first cabinet serve every later one: a different
// folder or data reserve is refused, a different header reserve is not.
TEST(CabinetReader, ReserveSizesMustStayTheSameForOneReader) {
    auto cabinet = [](uint16_t header, uint8_t data) {
        TestCabinet cab = StoredCabinet({{"f", Str("x")}});
        cab.reserve = true;
        cab.headerReserve = header;
        cab.dataReserve = data;
        return BuildCabinet(cab);
    };
    MemoryClient client;
    client.files["first.cab"] = cabinet(4, 2);
    client.files["header.cab"] = cabinet(9, 2);
    client.files["data.cab"] = cabinet(4, 3);
    CabinetIoCallbacks io = client.Callbacks();
    CabinetReader* reader = CabinetReaderCreate(&io, 1, &client.errors);
    EXPECT_TRUE(client.Copy("first.cab", reader));
    EXPECT_TRUE(client.Copy("header.cab", reader));
    EXPECT_FALSE(client.Copy("data.cab", reader));
    EXPECT_EQ(client.errors.code, CabReserveMismatch);
    EXPECT_TRUE(client.Copy("first.cab", reader));  // still usable
    CabinetReaderDestroy(reader);
    EXPECT_EQ(client.live, 0);
}

TEST(CabinetReader, RunAfterExtractBitIsReportedApart) {
    TestCabinet cab = StoredCabinet({{"setup.exe", Str("MZ")}, {"plain", Str("p")}});
    cab.files[0].attributes = 0x40 | 0x21;
    MemoryClient client;
    client.files["a.cab"] = BuildCabinet(cab);
    ASSERT_TRUE(client.Copy("a.cab"));
    EXPECT_EQ(client.outputs[0].attributes, 0x21);
    EXPECT_EQ(client.outputs[0].runFlag, 1);
    EXPECT_EQ(client.outputs[1].attributes, 0x20);
    EXPECT_EQ(client.outputs[1].runFlag, 0);
}

TEST(CabinetReader, CompressionTypesOutsideZeroToThreeAreRefused) {
    for (uint16_t type : {4, 9, 14, 15, 0x120F}) {
        SCOPED_TRACE(type);
        TestCabinet cab = StoredCabinet({{"f", Str("data")}, {"empty", {}}});
        cab.folders[0].type = type;
        cab.folders[0].blocks.clear();  // no block is ever read for it
        cab.files[1].offset = 0;
        MemoryClient client;
        client.files["a.cab"] = BuildCabinet(cab);
        EXPECT_FALSE(client.Copy("a.cab"));
        EXPECT_EQ(client.errors.code, CabBadCompressionType);
        EXPECT_TRUE(client.outputs.size() == 1 && !client.outputs[0].closed);
    }
    // A file of size 0 never selects its folder, whatever the folder is.
    TestCabinet cab = StoredCabinet({{"empty", {}}});
    cab.folders[0].type = 15;
    MemoryClient client;
    client.files["a.cab"] = BuildCabinet(cab);
    EXPECT_TRUE(client.Copy("a.cab"));
    EXPECT_EQ(client.Count(NotifyCloseFile), 1u);
}

TEST(CabinetReader, StoredBlockMustDecodeToItsDeclaredSize) {
    TestCabinet cab = StoredCabinet({{"f", Str("data")}});
    cab.folders[0].blocks[0].uncompressed = 5;
    MemoryClient client;
    client.files["a.cab"] = BuildCabinet(cab);
    EXPECT_FALSE(client.Copy("a.cab"));
    EXPECT_EQ(client.errors.code, CabDecodeFailed);
}

// The walk: entries that name no folder are passed over silently, the
// client's answers steer the walk.
TEST(CabinetReader, FileWalkFollowsTheClientsAnswers) {
    TestCabinet cab = StoredCabinet({{"a", Str("AAAA")}, {"b", Str("BB")}, {"c", Str("C")}});
    cab.files[1].folder = 1;        // from cFolders ...
    cab.files.push_back(cab.files[0]);
    cab.files.back().name = "d";
    cab.files.back().folder = 0xFFFB;  // ... to 0xFFFB: no notification
    {
        MemoryClient client;
        client.files["a.cab"] = BuildCabinet(cab);
        ASSERT_TRUE(client.Copy("a.cab"));
        EXPECT_EQ(client.Count(NotifyCopyFile), 2u);
        EXPECT_EQ(client.Contents("a"), "AAAA");
        EXPECT_EQ(client.Contents("c"), "C");
        EXPECT_EQ(client.Count(NotifyEnumerate), 2u);  // at the start and after the last entry
    }
    {
        MemoryClient client;  // skipping a file
        client.files["a.cab"] = BuildCabinet(cab);
        client.copy = [](const CabinetNotification& n) { return std::string(n.text1) != "a"; };
        ASSERT_TRUE(client.Copy("a.cab"));
        EXPECT_EQ(client.outputs.size(), 1u);
        EXPECT_EQ(client.Contents("c"), "C");
    }
    {
        MemoryClient client;  // NotifyCloseFile answered 0: fails after the whole file
        client.files["a.cab"] = BuildCabinet(cab);
        client.closeAnswer = 0;
        EXPECT_FALSE(client.Copy("a.cab"));
        EXPECT_EQ(client.errors.code, CabWriteFailed);
        EXPECT_EQ(client.Contents("a"), "AAAA");
    }
    {
        MemoryClient client;  // NotifyEnumerate answered with no entries left
        client.files["a.cab"] = BuildCabinet(cab);
        client.enumerate = [](CabinetNotification& n) { n.folderIndex = 0; };
        EXPECT_TRUE(client.Copy("a.cab"));
        EXPECT_TRUE(client.outputs.empty());
    }
}

// Files taken in folder order decode every block once; a file that starts
// before the current block makes the reader start the folder again.
TEST(CabinetReader, BlocksAreDecodedOnceInOrderAndAgainWhenGoingBack) {
    Bytes first = Pattern(100, 1), second = Pattern(100, 2);
    TestCabinet inOrder = StoredCabinet({{"1", first}, {"2", second}}, 50);
    TestCabinet backwards = inOrder;
    std::swap(backwards.files[0], backwards.files[1]);
    for (auto* cab : {&inOrder, &backwards}) {
        MemoryClient client;
        client.useDecrypt = true;
        client.files["a.cab"] = BuildCabinet(*cab);
        ASSERT_TRUE(client.Copy("a.cab"));
        EXPECT_EQ(client.Contents("1"), Text(first));
        EXPECT_EQ(client.Contents("2"), Text(second));
        EXPECT_EQ(client.blockReads, cab == &inOrder ? 4u : 6u);
    }
}

// Structures that point nowhere are refused without reading outside the
// folder table or the current block.
TEST(CabinetReader, InconsistentEntriesAreCorrupt) {
    struct Case {
        const char* what;
        std::function<void(TestCabinet&)> change;
    } cases[] = {
        {"folder index 0xFFFC with data", [](TestCabinet& c) { c.files[0].folder = 0xFFFC; }},
        {"continued to next without folders",
         [](TestCabinet& c) {
             c.files[0].folder = 0xFFFE;
             c.folders.clear();
         }},
        {"file larger than its folder's data", [](TestCabinet& c) { c.files[0].size = 100; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestCabinet cab = StoredCabinet({{"f", Str("data")}});
        c.change(cab);
        MemoryClient client;
        client.files["a.cab"] = BuildCabinet(cab);
        client.next = [](const CabinetNotification& n) {
            return std::string(n.error == CabOk ? "a.cab" : "");
        };
        EXPECT_FALSE(client.Copy("a.cab"));
        EXPECT_NE(client.errors.code, CabOk);
        EXPECT_EQ(client.live, 0);
    }
}

namespace {

// A set of three cabinets whose one stored block is cut across all three,
// with two files, both listed in every cabinet the block reaches.
// `laterType`: the compression type the later cabinets give the folder.
std::map<std::string, Bytes> ThreeCabinetSet(const Bytes& head, const Bytes& span, uint16_t laterType = 0) {
    Bytes all = head;
    all.insert(all.end(), span.begin(), span.end());
    size_t cut1 = head.size() + 3, cut2 = cut1 + 4;
    std::map<std::string, Bytes> set;
    const char* names[] = {"set1.cab", "set2.cab", "set3.cab"};
    for (int i = 0; i < 3; ++i) {
        TestCabinet c;
        c.setId = 77;
        c.index = static_cast<uint16_t>(i);
        c.hasPrevious = i > 0;
        c.hasNext = i < 2;
        if (i > 0) c.previousCabinet = names[i - 1], c.previousDisk = "disk";
        if (i < 2) c.nextCabinet = names[i + 1], c.nextDisk = "disk";
        size_t from = i == 0 ? 0 : i == 1 ? cut1 : cut2;
        size_t to = i == 0 ? cut1 : i == 1 ? cut2 : all.size();
        TestBlock part{Bytes(all.begin() + from, all.begin() + to)};
        part.uncompressed = i == 2 ? static_cast<int32_t>(all.size()) : 0;
        c.folders.push_back({static_cast<uint16_t>(i == 0 ? 0 : laterType), {part}});
        uint16_t folder = i == 0 ? 0xFFFE : i == 1 ? 0xFFFF : 0xFFFD;
        c.files.push_back({"head", static_cast<uint32_t>(head.size()), 0, folder});
        c.files.push_back({"span", static_cast<uint32_t>(span.size()),
                           static_cast<uint32_t>(head.size()), folder});
        set[names[i]] = BuildCabinet(c);
    }
    return set;
}

}  // namespace

TEST(CabinetReader, BlockCutAcrossSeveralCabinetsIsJoined) {
    Bytes head = Str("0123456789"), span = Str("abcdefghijklmnopqrstuvwxyz");
    MemoryClient client;
    client.files = ThreeCabinetSet(head, span);
    client.useDecrypt = true;
    client.next = [](const CabinetNotification& n) { return std::string(n.text1); };
    ASSERT_TRUE(client.Copy("set1.cab")) << client.errors.code;
    EXPECT_EQ(client.Contents("head"), Text(head));
    EXPECT_EQ(client.Contents("span"), Text(span));
    EXPECT_EQ(client.Count(NotifyNextCabinet), 2u);
    // The later parts of a cut block are announced as such.
    std::vector<CabinetDecryptRequest> blocks;
    for (const auto& d : client.decrypts)
        if (d.kind == DecryptBlock) blocks.push_back(d);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].block.split, 1);
    EXPECT_EQ(blocks[0].block.partialSize, 0);
    EXPECT_EQ(blocks[1].block.partialSize, 13);
    EXPECT_EQ(blocks[1].block.dataSize, 17);
    EXPECT_EQ(blocks[2].block.partialSize, 17);
    EXPECT_EQ(blocks[2].block.dataSize, 36);

    // A skipped file ahead of the one written is passed over in every
    // cabinet the block reaches; nothing is written twice.
    MemoryClient skipping;
    skipping.files = client.files;
    skipping.copy = [](const CabinetNotification& n) { return std::string(n.text1) != "head"; };
    skipping.next = client.next;
    ASSERT_TRUE(skipping.Copy("set1.cab")) << skipping.errors.code;
    ASSERT_EQ(skipping.outputs.size(), 1u);
    EXPECT_EQ(skipping.Contents("span"), Text(span));

    // Started from a later cabinet, files that began earlier are only
    // announced as partial.
    MemoryClient later;
    later.files = client.files;
    EXPECT_TRUE(later.Copy("set3.cab"));
    EXPECT_EQ(later.Count(NotifyPartialFile), 2u);
    EXPECT_EQ(later.Count(NotifyCopyFile), 0u);
}

// The next cabinet may not change the compression of the folder it goes on
// with: the part of the block already read would be lost with the decoder.
TEST(CabinetReader, AFolderThatChangesCompressionInTheNextCabinetIsCorrupt) {
    MemoryClient client;
    client.files = ThreeCabinetSet(Str("0123456789"), Str("abcdefghijklmnopqrstuvwxyz"), 1);
    client.next = [](const CabinetNotification& n) { return n.error ? std::string() : std::string(n.text1); };
    EXPECT_FALSE(client.Copy("set1.cab"));
    ASSERT_EQ(client.Count(NotifyNextCabinet), 2u);
    EXPECT_EQ(client.notices.back().kind, NotifyNextCabinet);
    EXPECT_EQ(client.notices.back().error, CabCorrupt);
}

// A back-reference before the first byte of a folder reads zeros, not what
// the heap held before.
TEST(CabinetReader, AReferenceBeforeTheFolderStartReadsZeros) {
    TestCabinet c;
    TestFolder folder;
    folder.type = 1;
    // A fixed-code deflate block: a match of length 3 at distance 1, then
    // the end of the block.
    folder.blocks.push_back({Bytes{'C', 'K', 0x03, 0x02, 0x00}, 3});
    c.folders.push_back(folder);
    c.files.push_back({"f", 3, 0, 0});
    MemoryClient client;
    client.fill = 0xAB;
    client.files["a.cab"] = BuildCabinet(c);
    ASSERT_TRUE(client.Copy("a.cab")) << client.errors.code;
    EXPECT_EQ(client.Contents("f"), std::string(3, '\0'));
}

// A write that falls short fails the copy with CabWriteFailed and closes
// the file being written; -1 from the client at any notification stops the
// copy with CabAborted.
TEST(CabinetReader, ShortWritesAndRefusalsStopTheCopy) {
    const Bytes cabinet = BuildCabinet(StoredCabinet({{"a", Str("AAAA")}, {"b", Str("BB")}}));
    MemoryClient full;
    full.files["a.cab"] = cabinet;
    full.writeLimit = 2;
    EXPECT_FALSE(full.Copy("a.cab"));
    EXPECT_EQ(full.errors.code, CabWriteFailed);
    EXPECT_EQ(full.outputs.size(), 1u);
    EXPECT_EQ(full.OpenOutputs(), 0u);

    struct Case {
        int32_t kind;
        const char* cabinet;
    } cases[] = {{NotifyCabinetInfo, "a.cab"}, {NotifyCopyFile, "a.cab"}, {NotifyCloseFile, "a.cab"},
                 {NotifyEnumerate, "a.cab"}, {NotifyPartialFile, "set3.cab"}};
    for (const Case& c : cases) {
        MemoryClient client;
        client.files = ThreeCabinetSet(Str("0123456789"), Str("abcdefghijklmnopqrstuvwxyz"));
        client.files["a.cab"] = cabinet;
        client.answers[c.kind] = -1;
        EXPECT_FALSE(client.Copy(c.cabinet)) << c.kind;
        EXPECT_EQ(client.errors.code, CabAborted) << c.kind;
        EXPECT_EQ(client.Count(c.kind), 1u) << c.kind;
    }
}

TEST(CabinetReader, NextCabinetIsCheckedAndAskedForAgain) {
    Bytes head = Str("0123456789"), span = Str("abcdefghijklmnopqrstuvwxyz");
    MemoryClient client;
    client.files = ThreeCabinetSet(head, span);
    Bytes stranger = client.files["set2.cab"];
    stranger[32] ^= 1;  // another set id
    client.files["other.cab"] = stranger;
    client.files["junk.cab"] = Str("not a cabinet at all, longer than a header is");
    std::vector<std::string> answers = {"missing.cab", "junk.cab", "other.cab", "set2.cab"};
    size_t asked = 0;
    client.next = [&](const CabinetNotification& n) {
        return asked < answers.size() ? answers[asked++] : std::string(n.text1);
    };
    ASSERT_TRUE(client.Copy("set1.cab")) << client.errors.code;
    EXPECT_EQ(client.Contents("span"), Text(span));
    std::vector<int32_t> errors;
    for (const Notice& n : client.notices)
        if (n.kind == NotifyNextCabinet) errors.push_back(n.error);
    std::vector<int32_t> expected = {CabOk, CabMissingFile, CabNotCabinet, CabWrongCabinet,
                                     CabOk};
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(client.live, 0);

    MemoryClient refusing;  // the client gives up
    refusing.files = client.files;
    EXPECT_FALSE(refusing.Copy("set1.cab"));
    EXPECT_EQ(refusing.errors.code, CabAborted);
    EXPECT_FALSE(refusing.outputs.at(0).closed);
}

// Every allocation that can fail, failed in turn: CabNoMemory, nothing
// leaked, and the reader works again once memory is back.
TEST(CabinetReader, EveryAllocationFailureIsReported) {
    TestCabinet cab = StoredCabinet({{"f", Str("data")}});
    cab.reserve = true;
    cab.headerReserve = 4;
    for (int64_t n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        MemoryClient client;
        client.files["a.cab"] = BuildCabinet(cab);
        client.failAllocAt = n;
        bool ok = client.Copy("a.cab");
        if (!ok) {
            EXPECT_EQ(client.errors.code, CabNoMemory);
        }
        EXPECT_EQ(client.live, 0);
        if (n == 7) {
            EXPECT_TRUE(ok);
        }
    }
}
