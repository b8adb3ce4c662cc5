// Placeholder until the decoder lands: every call reports a data error.
#include "codecs/codecs.h"

CodecResult MszipCreate(uint32_t*, CodecAlloc, CodecFree, uint32_t*, CodecHandle* slot) {
    if (slot) *slot = nullptr;
    return CodecDataError;
}
CodecResult MszipDecompress(CodecHandle, const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return CodecDataError; }
CodecResult MszipReset(CodecHandle) { return CodecBadHandle; }
CodecResult MszipDestroy(CodecHandle) { return CodecBadHandle; }
