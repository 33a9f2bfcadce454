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

size_t InflateWholeLimit = size_t(512) << 20;

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kWindow = 32 * 1024;  // what a Deflate match may reach back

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

// One zlib compressor at the default level, reused for every piece a thread compresses.
class Deflater {
public:
    Deflater() {
        std::memset(&z_, 0, sizeof z_);
        int rc = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) throw Exception("Erro ao compactar: " + ZlibText(z_, rc));
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // A piece primed with the bytes before it and ended on a byte boundary (sync flush), so
    // that the pieces' outputs in a row are one stream; the last one ends the stream.
    std::string Compress(const char* data, size_t size, const std::string& dictionary, bool last) {
        int rc = deflateReset(&z_);
        if (rc == Z_OK && !dictionary.empty())
            rc = deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(dictionary.data()),
                                      static_cast<uInt>(dictionary.size()));
        if (rc != Z_OK) throw Exception("Erro ao compactar: " + ZlibText(z_, rc));
        std::string out(deflateBound(&z_, static_cast<uLong>(size)) + 16, '\0');
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(size);
        size_t produced = 0;
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
            z_.avail_out = static_cast<uInt>(out.size() - produced);
            rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) throw Exception("Erro ao compactar: " + ZlibText(z_, rc));
            produced = out.size() - z_.avail_out;
            if (z_.avail_out != 0) break;  // the flush is complete
            out.resize(out.size() * 2);
        }
        out.resize(produced);
        return out;
    }

private:
    z_stream z_;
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
    std::string dictionary;  // the input's last 32 KB before this piece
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
                piece->output = deflater->Compress(piece->input->data(), piece->size, piece->dictionary, piece->last);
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

// The whole stream in one buffer with libdeflate, faster than zlib; false where zlib has to
// decide: a stream longer than the limit, or a damaged one, whose error zlib words.
bool InflateWhole(const char* data, size_t size, const TByteSink& sink) {
    if (size == 0) return false;
    // Deflate expands at most 1032 times. Only the pages written are ever backed by memory.
    const size_t room = size > InflateWholeLimit / 1032 ? InflateWholeLimit : size * 1032 + 1024;
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!d) return false;
    Buffer out(room);
    size_t used = 0, produced = 0;
    if (libdeflate_deflate_decompress_ex(d.get(), data, size, out.data(), out.size(), &used, &produced) !=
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
        std::string out = Deflater().Compress(piece->input->data(), piece->size, std::string(), true);
        sink(out.data(), out.size());
        return;
    }
    const unsigned threads = Cores();
    const size_t inFlight = 2 * threads;  // keeps every thread busy while the oldest is written
    PieceCompressor compressor(threads);
    for (;;) {
        piece->last = nextSize == 0;
        std::string dictionary(piece->input->data() + piece->size - std::min(piece->size, kWindow),
                               std::min(piece->size, kWindow));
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
        piece->dictionary = std::move(dictionary);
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
