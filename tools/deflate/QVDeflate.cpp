// Compresses a file into a raw Deflate stream with the service's compressor, or inflates one
// (-d), and prints the seconds the work took in memory with the sizes in and out: the
// benchmark's measure.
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
        const auto start = std::chrono::steady_clock::now();
        std::string output;
        if (inflate) {
            InflateRaw(input.data(), input.size(), [&](const char* d, size_t n) { output.append(d, n); });
        } else {
            size_t pos = 0;  // read as the send phase reads a file, piece by piece
            DeflateRaw(
                [&](char* buf, size_t n) {
                    const size_t k = std::min(n, input.size() - pos);
                    std::memcpy(buf, input.data() + pos, k);
                    pos += k;
                    return k;
                },
                [&](const char* d, size_t n) { output.append(d, n); });
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::ofstream out(argv[argc - 1], std::ios::binary);
        if (!out.write(output.data(), static_cast<std::streamsize>(output.size())) || !out.flush())
            throw std::runtime_error(std::string("cannot write ") + argv[argc - 1]);
        std::printf("%.6f %zu %zu\n", took.count(), input.size(), output.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "QVDeflate: %s\n", e.what());
        return 1;
    }
    return 0;
}
