#include "platform/deflate/Deflate.h"

#include <zlib.h>

#include <cstring>
#include <memory>

#include "platform/sysutils/SysUtils.h"

namespace {

constexpr size_t kChunk = 256 * 1024;

// A work buffer left uninitialised: zeroing it would cost more than a small file's whole work.
class Buffer {
public:
    explicit Buffer(size_t size) : data_(new char[size]), size_(size) {}
    char* data() { return data_.get(); }
    size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> data_;
    size_t size_;
};

std::string ZlibText(const z_stream& z, int rc) {
    if (z.msg) return z.msg;
    return zError(rc);
}

}  // namespace

void DeflateRaw(const TByteSource& source, const TByteSink& sink) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) throw Exception("Erro ao compactar: " + ZlibText(z, rc));
    Buffer in(kChunk), out(kChunk);
    try {
        int flush = Z_NO_FLUSH;
        do {
            size_t n = source(in.data(), in.size());
            flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = static_cast<uInt>(n);
            do {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                rc = deflate(&z, flush);
                if (rc == Z_STREAM_ERROR) throw Exception("Erro ao compactar: " + ZlibText(z, rc));
                size_t produced = out.size() - z.avail_out;
                if (produced) sink(out.data(), produced);
            } while (z.avail_out == 0);
        } while (flush != Z_FINISH);
    } catch (...) {
        deflateEnd(&z);
        throw;
    }
    deflateEnd(&z);
}

void InflateRaw(const char* data, size_t size, const TByteSink& sink) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    int rc = inflateInit2(&z, -15);
    if (rc != Z_OK) throw Exception("Erro ao descompactar: " + ZlibText(z, rc));
    Buffer out(kChunk);
    try {
        const char* p = data;
        size_t left = size;
        rc = Z_OK;
        bool outputFull = false;
        while (rc != Z_STREAM_END) {
            // zlib counts in 32 bits: feed large inputs in slices.
            if (z.avail_in == 0 && !outputFull) {
                if (left == 0) throw Exception("Erro ao descompactar: fim inesperado dos dados");
                size_t slice = left > (1u << 30) ? (1u << 30) : left;
                z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
                z.avail_in = static_cast<uInt>(slice);
                p += slice;
                left -= slice;
            }
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                throw Exception("Erro ao descompactar: " + ZlibText(z, rc));
            size_t produced = out.size() - z.avail_out;
            outputFull = z.avail_out == 0;
            if (produced) sink(out.data(), produced);
            if (rc == Z_BUF_ERROR && z.avail_in != 0 && produced == 0)
                throw Exception("Erro ao descompactar: " + ZlibText(z, rc));
        }
    } catch (...) {
        inflateEnd(&z);
        throw;
    }
    inflateEnd(&z);
}

std::string DeflateRaw(const std::string& data) {
    std::string out;
    size_t pos = 0;
    DeflateRaw(
        [&](char* buf, size_t n) {
            size_t k = std::min(n, data.size() - pos);
            std::memcpy(buf, data.data() + pos, k);
            pos += k;
            return k;
        },
        [&](const char* d, size_t n) { out.append(d, n); });
    return out;
}

std::string InflateRaw(const std::string& data) {
    std::string out;
    InflateRaw(data.data(), data.size(), [&](const char* d, size_t n) { out.append(d, n); });
    return out;
}
