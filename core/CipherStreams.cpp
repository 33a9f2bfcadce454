/*
 * Frames whole streams for the block transform. Encrypt writes every whole 8-byte block of the
 * input, then a zero-filled final block carrying the remainder count in byte 7; Decrypt takes its
 * whole-block count from the caller and trims the final block by that byte. The ECB routines pass
 * no chain, the CBC routines an 8-byte chain that Step advances block by block.
 */
#include "core/CipherStreams.h"

#include <chrono>
#include <cstring>

#include "core/CipherCore.h"

TCipherProgress OnCipherProgress = nullptr;
// Zero or less stops the periodic calls; the final call still comes.
int32_t CipherProgressSize = 64;

namespace {

void ReadBlockBytes(TStream& input, uint8_t* block, size_t count) {
    if (input.Read(block, count) != count) throw ECipherException("Invalid file format");
}

void Progress(TStream& input, bool always) {
    if (!OnCipherProgress) return;
    int64_t position = input.Position();
    // Position is taken after the block is read, so with 64 the callback fires after every eighth
    // block.
    if (always || (CipherProgressSize > 0 && position % CipherProgressSize == 0))
        OnCipherProgress(static_cast<int32_t>(position), static_cast<int32_t>(input.Size()));
}

uint32_t MillisecondCounter() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// One block through the transform, chained when a chain value is given; the chain value then
// moves on to the block's cipher form.
void Step(const TBlowfishContext& context, uint8_t* chain, uint8_t block[8], bool encrypt) {
    if (!chain) return BlowfishBlock(context, block, encrypt);
    uint8_t cipher[8];
    // Deciphering overwrites the block with plain text, so its cipher form is kept for the next
    // chain value.
    if (!encrypt) std::memcpy(cipher, block, 8);
    BlowfishBlockCbc(context, chain, block, encrypt);
    std::memcpy(chain, encrypt ? block : cipher, 8);
}

void Encrypt(const TBlowfishContext& context, TStream& input, TStream& output, uint8_t* chain) {
    uint8_t block[8];
    int64_t size = input.Size();
    // The block count is fixed from the whole size: 20 bytes give two whole blocks and a final
    // block holding 4 bytes.
    for (int64_t i = 0; i < size / 8; ++i) {
        ReadBlockBytes(input, block, 8);
        Step(context, chain, block, true);
        output.WriteBuffer(block, 8);
        Progress(input, false);
    }
    std::memset(block, 0, sizeof block);
    uint8_t rest = static_cast<uint8_t>(size % 8);
    ReadBlockBytes(input, block, rest);
    // A remainder of 0 still makes a final block, so 16 bytes encrypt to 24.
    block[7] = rest;
    Step(context, chain, block, true);
    output.WriteBuffer(block, 8);
    Progress(input, true);
}

void Decrypt(const TBlowfishContext& context, TStream& input, TStream& output, uint8_t* chain,
             int64_t wholeBlocks) {
    uint8_t block[8];
    for (int64_t i = 0; i < wholeBlocks; ++i) {
        ReadBlockBytes(input, block, 8);
        Step(context, chain, block, false);
        output.WriteBuffer(block, 8);
        Progress(input, false);
    }
    ReadBlockBytes(input, block, 8);
    Step(context, chain, block, false);
    // Byte 7 holds 0-7 in every value encrypting writes; a larger count only comes from a damaged
    // value or a wrong key, and yields the seven bytes that can hold plain text.
    output.WriteBuffer(block, block[7] < 8 ? block[7] : 7);
    Progress(input, true);
}

}  // namespace

// Size / 8 - 1 leaves out the final block: 24 bytes give two whole blocks. Input shorter than 8
// bytes fails at the final read.
void BlowfishStreamEcb(TStream& input, TStream& output, const uint8_t key[16], bool encrypt) {
    TBlowfishContext context;
    BlowfishSetup(key, context);
    if (encrypt)
        Encrypt(context, input, output, nullptr);
    else
        Decrypt(context, input, output, nullptr, input.Size() / 8 - 1);
}

void BlowfishStreamCbc(TStream& input, TStream& output, const uint8_t key[16], bool encrypt) {
    TBlowfishContext context;
    BlowfishSetup(key, context);
    uint8_t chain[8];
    if (encrypt) {
        // Two clock readings fill the chain; enciphered, the block is written ahead of the data
        // and starts the chain.
        uint32_t first = MillisecondCounter(), second = MillisecondCounter();
        std::memcpy(chain, &first, 4);
        std::memcpy(chain + 4, &second, 4);
        BlowfishBlock(context, chain, true);
        output.WriteBuffer(chain, 8);
        Encrypt(context, input, output, chain);
    } else {
        ReadBlockBytes(input, chain, 8);
        // Less the leading and the final block; the leading block, read just before, becomes the
        // first chain value.
        Decrypt(context, input, output, chain, input.Size() / 8 - 2);
    }
}

void BlowfishFileEcb(const std::string& inputName, const std::string& outputName, const uint8_t key[16],
                     bool encrypt) {
    TFileStream input(inputName, TFileOpen::ReadDenyWrite);
    TFileStream output(outputName, TFileOpen::Create);
    BlowfishStreamEcb(input, output, key, encrypt);
}

void BlowfishFileCbc(const std::string& inputName, const std::string& outputName, const uint8_t key[16],
                     bool encrypt) {
    TFileStream input(inputName, TFileOpen::ReadDenyWrite);
    TFileStream output(outputName, TFileOpen::Create);
    BlowfishStreamCbc(input, output, key, encrypt);
}
