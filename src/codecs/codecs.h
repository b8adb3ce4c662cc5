// Decompression codecs for cabinet data blocks: MSZIP, Quantum and LZX.
//
// Every codec offers the same four operations (create, decompress, reset,
// destroy) on an opaque handle. A folder's blocks must be decoded in order:
// later blocks refer back to the bytes of earlier ones. The reader resets the
// codec at the start of every folder. Codecs never call the platform; all
// memory comes through the callbacks given to Create, all of it at create
// time, and nothing is allocated while decoding.
//
// Portable: built for the host and for the Win32 stub.
#pragma once

#include <cstdint>

enum CodecResult : int32_t {
    CodecOk = 0,
    CodecOutOfMemory = 1,    // the allocation callback returned nothing
    CodecBadHandle = 2,      // the handle lacks the signature of the codec called
    CodecBlockTooLarge = 3,  // a block exceeds the sizes agreed at create time
    CodecDataError = 4,      // the compressed data is malformed
    CodecBadWindow = 5,      // QuantumCreate: window exponent outside 10..21
};

// Memory callbacks: the same ones the cabinet reader was created with.
// CodecAlloc returns at least `size` bytes or nullptr; CodecFree takes a block
// from CodecAlloc (never nullptr).
using CodecAlloc = void* (*)(uint32_t size);
using CodecFree = void (*)(void* block);

// Opaque. The first field of every handle is a u32 signature checked by each
// operation; Destroy clears it before releasing the handle.
struct CodecHandleRecord;
using CodecHandle = CodecHandleRecord*;

// Signatures of the three handle kinds.
constexpr uint32_t MszipSignature = 0x4349444D;
constexpr uint32_t QuantumSignature = 0x43494451;
constexpr uint32_t LzxSignature = 0x4349444C;

// The largest block any codec is asked to produce.
constexpr uint32_t CodecMaxBlock = 32768;

// Create. `maxBlockSize` is settled and written back (MSZIP and Quantum: 0 or
// above 32768 becomes 32768; LZX keeps it as given). `inputBufferSize`
// receives the size of input buffer the caller must offer for one block.
// Without a handle slot (nullptr) the call is only a size query. With one,
// the slot is cleared first and receives the new handle on success; on
// failure everything allocated is released and the slot stays nullptr.
//
// `fileCallbacks` and `decoderOption` are the reader's; the codecs keep
// them in the handle and never use them.
CodecResult MszipCreate(uint32_t* maxBlockSize, CodecAlloc alloc, CodecFree release,
                        uint32_t* inputBufferSize, CodecHandle* slot);
CodecResult QuantumCreate(uint32_t* maxBlockSize, uint32_t windowExponent, int32_t decoderOption,
                          const void* fileCallbacks, CodecAlloc alloc, CodecFree release,
                          uint32_t* inputBufferSize, CodecHandle* slot);
CodecResult LzxCreate(uint32_t* maxBlockSize, uint32_t windowSize, const void* fileCallbacks,
                      CodecAlloc alloc, CodecFree release, uint32_t* inputBufferSize,
                      CodecHandle* slot);

// Decompress one data block.
// MSZIP: *outputLength is the capacity of `output` on entry (the reader passes
//   32768) and the number of bytes produced on return. `output` must be the
//   same buffer of at least 32768 bytes for every block of a folder: the
//   previous block's bytes in it are the history.
// Quantum: exactly *outputLength bytes are produced or the call fails; the
//   length is left as it was.
// LZX: exactly *outputLength bytes are produced and written back, or the call
//   fails and 0 is written back.
CodecResult MszipDecompress(CodecHandle handle, const uint8_t* input, uint32_t inputLength,
                            uint8_t* output, uint32_t* outputLength);
CodecResult QuantumDecompress(CodecHandle handle, const uint8_t* input, uint32_t inputLength,
                              uint8_t* output, uint32_t* outputLength);
CodecResult LzxDecompress(CodecHandle handle, const uint8_t* input, uint32_t inputLength,
                          uint8_t* output, uint32_t* outputLength);

// LZX: the same as LzxDecompress, except that a frame the E8 step leaves as
// it is stays where the codec decoded it: *data then points at its bytes in
// the codec's own memory, valid until the next call on the handle, and
// `output` is left alone. Otherwise (and on failure) *data is `output`.
CodecResult LzxDecompressInPlace(CodecHandle handle, const uint8_t* input, uint32_t inputLength,
                                 uint8_t* output, uint32_t* outputLength, const uint8_t** data);

// Reset to the start-of-folder state.
CodecResult MszipReset(CodecHandle handle);
CodecResult QuantumReset(CodecHandle handle);
CodecResult LzxReset(CodecHandle handle);

// Destroy: clears the signature, releases the codec's blocks, then the handle.
CodecResult MszipDestroy(CodecHandle handle);
CodecResult QuantumDestroy(CodecHandle handle);
CodecResult LzxDestroy(CodecHandle handle);
