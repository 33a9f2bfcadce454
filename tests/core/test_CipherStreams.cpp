/*
 * Tests the stream and file wrappers around the Blowfish block step, in ECB and chained form. The
 * fixture derives a key from a passphrase and enciphers a zero block once to get the 8-byte mask.
 * Under that key the step amounts to XOR with the mask, so tests build the expected output by XOR
 * and compare it byte for byte. Output is whole blocks followed by a final block whose last byte
 * counts the leftover plain bytes. Progress is reported through the global OnCipherProgress hook.
 */
#include "core/CipherStreams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/CipherCore.h"
#include "platform/sysutils/Streams.h"
#include "support/TestSupport.h"

namespace {

class CipherStreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        PassphraseKey(key, 16, "stream key");
        auto context = std::make_unique<TBlowfishContext>();
        BlowfishSetup(key, *context);
        std::memset(mask, 0, 8);
        BlowfishBlock(*context, mask, true);
    }
    static void Fill(TMemoryStream& stream, const std::string& bytes) {
        stream.WriteBuffer(bytes.data(), bytes.size());
        stream.SetPosition(0);
    }
    std::string Run(void (*routine)(TStream&, TStream&, const uint8_t*, bool), const std::string& input,
                    bool encrypt) {
        TMemoryStream in, out;
        Fill(in, input);
        routine(in, out, key, encrypt);
        return out.Bytes();
    }
    std::string Xor(std::string bytes, const std::string& with) {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(bytes[i] ^ with[i % with.size()]);
        return bytes;
    }
    std::string Mask() const { return std::string(reinterpret_cast<const char*>(mask), 8); }

    uint8_t key[16];
    uint8_t mask[8];
};

TEST_F(CipherStreamsTest, ShortReadRaisesAndKeepsWhatWasWritten) {
    TMemoryStream in, out;
    Fill(in, std::string(16, 'a'));
    in.SetPosition(4);  // the block count still comes from the whole size: 2 blocks and a final one
    try {
        // Reading from offset 4 yields bytes 4-11 for the first block, then only 4 bytes remain
        // for the second, so the read fails after one block has been written.
        BlowfishStreamEcb(in, out, key, true);
        FAIL() << "no exception";
    } catch (const ECipherException& e) {
        EXPECT_STREQ(e.what(), "Invalid file format");
    }
    EXPECT_EQ(out.Bytes(), Xor(std::string(8, 'a'), Mask()));
}

TEST_F(CipherStreamsTest, DecryptWritesAllButTheFinalBlocksPadding) {
    std::string plain = "0123456789abcdefXYZ";
    std::string cipher = Run(BlowfishStreamEcb, plain, true);
    ASSERT_EQ(cipher.size(), 24u);
    EXPECT_EQ(Run(BlowfishStreamEcb, cipher, false), plain);
    // Seven bytes cannot hold even the final block.
    EXPECT_THROW(Run(BlowfishStreamEcb, cipher.substr(0, 7), false), ECipherException);
}

// Calls are recorded in a global because the hook is a plain function pointer.
std::vector<std::pair<int32_t, int32_t>> progressCalls;
void RecordProgress(int32_t position, int32_t size) {
    progressCalls.emplace_back(position, size);
}

TEST_F(CipherStreamsTest, ProgressAtMultiplesOfItsSizeAndAtTheEnd) {
    EXPECT_EQ(CipherProgressSize, 64);
    EXPECT_EQ(OnCipherProgress, nullptr);
    OnCipherProgress = RecordProgress;
    progressCalls.clear();
    // 200 bytes give calls at 64, 128 and 192, plus one at the end; decryption then reads (200 / 8
    // + 1) * 8 = 208 bytes.
    std::string cipher = Run(BlowfishStreamEcb, std::string(200, 'p'), true);
    EXPECT_EQ(progressCalls,
              (std::vector<std::pair<int32_t, int32_t>>{{64, 200}, {128, 200}, {192, 200}, {200, 200}}));
    progressCalls.clear();
    Run(BlowfishStreamEcb, cipher, false);
    EXPECT_EQ(progressCalls,
              (std::vector<std::pair<int32_t, int32_t>>{{64, 208}, {128, 208}, {192, 208}, {208, 208}}));
    // The hook is global, so it is cleared before the next test runs.
    OnCipherProgress = nullptr;
}

TEST_F(CipherStreamsTest, ChainedModeRoundTripsBehindALeadingBlock) {
    for (size_t n : {0u, 7u, 8u, 9u, 23u, 64u}) {
        std::string plain(n, 'q');  // equal blocks: the chaining must still hide them
        std::string cipher = Run(BlowfishStreamCbc, plain, true);
        // The size is a leading block, n / 8 whole blocks and the final block: n = 0 gives 16, and
        // n = 23 gives 32.
        ASSERT_EQ(cipher.size(), (n / 8 + 2) * 8) << n;
        // Each cipher block is the plain block XOR the previous cipher block XOR the masks.
        std::string framed = plain.substr(0, n / 8 * 8) + std::string(n % 8, 'q') +
                             std::string(7 - n % 8, '\0') + static_cast<char>(n % 8);
        for (size_t k = 1; k < cipher.size() / 8; ++k)
            EXPECT_EQ(Xor(Xor(cipher.substr(8 * k, 8), cipher.substr(8 * (k - 1), 8)), Mask()),
                      framed.substr(8 * (k - 1), 8));
        EXPECT_EQ(Run(BlowfishStreamCbc, cipher, false), plain) << n;
    }
    // A lone leading block has no final block after it.
    EXPECT_THROW(Run(BlowfishStreamCbc, std::string(8, 'x'), false), ECipherException);
}

TEST_F(CipherStreamsTest, FileRoutinesRoundTripAndReplaceTheOutput) {
    testsupport::TempDir dir;
    std::string plain = "file content \xe9\0 with bytes";
    testsupport::WriteFile(dir / "plain", plain);
    testsupport::WriteFile(dir / "cipher", std::string(500, 'o'));  // emptied first
    BlowfishFileEcb(dir / "plain", dir / "cipher", key, true);
    EXPECT_EQ(testsupport::ReadFile(dir / "cipher"), Run(BlowfishStreamEcb, plain, true));
    BlowfishFileEcb(dir / "cipher", dir / "back", key, false);
    EXPECT_EQ(testsupport::ReadFile(dir / "back"), plain);
    BlowfishFileCbc(dir / "plain", dir / "chained", key, true);
    BlowfishFileCbc(dir / "chained", dir / "back", key, false);
    EXPECT_EQ(testsupport::ReadFile(dir / "back"), plain);
    // A missing input raises EFOpenError; an output in a folder that does not exist raises
    // EFCreateError.
    EXPECT_THROW(BlowfishFileEcb(dir / "missing", dir / "out", key, true), EFOpenError);
    EXPECT_THROW(BlowfishFileEcb(dir / "plain", dir / "no/such/folder", key, true), EFCreateError);
}

}  // namespace
