/*
 * Computes MD5 digests. Md5ContextInit sets the chaining state, Md5ContextUpdate buffers bytes and
 * runs Md5TransformBlock on each full 64-byte block, and Md5ContextFinal pads, appends the bit
 * count, emits the state and wipes the context; the calls must come in that order for each
 * context. The one-shot helpers run that sequence on a fresh local context and render it as
 * upper-case hex. The step constants live in one table shared by all calls, computed on first use.
 */
#include "core/md5.h"

#include <cmath>
#include <cstring>

namespace {

// The 64 step constants: the integer part of 2^32 * |sin(i)|, i = 1..64 (radians).
struct SineTable {
    // Example for i = 0: |sin 1| is 0.8414709848..., times 2^32 floors to 3614090360 (0xD76AA478).
    uint32_t T[64];
    SineTable() {
        for (int i = 0; i < 64; ++i)
            T[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    }
};

// A function-local static, so the table is built once, at the first transform.
const uint32_t* Constants() {
    static const SineTable table;
    return table.T;
}

// Row r holds round r's four shift amounts; step j uses Shifts[r][j % 4], so each amount recurs
// every four steps.
constexpr int Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
// Round r reads input word (Start[r] + Stride[r] * j) mod 16 at its step j.
constexpr int Start[4] = {0, 1, 5, 0}, Stride[4] = {1, 5, 3, 7};

}  // namespace

// Bitwise choice: each bit comes from y where x has a 1, else from z.
uint32_t Md5RoundF(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (~x & z);
}
// Bitwise choice: each bit comes from x where z has a 1, else from y.
uint32_t Md5RoundG(uint32_t x, uint32_t y, uint32_t z) {
    return (x & z) | (y & ~z);
}
uint32_t Md5RoundH(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
uint32_t Md5RoundI(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}
// Callers pass only 4 to 23 from Shifts; n must stay within 1..31, since shifting a 32-bit value
// by 32 is undefined.
uint32_t Md5RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// One step: a takes b plus the rotated sum of a, the round function of b, c, d, the message word
// and the constant. The four Step functions differ only in their round function, which lets
// Md5TransformBlock pick one from a table by round.
void Md5StepF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t) {
    a = b + Md5RotateLeft(a + Md5RoundF(b, c, d) + x + t, s);
}
void Md5StepG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t) {
    a = b + Md5RotateLeft(a + Md5RoundG(b, c, d) + x + t, s);
}
void Md5StepH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t) {
    a = b + Md5RotateLeft(a + Md5RoundH(b, c, d) + x + t, s);
}
void Md5StepI(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t) {
    a = b + Md5RotateLeft(a + Md5RoundI(b, c, d) + x + t, s);
}

// Little-endian: the word 0x67452301 becomes the bytes 01 23 45 67, and byteCount may stop in the
// middle of a word.
void Md5EncodeWords(uint8_t* output, const uint32_t* input, uint32_t byteCount) {
    for (uint32_t i = 0; i < byteCount; ++i) output[i] = static_cast<uint8_t>(input[i / 4] >> (8 * (i % 4)));
}

// Reads four bytes per word, so byteCount must be a multiple of 4.
void Md5DecodeWords(uint32_t* output, const uint8_t* input, uint32_t byteCount) {
    for (uint32_t i = 0; i < byteCount; i += 4)
        output[i / 4] = uint32_t(input[i]) | uint32_t(input[i + 1]) << 8 | uint32_t(input[i + 2]) << 16 |
                        uint32_t(input[i + 3]) << 24;
}

// A zero count skips memcpy, which is undefined with a null pointer even for zero bytes.
void Md5CopyBytes(void* destination, const void* source, uint32_t count) {
    if (count) std::memcpy(destination, source, count);
}

void Md5FillBytes(void* destination, uint8_t value, uint32_t count) {
    if (count) std::memset(destination, value, count);
}

