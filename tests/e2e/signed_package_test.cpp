// A package signed after `karvello build` (Authenticode, osslsigncode with a
// test certificate made here) keeps a valid signature, unpacks under Wine
// byte for byte, and passes `karvello verify`: the signature is appended after
// the package and the stub still finds its header where the image ends.
#include <gtest/gtest.h>

#include "e2e/wine_harness.h"
#include "host/tool_test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::RunCommand;
using wine::Bytes;

TEST(SignedPackage, SignatureHoldsAndThePackageStillUnpacks) {
    if (!fs::exists(wine::StubPath())) GTEST_SKIP() << "no stub at " << wine::StubPath();
    const fs::path work = wine::WorkFolder("signed");
    Bytes data(200000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 7919) >> 5);
    wine::WriteBytes(work / "in" / "app" / "data.bin", data);
    wine::WriteBytes(work / "in" / "readme.txt", Bytes{'h', 'i'});

    auto r = RunCommand(testsupport::Karvello() + " build -q --keep-paths --stub " + Quote(wine::StubPath()) +
                        " -o " + Quote(work / "unsigned.exe") + " " + Quote(work / "in"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = testsupport::SignAndCheck(work, work / "unsigned.exe", work / "signed.exe");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = RunCommand(testsupport::Karvello() + " verify " + Quote(work / "signed.exe"));
    EXPECT_EQ(r.exitCode, 0) << r.output;

    const fs::path out = work / "out";
    const wine::Run run = wine::RunProgram(work / "signed.exe", "/s /f " + wine::WinPath(out));
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(wine::ReadBytes(out / "app" / "data.bin") == data);
    EXPECT_TRUE(wine::ReadBytes(out / "readme.txt") == Bytes({'h', 'i'}));
}

}  // namespace
