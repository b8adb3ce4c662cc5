// Placeholder until the decoder lands: every call reports a data error.
#include "codecs/codecs.h"

CodecResult LzxCreate(uint32_t*, uint32_t, const void*, CodecAlloc, CodecFree, uint32_t*, CodecHandle* slot) {
    if (slot) *slot = nullptr;
    return CodecDataError;
}
CodecResult LzxDecompress(CodecHandle, const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return CodecDataError; }
CodecResult LzxReset(CodecHandle) { return CodecBadHandle; }
CodecResult LzxDestroy(CodecHandle) { return CodecBadHandle; }
