#include "platform/deflate/Deflate.h"

#include <libdeflate.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sysutils/SysUtils.h"

size_t InflateWholeLimit = size_t(1) << 20;

namespace {

constexpr size_t kChunk = 256 * 1024;

// A work buffer left uninitialised: zeroing it would cost more than a small file's whole work.
class Buffer {
public:
    explicit Buffer(size_t size) : data_(new char[size]), size_(size) {}
    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> data_;
    size_t size_;
};

std::string ZlibText(const z_stream& z, int rc) {
    if (z.msg) return z.msg;
    return zError(rc);
}

// Turns a whole raw stream into one that another may follow: its final block marked as not
// final and its end brought to a byte boundary by an empty stored block. zlib's inflate, stopping
// at every block's end, finds where the blocks are; size is the stream's uncompressed length.
void LeaveOpen(std::string& stream, size_t size) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    int rc = inflateInit2(&z, -15);
    if (rc != Z_OK) throw Exception("Erro ao compactar: " + ZlibText(z, rc));
    Buffer scratch(std::max<size_t>(size, 1));
    z.next_in = reinterpret_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(scratch.data());
    z.avail_out = static_cast<uInt>(scratch.size());
    size_t finalHeader = 0, end = 0;  // in bits from the stream's start
    for (;;) {
        rc = inflate(&z, Z_BLOCK);
        if (rc != Z_OK) break;
        if (!(z.data_type & 128)) continue;
        // At a block's end the consumed input is known to the bit.
        const size_t bit = 8 * (stream.size() - z.avail_in) - (z.data_type & 7);
        if (z.data_type & 64) {
            end = bit;
            break;
        }
        finalHeader = bit;
    }
    const bool sound = end != 0 && z.total_out == size;
    std::string why = ZlibText(z, rc == Z_OK ? Z_DATA_ERROR : rc);
    inflateEnd(&z);
    if (!sound) throw Exception("Erro ao compactar: " + why);
    stream[finalHeader / 8] = static_cast<char>(stream[finalHeader / 8] & ~(1 << (finalHeader % 8)));
    stream.resize((end + 7) / 8);
    if (const size_t used = end % 8) {
        stream.back() = static_cast<char>(stream.back() & ((1 << used) - 1));
        // The stored block's 3 header bits go where the last byte has room, else into a new byte.
        if (8 - used < 3) stream += '\0';
        stream.append("\0\0\xff\xff", 4);
    }
}

// One libdeflate compressor at its default level, reused for every piece a thread compresses.
class Deflater {
public:
    Deflater() : c_(libdeflate_alloc_compressor(6)) {
        if (!c_) throw Exception("Erro ao compactar: mem\xf3ria insuficiente");
    }
    ~Deflater() { libdeflate_free_compressor(c_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // A piece but the last is left open, so that the pieces' outputs in a row are one stream.
    std::string Compress(const char* data, size_t size, bool last) {
        std::string out(libdeflate_deflate_compress_bound(c_, size), '\0');
        const size_t n = libdeflate_deflate_compress(c_, data, size, out.data(), out.size());
        if (n == 0) throw Exception("Erro ao compactar: espa\xe7o de sa\xed" "da insuficiente");
        out.resize(n);
        if (!last) LeaveOpen(out, size);
        return out;
    }

private:
    libdeflate_compressor* c_;
};

// The input in pieces of kDeflatePieceSize; a shorter piece only at the end.
class PieceReader {
public:
    explicit PieceReader(const TByteSource& source) : source_(source) {}

    // Empty at the end of the input.
    std::unique_ptr<Buffer> Next(size_t& size) {
        auto piece = std::make_unique<Buffer>(kDeflatePieceSize);
        size = 0;
        while (!ended_ && size < piece->size()) {
            size_t n = source_(piece->data() + size, piece->size() - size);
            if (n == 0) ended_ = true;
            size += n;
        }
        return piece;
    }

private:
    const TByteSource& source_;
    bool ended_ = false;
};

struct Piece {
    std::unique_ptr<Buffer> input;
    size_t size = 0;
    bool last = false;
    std::string output;
    std::exception_ptr error;
    bool done = false;
};

// A fixed set of threads compressing queued pieces; the pieces come out in their order.
class PieceCompressor {
public:
    explicit PieceCompressor(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
    }
    ~PieceCompressor() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }
    PieceCompressor(const PieceCompressor&) = delete;
    PieceCompressor& operator=(const PieceCompressor&) = delete;

    size_t Pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }
    void Add(std::unique_ptr<Piece> piece) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(piece));
        }
        wake_.notify_one();
    }
    // Waits for the oldest piece; its compression error is raised here.
    std::string TakeOldest() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return queue_.front()->done; });
        std::unique_ptr<Piece> piece = std::move(queue_.front());
        queue_.pop_front();
        --next_;
        lock.unlock();
        if (piece->error) std::rethrow_exception(piece->error);
        return std::move(piece->output);
    }

