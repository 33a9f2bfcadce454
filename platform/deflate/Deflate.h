// Raw Deflate streams (no zlib or gzip framing), compressed with libdeflate at its default level
// and inflated with libdeflate, zlib reading what libdeflate cannot.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Receives the produced bytes piece by piece.
using TByteSink = std::function<void(const char* data, size_t size)>;
// Fills buf with up to size bytes and returns the count; 0 at the end of the input.
using TByteSource = std::function<size_t(char* buf, size_t size)>;

// Input of one compression piece: a larger input is compressed on every core, a piece each, the
// pieces' outputs joined into one stream.
constexpr size_t kDeflatePieceSize = 256 * 1024;
// The largest output inflated into one buffer (by libdeflate); a longer stream is inflated
// through a small window (by zlib). Tests shrink it.
extern size_t InflateWholeLimit;

// Raise Exception with a message naming the failure ("Erro ao compactar: ..." /
// "Erro ao descompactar: ...") on a corrupt or truncated stream.
void DeflateRaw(const TByteSource& source, const TByteSink& sink);
void InflateRaw(const char* data, size_t size, const TByteSink& sink);
std::string DeflateRaw(const std::string& data);
std::string InflateRaw(const std::string& data);