void Md5TransformBlock(uint32_t state[4], const uint8_t block[64]) {
    using Step = void (*)(uint32_t&, uint32_t, uint32_t, uint32_t, uint32_t, int, uint32_t);
    static constexpr Step Steps[4] = {Md5StepF, Md5StepG, Md5StepH, Md5StepI};
    const uint32_t* t = Constants();
    uint32_t x[16];
    Md5DecodeWords(x, block, 64);
    uint32_t v[4] = {state[0], state[1], state[2], state[3]};  // a, b, c, d
    for (int i = 0; i < 64; ++i) {
        int round = i / 16, j = i % 16;
        // Example: round 1, step j = 2 reads word (1 + 5 * 2) % 16 = 11; round 3, j = 1 reads (0 +
        // 7) % 16 = 7.
        int k = (Start[round] + Stride[round] * j) % 16;
        // Step i works on a, b, c, d rotated right by i places.
        uint32_t& a = v[(64 - i) % 4];
        Steps[round](a, v[(65 - i) % 4], v[(66 - i) % 4], v[(67 - i) % 4], x[k], Shifts[round][j % 4], t[i]);
    }
    // Adds the block's result onto the incoming state, so each block depends on every earlier one.
    for (int i = 0; i < 4; ++i) state[i] += v[i];
    // Wipes the decoded message words from the stack.
    Md5FillBytes(x, 0, sizeof x);
}

// Zeroing clears the bit count and the buffer; the state words are then set to MD5's standard
// initial values.
void Md5ContextInit(TMd5Context& context) {
    Md5FillBytes(&context, 0, sizeof context);
    context.State[0] = 0x67452301;
    context.State[1] = 0xEFCDAB89;
    context.State[2] = 0x98BADCFE;
    context.State[3] = 0x10325476;
}

void Md5ContextUpdate(TMd5Context& context, const void* data, uint32_t count) {
    const uint8_t* input = static_cast<const uint8_t*>(data);
    // Bytes already waiting in Buffer: the bit count divided by 8, modulo 64.
    uint32_t index = (context.Count[0] >> 3) & 63;
    // The shift drops the top three bits of count; line Count[1] += count >> 29 adds them to the
    // high word.
    uint32_t bits = count << 3;
    context.Count[0] += bits;
    // Unsigned wraparound marks the carry: a low word of 0xFFFFFFF8 plus 8 bits gives 0, which is
    // less than 8, so the high word gains 1.
    if (context.Count[0] < bits) ++context.Count[1];
    context.Count[1] += count >> 29;
    uint32_t room = 64 - index, i = 0;
    // Example: index 60 and count 100 give room 4. Four bytes complete the buffered block, the
    // loop hashes input bytes 4 to 67 directly, and the last 32 bytes go to the start of Buffer (4
    // + 64 + 32 = 100).
    if (count >= room) {
        Md5CopyBytes(context.Buffer + index, input, room);
        Md5TransformBlock(context.State, context.Buffer);
        for (i = room; i + 63 < count; i += 64) Md5TransformBlock(context.State, input + i);
        index = 0;
    }
    // When the input does not fill the buffer, i stays 0 and the whole input is appended at index.
    Md5CopyBytes(context.Buffer + index, input + i, count - i);
}

void Md5ContextFinal(TMd5Digest& digest, TMd5Context& context) {
    uint8_t bitCount[8];
    // The bit count is encoded before padding, because the padding updates below increase Count.
    Md5EncodeWords(bitCount, context.Count, 8);
    uint32_t index = (context.Count[0] >> 3) & 63;
    // Pads so that 8 bytes remain to a 64-byte boundary. Index 0 needs 56 bytes, index 55 needs 1,
    // index 56 needs 64 and index 60 needs 60. The appended 8-byte count then closes the last
    // block.
    uint32_t padding = index < 56 ? 56 - index : 120 - index;
    uint8_t pad[64];
    Md5FillBytes(pad, 0, sizeof pad);
    pad[0] = 0x80;
    Md5ContextUpdate(context, pad, padding);
    Md5ContextUpdate(context, bitCount, 8);
    Md5EncodeWords(digest.Bytes, context.State, 16);
    // Clears the state, count and buffered input, so the context must be initialised again before
    // reuse.
    Md5FillBytes(&context, 0, sizeof context);
}

void Md5OfBuffer(const void* data, uint32_t count, TMd5Digest& digest) {
    TMd5Context context;
    Md5ContextInit(context);
    Md5ContextUpdate(context, data, count);
    Md5ContextFinal(digest, context);
}

void Md5OfString(const std::string& text, TMd5Digest& digest) {
    // Hashes the string's bytes as stored, with no change of encoding.
    Md5OfBuffer(text.data(), static_cast<uint32_t>(text.size()), digest);
}

// Two digits per byte, high nibble first (the byte 0xD4 gives "D4"), so a digest is always 32
// characters.
std::string Md5DigestToHex(const TMd5Digest& digest) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : digest.Bytes) {
        hex += Digits[b >> 4];
        hex += Digits[b & 15];
    }
    return hex;
}

std::string Md5HexText(const std::string& text) {
    TMd5Digest digest;
    Md5OfString(text, digest);
    return Md5DigestToHex(digest);
}