private:
    void Work() {
        std::unique_ptr<Deflater> deflater;
        for (;;) {
            Piece* piece;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || next_ < queue_.size(); });
                if (stopping_) return;
                piece = queue_[next_++].get();
            }
            try {
                if (!deflater) deflater = std::make_unique<Deflater>();
                piece->output = deflater->Compress(piece->input->data(), piece->size, piece->last);
            } catch (...) {
                piece->error = std::current_exception();
            }
            piece->input.reset();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                piece->done = true;
            }
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<std::unique_ptr<Piece>> queue_;
    size_t next_ = 0;  // the first queued piece no thread has taken
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

unsigned Cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The whole stream in one buffer with libdeflate, faster than zlib where the buffer is small (a
// large fresh one costs more in page faults than libdeflate gains); false where zlib has to
// decide: a stream likely or found to be longer than the limit, or a damaged one, whose error
// zlib words.
bool InflateWhole(const char* data, size_t size, const TByteSink& sink) {
    if (size == 0 || size > InflateWholeLimit / 8) return false;
    // Deflate expands at most 1032 times; a longer stream costs one try of up to the limit.
    Buffer out(std::min(size * 1032 + 1024, InflateWholeLimit));
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    size_t used = 0, produced = 0;
    if (!d || libdeflate_deflate_decompress_ex(d.get(), data, size, out.data(), out.size(), &used, &produced) !=
                  LIBDEFLATE_SUCCESS)
        return false;
    if (produced) sink(out.data(), produced);
    return true;
}

void InflateThroughWindow(const char* data, size_t size, const TByteSink& sink) {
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

}  // namespace

void DeflateRaw(const TByteSource& source, const TByteSink& sink) {
    PieceReader reader(source);
    auto piece = std::make_unique<Piece>();
    piece->input = reader.Next(piece->size);
    size_t nextSize = 0;
    std::unique_ptr<Buffer> next;
    if (piece->size == kDeflatePieceSize) next = reader.Next(nextSize);
    if (nextSize == 0) {  // one piece: no threads
        std::string out = Deflater().Compress(piece->input->data(), piece->size, true);
        sink(out.data(), out.size());
        return;
    }
    const unsigned threads = Cores();
    const size_t inFlight = 2 * threads;  // keeps every thread busy while the oldest is written
    PieceCompressor compressor(threads);
    for (;;) {
        piece->last = nextSize == 0;
        const bool last = piece->last;
        compressor.Add(std::move(piece));
        while (compressor.Pending() >= inFlight || (last && compressor.Pending() > 0)) {
            std::string out = compressor.TakeOldest();
            sink(out.data(), out.size());
        }
        if (last) break;
        piece = std::make_unique<Piece>();
        piece->input = std::move(next);
        piece->size = nextSize;
        nextSize = 0;
        if (piece->size == kDeflatePieceSize) next = reader.Next(nextSize);
    }
}

void InflateRaw(const char* data, size_t size, const TByteSink& sink) {
    if (!InflateWhole(data, size, sink)) InflateThroughWindow(data, size, sink);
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
