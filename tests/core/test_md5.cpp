/*
 * Checks the MD5 helpers against known digests and against each other. One-shot and stepped
 * updates must agree, the two-word bit counter must carry from its low word, Md5ContextFinal must
 * leave the context all zero, and hex output must be 32 upper-case digits. A context goes through
 * Md5ContextInit, any number of Md5ContextUpdate calls, then one Md5ContextFinal.
 */
#include "core/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// Digest of the string's bytes, embedded zeros included, as the hex text the other tests compare.
std::string Hex(const std::string& text) {
    TMd5Digest digest;
    Md5OfString(text, digest);
    return Md5DigestToHex(digest);
}

TEST(Md5, KnownDigests) {
    struct Case {
        std::string text;
        const char* hex;
    } cases[] = {
        // The test suite of RFC 1321.
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
        // Padding within the block, and into a second one.
        {std::string(55, 'x'), "04364420E25C512FD958A70738AA8F72"},
        {std::string(56, 'x'), "668A72D5BA17F08E62DABCAFAD6DB14B"},
        {std::string(64, 'x'), "C1BB4F81D892B2D57947682AEB252456"},
        // Bytes as they are: Windows-1252 letters and zero bytes.
        {"\xe3\xe7\xff\x80", "653E8BE228BD68344FE055E6EC9D4CBF"},
        {std::string(3, '\0'), "693E9AF84D3DFCC71E640E005BDC5E2E"},
    };
    // A failure prints the text's length, since texts of zero bytes or long runs print badly.
    for (const auto& c : cases) EXPECT_EQ(Hex(c.text), c.hex) << c.text.size();
}

TEST(Md5, UpdatesInStepsEqualOneUpdateAndFinalClearsTheContext) {
    std::string data(200, '\0');
    // Byte i holds i*17 kept to its low 8 bits, so neighbouring bytes always differ and the 200
    // bytes vary.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 17);
    TMd5Digest whole;
    Md5OfBuffer(data.data(), static_cast<uint32_t>(data.size()), whole);
    // The step sizes straddle the 64-byte block: with 63 the chunks never line up with blocks, and
    // with 65 each chunk overruns a block by one byte.
    for (uint32_t step : {1u, 3u, 63u, 64u, 65u}) {
        TMd5Context context;
        Md5ContextInit(context);
        for (uint32_t at = 0; at < data.size(); at += step) {
            // The last chunk is what remains: step 63 gives three chunks of 63 bytes and one of
            // 11.
            uint32_t n = std::min<uint32_t>(step, static_cast<uint32_t>(data.size()) - at);
            Md5ContextUpdate(context, data.data() + at, n);
        }
        // The 200 bytes count as 1600 bits in the low word.
        EXPECT_EQ(context.Count[0], 1600u);
        TMd5Digest digest;
        Md5ContextFinal(digest, context);
        EXPECT_EQ(std::memcmp(digest.Bytes, whole.Bytes, 16), 0) << step;
        TMd5Context zero;
        std::memset(&zero, 0, sizeof zero);
        EXPECT_EQ(std::memcmp(&context, &zero, sizeof zero), 0);
    }
}

TEST(Md5, BitCountCarriesIntoTheHighWord) {
    TMd5Context context;
    Md5ContextInit(context);
    // 0xFFFFFFF8 plus the 16 bits of "ab" wraps to 8 and carries one into Count[1].
    context.Count[0] = 0xFFFFFFF8u;
    Md5ContextUpdate(context, "ab", 2);
    EXPECT_EQ(context.Count[0], 8u);
    EXPECT_EQ(context.Count[1], 1u);
}

TEST(Md5, HexKeepsLeadingZerosInUpperCase) {
    TMd5Digest digest;
    std::memset(digest.Bytes, 0, 16);
    digest.Bytes[1] = 0x0A;
    digest.Bytes[14] = 0xBC;
    digest.Bytes[15] = 0xF0;
    // Each byte becomes two digits with its zero kept: 00, 0A, twelve 00 bytes, BC, F0.
    EXPECT_EQ(Md5DigestToHex(digest), "000A" + std::string(24, '0') + "BCF0");
}

TEST(Md5, RoundFunctions) {
    // With these inputs F is (x AND y) OR (NOT x AND z), which gives F000F000 OR 0F0F0F0F.
    EXPECT_EQ(Md5RoundF(0xF0F0F0F0, 0xFF00FF00, 0x0F0F0F0F), 0xFF0FFF0Fu);
    EXPECT_EQ(Md5RoundG(0xF0F0F0F0, 0xFF00FF00, 0x0F0F0F0F), 0xF000F000u);
    EXPECT_EQ(Md5RoundH(0xF0F0F0F0, 0xFF00FF00, 0x0F0F0F0F), 0x00FF00FFu);
    EXPECT_EQ(Md5RoundI(0xF0F0F0F0, 0xFF00FF00, 0x0F0F0F0F), 0x0FF00FF0u);
    // The top bit wraps round to bit 0.
    EXPECT_EQ(Md5RotateLeft(0x80000001, 1), 0x00000003u);
}

}  // namespace
