// The certificate table of a signed package, as the tool's reader finds it:
// a small valid package whose file goes on with the input after its first 8
// bytes, and whose data directory 4 (the certificate table) says where: the
// package's end plus the first 4 input bytes, and the size in the next 4.
// Invariants: nothing is read outside the file, and trailing bytes count as
// a signature only when the table starts within 8 bytes after the last piece
// and ends with the file.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "pack/cabinet_writer.h"
#include "host/tiny_stub.h"
#include "unpack/package_reader.h"
#include "pack/package_writer.h"

namespace {

// Where the certificate table's entry is in the tiny stub: the PE32 optional
// header at 0x98, data directories at +96, eight bytes each.
constexpr size_t CertificateEntry = 0x98 + 96 + 4 * 8;

const std::vector<uint8_t>& BasePackage() {
    static const std::vector<uint8_t> package = [] {
        PackageOptions options;
        options.title = "fuzz";
        const std::vector<uint8_t> text = {'s', 'i', 'g', 'n', 'e', 'd'};
        return WritePackage(testsupport::TinyStub(), options,
                            {BuildCabinet({{"a.txt", text}}, ParseCompressionChoice("none"))});
    }();
    return package;
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > (1u << 16)) return 0;
    std::vector<uint8_t> file = BasePackage();
    const uint32_t at = uint32_t(file.size()) + Le32(data), length = Le32(data + 4);
    for (int i = 0; i < 4; ++i) {
        file[CertificateEntry + i] = uint8_t(at >> (8 * i));
        file[CertificateEntry + 4 + i] = uint8_t(length >> (8 * i));
    }
    file.insert(file.end(), data + 8, data + size);
    file.shrink_to_fit();
    PackageInfo info;
    try {
        info = ReadPackageInfo(file);
    } catch (const std::runtime_error&) {
        std::abort();   // the package itself is whole whatever follows it
    }
    if (info.packageEnd + info.trailingSize != file.size()) std::abort();
    if (info.trailingIsSignature &&
        (at < info.packageEnd || at - info.packageEnd >= 8 || uint64_t(at) + length != file.size()))
        std::abort();
    return 0;
}
