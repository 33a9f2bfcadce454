// Texts to stored values and back: framed cipher bytes carried as one line of Base64 text
// (RFC 4648 alphabet and "=" padding, no line breaks).
#pragma once

#include <cstdint>
#include <string>

#include "platform/sysutils/Streams.h"

// The Base64 text of the input's bytes from its position, one line.
void Base64Encode(TStream& input, TStream& output);
// The bytes that the input's Base64 text stands for, in groups of four characters. A character
// below "+" or above "z" raises Exception "Invalid Base64 Character"; the other characters
// outside the alphabet count as the value 127 without complaint. A "=" ends its own group only.
// A short last group yields the bytes its characters give.
void Base64Decode(TStream& input, TStream& output);

// encrypt: the stored value of the text under the key; else the text of a stored value, or the
// failures of the decoding and of the framing (ECipherException "Invalid file format").
std::string BlowfishStringEcb(const std::string& text, const uint8_t key[16], bool encrypt);
std::string BlowfishStringCbc(const std::string& text, const uint8_t key[16], bool encrypt);
