// Compresses a file into a raw Deflate stream with the service's compressor, or inflates one
// (-d), from memory into the output file, and prints the seconds that took with the sizes in and
// out: the benchmark's measure.
//   QVDeflate [-d] INPUT OUTPUT
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "platform/deflate/Deflate.h"

int main(int argc, char** argv) {
    const bool inflate = argc == 4 && std::strcmp(argv[1], "-d") == 0;
    if (argc != 3 && !inflate) {
        std::fprintf(stderr, "usage: QVDeflate [-d] INPUT OUTPUT\n");
        return 2;
    }
    try {
        std::ifstream in(argv[argc - 2], std::ios::binary);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[argc - 2]);
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        FILE* out = std::fopen(argv[argc - 1], "wb");
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[argc - 1]);
        size_t written = 0;  // straight into the file, as the service writes a received file
        const TByteSink sink = [&](const char* d, size_t n) {
            if (std::fwrite(d, 1, n, out) != n) throw std::runtime_error("write failed");
            written += n;
        };
        const auto start = std::chrono::steady_clock::now();
        if (inflate) {
            InflateRaw(input.data(), input.size(), sink);
        } else {
            size_t pos = 0;  // read as the send phase reads a file, piece by piece
            DeflateRaw(
                [&](char* buf, size_t n) {
                    const size_t k = std::min(n, input.size() - pos);
                    std::memcpy(buf, input.data() + pos, k);
                    pos += k;
                    return k;
                },
                sink);
        }
        if (std::fclose(out) != 0) throw std::runtime_error(std::string("cannot write ") + argv[argc - 1]);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%.6f %zu %zu\n", took.count(), input.size(), written);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "QVDeflate: %s\n", e.what());
        return 1;
    }
    return 0;
}
