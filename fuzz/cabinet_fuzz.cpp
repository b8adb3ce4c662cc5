// The cabinet reader over an in-memory cabinet, or a set of two: when the
// input holds a second "MSCF" signature, the bytes from there on are the
// next cabinet, offered once when the reader asks for one. Every file is
// extracted into a sink that checks each write against the size the file
// announced; the decrypt callback is present so that its requests are
// checked too. The reader must end every walk with true or a recorded
// CabinetError, with every allocation returned and every handle closed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cabinet/cabinet.h"

namespace {

struct MemoryFile {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

struct Stream {
    const MemoryFile* file = nullptr;
    size_t position = 0;
    bool open = false;
    bool output = false;
    uint32_t expected = 0;  // bytes the file announced
    uint32_t written = 0;
};

MemoryFile cabinets[2];
Stream streams[64];
int liveAllocations = 0;
int nextCabinetAnswers = 0;
volatile uint32_t touched = 0;  // keeps the reads of every written byte

void Check(bool condition) {
    if (!condition) std::abort();
}

CabinetHandle NewStream(const MemoryFile* file, bool output) {
    for (int i = 0; i < 64; ++i)
        if (!streams[i].open) {
            streams[i] = Stream{file, 0, true, output, 0, 0};
            return i + 1;
        }
    return CabinetNoHandle;
}

Stream& StreamOf(CabinetHandle h) {
    Check(h >= 1 && h <= 64 && streams[h - 1].open);
    return streams[h - 1];
}

void* Alloc(uint32_t size) {
    ++liveAllocations;
    return std::malloc(size ? size : 1);
}
void Free(void* block) {
    --liveAllocations;
    std::free(block);
}

CabinetHandle Open(const char* path, int32_t, int32_t) {
    if (std::strcmp(path, "first.cab") == 0) return NewStream(&cabinets[0], false);
    if (std::strcmp(path, "second.cab") == 0 && cabinets[1].data) return NewStream(&cabinets[1], false);
    return CabinetNoHandle;
}

int32_t Read(CabinetHandle h, void* buffer, uint32_t count) {
    Stream& s = StreamOf(h);
    Check(!s.output);
    size_t n = s.position >= s.file->size ? 0 : s.file->size - s.position;
    if (n > count) n = count;
    std::memcpy(buffer, s.file->data + s.position, n);
    s.position += n;
    return static_cast<int32_t>(n);
}

int32_t Write(CabinetHandle h, const void* buffer, uint32_t count) {
    Stream& s = StreamOf(h);
    Check(s.output && count <= 32768);
    // Touch every byte so that the sanitizer sees any read outside the buffer.
    uint8_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum ^= static_cast<const uint8_t*>(buffer)[i];
    touched = touched + sum;
    s.written += count;
    Check(s.written <= s.expected);
    return static_cast<int32_t>(count);
}

int32_t Close(CabinetHandle h) {
    StreamOf(h).open = false;
    return 0;
}

int32_t Seek(CabinetHandle h, int32_t offset, int32_t origin) {
    Stream& s = StreamOf(h);
    int64_t position = origin == 0 ? offset : static_cast<int64_t>(s.position) + offset;
    if (position < 0) return -1;
    s.position = static_cast<size_t>(position);
    return static_cast<int32_t>(position);
}

CabinetHandle Notify(int32_t kind, CabinetNotification* n) {
    switch (kind) {
        case NotifyCopyFile: {
            CabinetHandle h = NewStream(nullptr, true);
            if (h != CabinetNoHandle) streams[h - 1].expected = static_cast<uint32_t>(n->size);
            return h == CabinetNoHandle ? 0 : h;
        }
        case NotifyCloseFile: {
            Stream& s = StreamOf(n->handle);
            Check(s.output && s.written == s.expected);
            s.open = false;
            return 1;
        }
        case NotifyNextCabinet:
            Check(std::strlen(n->text1) <= 256 && std::strlen(n->text3) <= 256);
            if (n->error != CabOk || nextCabinetAnswers++ > 0 || !cabinets[1].data) return -1;
            std::strcpy(n->text1, "second.cab");
            return 0;
        default: return 0;
    }
}

int32_t Decrypt(CabinetDecryptRequest* request) {
    if (request->kind == DecryptBlock) {
        Check(request->block.dataSize >= request->block.partialSize);
        uint8_t sum = 0;
        for (uint32_t i = 0; i + request->block.partialSize < request->block.dataSize; ++i)
            sum ^= request->block.data[i];
        touched = touched + sum;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cabinets[0] = {data, size};
    cabinets[1] = {};
    for (size_t i = 4; i + 4 <= size; ++i)
        if (std::memcmp(data + i, "MSCF", 4) == 0) {
            cabinets[0].size = i;
            cabinets[1] = {data + i, size - i};
            break;
        }
    nextCabinetAnswers = 0;

    CabinetIoCallbacks io = {Alloc, Free, Open, Read, Write, Close, Seek};
    CabinetErrorRecord errors{};
    CabinetReader* reader = CabinetReaderCreate(&io, 1, &errors);
    Check(reader != nullptr);
    CabinetHandle h = Open("first.cab", CabinetOpenFlags, CabinetOpenMode);
    CabinetInfo info;
    CabinetReaderIsCabinet(reader, h, &info);
    Close(h);
    // Twice through one reader: the second walk starts on the decoder and
    // buffers the first one left.
    for (int pass = 0; pass < 2; ++pass) {
        nextCabinetAnswers = 0;
        errors = {};
        bool ok = CabinetReaderCopy(reader, "first.cab", "", 0, Notify, Decrypt, nullptr);
        Check(ok ? errors.occurred == 0 : (errors.code > CabOk && errors.code <= CabAborted));
        for (const Stream& s : streams) Check(!s.open);
    }
    CabinetReaderDestroy(reader);
    Check(liveAllocations == 0);
    return 0;
}
