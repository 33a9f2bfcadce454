// The MD5 message digest (RFC 1321). The system uses it as 32 upper-case hexadecimal digits of a
// text's bytes: Md5DigestToHex(digest of Md5OfString(text)).
#pragma once

#include <cstdint>
#include <string>

struct TMd5Digest {
    uint8_t Bytes[16];
};

struct TMd5Context {
    uint32_t State[4];  // A, B, C, D
    uint32_t Count[2];  // input bits so far, low word first
    uint8_t Buffer[64];
};

void Md5ContextInit(TMd5Context& context);
void Md5ContextUpdate(TMd5Context& context, const void* data, uint32_t count);
// Writes the digest, then clears the whole context.
void Md5ContextFinal(TMd5Digest& digest, TMd5Context& context);
void Md5OfBuffer(const void* data, uint32_t count, TMd5Digest& digest);
void Md5OfString(const std::string& text, TMd5Digest& digest);
std::string Md5DigestToHex(const TMd5Digest& digest);
// The MD5 hex text of a text: Md5DigestToHex of Md5OfString.
std::string Md5HexText(const std::string& text);

uint32_t Md5RoundF(uint32_t x, uint32_t y, uint32_t z);
uint32_t Md5RoundG(uint32_t x, uint32_t y, uint32_t z);
uint32_t Md5RoundH(uint32_t x, uint32_t y, uint32_t z);
uint32_t Md5RoundI(uint32_t x, uint32_t y, uint32_t z);
uint32_t Md5RotateLeft(uint32_t x, int n);
void Md5StepF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t);
void Md5StepG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t);
void Md5StepH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t);
void Md5StepI(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t);
void Md5EncodeWords(uint8_t* output, const uint32_t* input, uint32_t byteCount);
void Md5DecodeWords(uint32_t* output, const uint8_t* input, uint32_t byteCount);
void Md5CopyBytes(void* destination, const void* source, uint32_t count);
void Md5FillBytes(void* destination, uint8_t value, uint32_t count);
void Md5TransformBlock(uint32_t state[4], const uint8_t block[64]);
