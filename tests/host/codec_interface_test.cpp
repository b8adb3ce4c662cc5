// Every codec refuses a handle that is not its own, before anything else.
#include <gtest/gtest.h>

#include "codecs/codecs.h"

TEST(CodecInterface, ForeignHandleIsRefused) {
    uint32_t foreign[64] = {0x12345678};
    auto handle = reinterpret_cast<CodecHandle>(foreign);
    uint8_t out[16];
    uint32_t outLength = sizeof out;
    EXPECT_EQ(MszipReset(handle), CodecBadHandle);
    EXPECT_EQ(LzxReset(handle), CodecBadHandle);
    EXPECT_EQ(QuantumReset(handle), CodecBadHandle);
    EXPECT_NE(MszipDecompress(handle, out, 0, out, &outLength), CodecOk);
}
