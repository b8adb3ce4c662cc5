// A package signed after `karvello build` (Authenticode, osslsigncode with a
// test certificate made here) keeps a valid signature, unpacks under Wine
// byte for byte, and passes `karvello verify`: the signature is appended after
// the package and the stub still finds its header where the image ends.
#include <gtest/gtest.h>

#include "e2e/wine_harness.h"
#include "package_builder.h"

namespace {

namespace fs = std::filesystem;
using wine::Bytes;

struct Shell {
    int exitCode;
    std::string output;
};

Shell RunShell(const std::string& command) {
    Shell result{-1, {}};
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
    if (pipe) result.exitCode = WEXITSTATUS(::pclose(pipe));
    return result;
}

std::string Quote(const fs::path& path) {
    std::string quoted = "'";
    quoted += path.string();
    quoted += '\'';
    return quoted;
}

TEST(SignedPackage, SignatureHoldsAndThePackageStillUnpacks) {
    if (!fs::exists(wine::StubPath())) GTEST_SKIP() << "no stub at " << wine::StubPath();
    const fs::path work = wine::WorkFolder("signed");
    Bytes data(200000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 7919) >> 5);
    wine::WriteBytes(work / "in" / "app" / "data.bin", data);
    wine::WriteBytes(work / "in" / "readme.txt", Bytes{'h', 'i'});

    const std::string karvello = std::string(KV_BINARY_DIR) + "/bin/karvello";
    auto r = RunShell(karvello + " build -q --keep-paths --stub " + Quote(wine::StubPath()) + " -o " +
                      Quote(work / "unsigned.exe") + " " + Quote(work / "in"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = RunShell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Karvello-Test -keyout " +
                 Quote(work / "key.pem") + " -out " + Quote(work / "cert.pem"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = RunShell("osslsigncode sign -certs " + Quote(work / "cert.pem") + " -key " + Quote(work / "key.pem") +
                 " -n Karvello-Test -in " + Quote(work / "unsigned.exe") + " -out " + Quote(work / "signed.exe"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = RunShell("osslsigncode verify -CAfile " + Quote(work / "cert.pem") + " " + Quote(work / "signed.exe"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    r = RunShell(karvello + " verify " + Quote(work / "signed.exe"));
    EXPECT_EQ(r.exitCode, 0) << r.output;

    const fs::path out = work / "out";
    const wine::Run run = wine::RunProgram(work / "signed.exe", "/s /f " + wine::WinPath(out));
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(wine::ReadBytes(out / "app" / "data.bin") == data);
    EXPECT_TRUE(wine::ReadBytes(out / "readme.txt") == Bytes({'h', 'i'}));
}

}  // namespace
