// Block-stream framing: whole 8-byte blocks through the block transform, then a final block that
// is always present and carries the count (0-7) of its plain bytes in byte 7. n plain bytes give
// (n div 8 + 1) * 8 cipher bytes (one block more in the chained mode).
#pragma once

#include <cstdint>
#include <string>

#include "platform/sysutils/Streams.h"
#include "platform/sysutils/SysUtils.h"

class ECipherException : public Exception {
public:
    using Exception::Exception;
};

// Called with the input's position and size after blocks at multiples of CipherProgressSize
// and after the final block. Unset; nothing in the system sets either.
using TCipherProgress = void (*)(int32_t position, int32_t size);
extern TCipherProgress OnCipherProgress;
extern int32_t CipherProgressSize;

// Reads from the input's position, with the block count taken from its whole size (so callers
// start at 0), and writes at the output's position. A short read of a block raises
// ECipherException "Invalid file format"; what was written before stays in the output. A wrong
// key raises nothing: it yields other bytes.
void BlowfishStreamEcb(TStream& input, TStream& output, const uint8_t key[16], bool encrypt);
// The same with each block chained to the previous cipher block, behind a leading block made from
// the millisecond clock. Nothing in the system selects it.
void BlowfishStreamCbc(TStream& input, TStream& output, const uint8_t key[16], bool encrypt);

// Open the input (writing by others denied) and create the output, then run the stream routine.
void BlowfishFileEcb(const std::string& inputName, const std::string& outputName, const uint8_t key[16],
                     bool encrypt);
void BlowfishFileCbc(const std::string& inputName, const std::string& outputName, const uint8_t key[16],
                     bool encrypt);
