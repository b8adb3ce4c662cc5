// Placeholder until the decoder lands: every call reports a data error.
#include "codecs/codecs.h"

CodecResult QuantumCreate(uint32_t*, uint32_t, int32_t, const void*, CodecAlloc, CodecFree, uint32_t*, CodecHandle* slot) {
    if (slot) *slot = nullptr;
    return CodecDataError;
}
CodecResult QuantumDecompress(CodecHandle, const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return CodecDataError; }
CodecResult QuantumReset(CodecHandle) { return CodecBadHandle; }
CodecResult QuantumDestroy(CodecHandle) { return CodecBadHandle; }
