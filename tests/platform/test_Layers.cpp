// The small layers: thread, raw Deflate, XML document, folder search.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "platform/deflate/Deflate.h"
#include "platform/fs/FindFiles.h"
#include "platform/sysutils/SysUtils.h"
#include "platform/thread/Thread.h"
#include "platform/xml/XmlDocument.h"
#include "support/TestSupport.h"

namespace {

class TCountingThread : public TThread {
public:
    TCountingThread() : TThread(true) {}
    bool fail = false;
    std::atomic<int> loops{0};

protected:
    void Execute() override {
        while (!Terminated()) {
            ++loops;
            if (fail) throw Exception("boom");
            SetReturnValue(7);
            std::this_thread::yield();
        }
    }
};

}  // namespace

// Waits for at least two passes of the loop, so SetReturnValue(7) has surely run once before the
// thread is asked to stop.
TEST(Thread, SuspendedUntilResumedAndEndsOnTerminate) {
    TCountingThread t;
    EXPECT_EQ(t.loops, 0);
    t.Resume();
    while (t.loops.load() < 2) std::this_thread::yield();
    // Terminate only sets the flag that Execute polls, so the thread ends at its next loop check
    // rather than at once.
    t.Terminate();
    // WaitFor blocks until Execute has returned and gives back the last value passed to
    // SetReturnValue.
    EXPECT_EQ(t.WaitFor(), 7u);
    EXPECT_TRUE(t.Finished());
    EXPECT_EQ(t.FatalException(), nullptr);
}

// With fail set before Resume, the first pass throws before any return value is set; the thread
// keeps the exception instead of letting it escape.
TEST(Thread, KeepsTheFatalError) {
    TCountingThread t;
    t.fail = true;
    t.Resume();
    t.WaitFor();
    ASSERT_NE(t.FatalException(), nullptr);
    try {
        // Rethrowing the kept exception_ptr shows that the stored object is the thrown Exception
        // with its message intact.
        std::rethrow_exception(t.FatalException());
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
}

namespace {

// A plain zlib reader with windowBits -15: what the broker is known to read.
std::string ZlibInflate(const std::string& packed) {
    // Value-initialising the z_stream leaves zalloc, zfree and opaque null, which makes zlib use
    // its default allocator.
    z_stream z{};
    // A negative windowBits asks zlib for a raw Deflate stream with no header or checksum and a 32
    // KiB window.
    inflateInit2(&z, -15);
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    // Drains the output 64 KiB at a time while inflate reports progress; the loop ends on
    // Z_STREAM_END, or on an error such as Z_BUF_ERROR when the input runs out before the end
    // marker.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // What inflate produced is the buffer size less the space it left unused.
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the stream's end";
    return out;
}

// The data given at most `read` bytes a call.
TByteSource SourceOf(const std::string& data, size_t read = SIZE_MAX) {
    // The read position lives in a shared_ptr so every copy of the returned lambda advances the
    // same offset; `data` is captured by reference and must outlive the source.
    auto pos = std::make_shared<size_t>(0);
    return [&data, pos, read](char* buf, size_t n) {
        // Each call gives the smallest of the request, the read cap and what is left, and 0 once
        // the data is used up. For example, 10 bytes with read 4 come back as 4, 4, 2, then 0.
        size_t k = std::min({n, read, data.size() - *pos});
        std::memcpy(buf, data.data() + *pos, k);
        *pos += k;
        return k;
    };
}

std::string Deflate(const std::string& data, size_t read) {
    std::string out;
    // The read cap lets the round trip be checked with source reads that are not aligned to the
    // piece size.
    DeflateRaw(SourceOf(data, read), [&](const char* d, size_t n) { out.append(d, n); });
    return out;
}

std::string Noise(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    // Each byte is the low 8 bits of a seeded Mersenne Twister draw, so the data is reproducible
    // yet hardly compresses.
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Lines of an integration file.
std::string Text(size_t size, unsigned seed = 3) {
    std::mt19937 rng(seed);
    std::string s;
    // Each line starts with the running length of the text, so no two lines are equal; the other
    // fields come from the seeded generator.
    while (s.size() < size)
        s += std::to_string(s.size()) + ";PEDIDO-" + std::to_string(rng() % 99999) + ";" +
             std::to_string(rng() % 1000) + ";SP\r\n";
    // Cutting the last line short makes the size exact, so callers can place the data precisely
    // against piece boundaries.
    s.resize(size);
    return s;
}

std::string ZlibDeflate(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case output size, so one deflate call with Z_FINISH can always
    // complete; the string is then shrunk to total_out.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The bit of its last byte at which a whole stream ends (0: at a byte's end): zlib, asked to stop
// at every block's end, tells where the final block's ends.
unsigned EndBit(const std::string& packed, size_t size) {
    z_stream z{};
    inflateInit2(&z, -15);
    // One byte more than the expected output means the output space never runs out before the
    // final block's end is reached.
    std::string out(size + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    size_t end = 0;
    // Z_BLOCK makes inflate return at each block boundary. In data_type, 128 means it stopped just
    // after an end-of-block code, and 64 means that block was the last one.
    while (inflate(&z, Z_BLOCK) == Z_OK)
        if ((z.data_type & 128) && (z.data_type & 64)) {
            // The bits consumed are 8 per byte taken, less the unused bits left in the last byte
            // (the low three bits of data_type). For example, 100 bytes taken with 3 bits unused
            // gives 797, and 797 % 8 = 5.
            end = 8 * (packed.size() - z.avail_in) - (z.data_type & 7);
            break;
        }
    inflateEnd(&z);
    // An end of 0 would mean the final block's end was never found.
    EXPECT_NE(end, 0u);
    return static_cast<unsigned>(end % 8);
}

// Every inflate through zlib's small window instead of one whole buffer.
struct WindowedInflate {
    // Keeps the global limit so the destructor can restore it even when an expectation fails
    // mid-scope; setting it to 0 sends every inflate down the windowed path.
    size_t saved = InflateWholeLimit;
    WindowedInflate() { InflateWholeLimit = 0; }
    ~WindowedInflate() { InflateWholeLimit = saved; }
};

}  // namespace

TEST(Deflate, RawStreamsRoundTripAndInteroperate) {
    const size_t piece = kDeflatePieceSize;
    // Three pieces plus an odd remainder, so the last piece is partial; the cases below slice it
    // around the first piece boundary.
    const std::string text = Text(3 * piece + 12345);
    const struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"empty", std::string()},
        {"tiny", "abc"},
        {"one piece less a byte", text.substr(0, piece - 1)},
        {"one piece", text.substr(0, piece)},
        {"one piece and a byte", text.substr(0, piece + 1)},
        {"odd-sized, several pieces", text},
        {"repeated byte", std::string(5 * piece + 7, 'x')},
        {"incompressible", Noise(2 * piece + piece / 2 + 3, 1)},
        {"longer than one whole inflate", std::string(InflateWholeLimit + 7, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each input is compressed twice, once with reads of 65537 bytes, which are not aligned to
        // pieces, and once with reads of exactly one piece.
        for (size_t read : {size_t(65537), piece}) {
            const std::string packed = Deflate(c.data, read);
            // The same packed stream must come back through plain zlib, through InflateRaw's
            // whole-buffer path and, once `windowed` is in scope, through its windowed path.
            EXPECT_EQ(ZlibInflate(packed), c.data);
            EXPECT_EQ(InflateRaw(packed), c.data);
            WindowedInflate windowed;
            EXPECT_EQ(InflateRaw(packed), c.data);
        }
    }
}

// A piece's stream is joined to the next one at the bit where it ends, with a stored block
// whose place differs for each of the eight: texts whose first piece ends at every one of them,
// five each, read back whole.
TEST(Deflate, PiecesJoinAtEveryBitOffset) {
    int seen[8] = {};
    // fewest is the smallest per-bit count, so the loop runs until every one of the eight end bits
    // has been hit five times.
    auto fewest = [&] { return *std::min_element(std::begin(seen), std::end(seen)); };
    // The 1000-seed cap keeps the loop finite should some bit never turn up; the final checks then
    // report the shortfall.
    for (unsigned seed = 1; seed < 1000 && fewest() < 5; ++seed) {
        // Both the seed and the length change per iteration, so each first piece has different
        // content and hence a different end bit.
        const std::string data = Text(kDeflatePieceSize + 4096 + seed, seed);
        const std::string first = data.substr(0, kDeflatePieceSize);
        // Compressing the first piece alone tells at which bit of its last byte its stream ends.
        const unsigned bit = EndBit(DeflateRaw(first), first.size());
        // Texts whose end bit already has five examples are skipped, so each bit is tested exactly
        // five times.
        if (seen[bit] >= 5) continue;
        ++seen[bit];
        SCOPED_TRACE("seed " + std::to_string(seed) + ", bit " + std::to_string(bit));
        const std::string packed = DeflateRaw(data);
        EXPECT_EQ(ZlibInflate(packed), data);
        EXPECT_EQ(InflateRaw(packed), data);
    }
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_EQ(seen[bit], 5) << "texts whose first piece ends at bit " << bit;
}

TEST(Deflate, PiecesKeepZlibsCompression) {
    // Text over many pieces: at most 2% above zlib's one stream at its default level.
    const std::string data = Text(8 * kDeflatePieceSize + 999);
    // The output is compared against zlib's single stream at its default level, with 2% allowed
    // for the cost of splitting into pieces.
    const double ours = static_cast<double>(DeflateRaw(data).size());
    EXPECT_LE(ours, 1.02 * static_cast<double>(ZlibDeflate(data).size()));
}

TEST(Deflate, CorruptOrTruncatedInputFails) {
    const std::string single = DeflateRaw(std::string(100000, 'q') + "tail");
    const std::string pieces = DeflateRaw(Text(3 * kDeflatePieceSize));
    // Damaged where one piece meets the next: the empty stored block's length check fails.
    std::string damaged = pieces;
    // The bytes 00 00 FF FF are an empty stored block's length field and its ones' complement,
    // which is where one piece meets the next.
    const size_t join = damaged.find(std::string("\0\0\xff\xff", 4));
    ASSERT_NE(join, std::string::npos);
    // Overwriting the last complement byte makes the two length fields disagree.
    damaged[join + 3] = 'x';
    // Covers a truncated single stream, a stream with its last 3 bytes cut off, the damaged join,
    // plain garbage, and empty input.
    const std::string inputs[] = {single.substr(0, single.size() / 2), pieces.substr(0, pieces.size() - 3), damaged,
                                  std::string("\xff\xff\xff\xff garbage", 12), std::string()};
    for (bool windowed : {false, true}) {
        // The pointer is null in the first pass, so the whole-buffer path runs; in the second pass
        // the guard switches every inflate to the windowed path until the end of that pass.
        std::unique_ptr<WindowedInflate> mode(windowed ? new WindowedInflate : nullptr);
        for (const std::string& input : inputs) {
            try {
                InflateRaw(input);
                ADD_FAILURE() << "inflated a damaged stream of " << input.size() << " bytes";
            } catch (const Exception& e) {
                // rfind with position 0 only matches at the start, so this checks that the message
                // begins with the prefix.
                EXPECT_EQ(std::string(e.what()).rfind("Erro ao descompactar: ", 0), 0u) << e.what();
            }
        }
    }
}

TEST(Deflate, FailingSourceOrSinkStopsTheCompression) {
    const std::string data = Text(40 * kDeflatePieceSize);
    const TByteSource source = SourceOf(data);
    size_t given = 0;
    EXPECT_THROW(DeflateRaw(
                     [&](char* buf, size_t n) {
                         // The source throws only after more than 20 pieces have been read, so the
                         // failure hits in the middle of the compression.
                         if (given > 20 * kDeflatePieceSize) throw Exception("disco");
                         size_t k = source(buf, n);
                         given += k;
                         return k;
                     },
                     [](const char*, size_t) {}),
                 Exception);
    size_t written = 0;
    EXPECT_THROW(DeflateRaw(SourceOf(data),
                            [&](const char*, size_t n) {
                                written += n;
                                // The sink throws once more than a quarter of a piece has been
                                // written, which is well before the 40-piece input is finished.
                                if (written > kDeflatePieceSize / 4) throw Exception("rede");
                            }),
                 Exception);
}

TEST(XmlDocument, EscapesTextAndWritesLatin1WithReferences) {
    TXmlDocument doc;
    TXmlElement root = doc.SetDocumentElement("R");
    TXmlElement a = root.AppendElement("A");
    a.SetAttribute("Tipo", "String");
    a.SetText("x<y>&\"\xe7\x80");  // ç is Latin-1, € is not
    root.AppendElement("E");
    std::string xml = doc.Save();
    // <, > and & become entities while the double quote in text stays as it is; the Latin-1 byte
    // is written raw, a character outside Latin-1 becomes a numeric reference, and an empty
    // element is self-closed.
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
              "<R><A Tipo=\"String\">x&lt;y&gt;&amp;\"\xe7&#8364;</A><E/></R>\n");
    // A document accepts only one root element, so a second SetDocumentElement throws.
    EXPECT_THROW(doc.SetDocumentElement("S"), Exception);
}

TEST(FindFiles, WindowsMatchingRules) {
    struct Case {
        const char* name;
        const char* mask;
        bool match;
    } cases[] = {
        {"a.oki", "*.oki", true},         {"A.OKI", "*.oki", true},     {"a.okix", "*.oki", false},
        {"a.oki.bak", "*.oki", false},    {"a", "*.*", true},           {".hidden", "*.*", true},
        {"123_x.txt", "123_x.*", true},   {"123_X", "123_x.*", true},   {"123_x.txt.bak", "123_x.*", true},
        {"123_xy.txt", "123_x.*", false}, {"\xc7.txt", "\xe7.*", true}, {".", "*.*", false},
    };
    // Matching ignores case; "*.oki" needs .oki to end the name; "*.*" matches names without a dot
    // and names that start with one, but not "."; and "stem.*" also matches the bare stem and any
    // longer tail after its dot.
    for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
}

TEST(FindFiles, FiltersHiddenFilesAndFolders) {
    testsupport::TempDir tmp;
    for (const char* n : {"a.oki", ".b.oki", "c.txt"}) testsupport::WriteFile(tmp / n, "x");
    ForceDirectories(tmp / "d.oki");
    // Everything keeps dot-named files and folders: ".b.oki" and the folder "d.oki" both match.
    auto all = FindFiles(tmp.Path(), "*.oki", TSearchFilter::Everything);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{".b.oki", "a.oki", "d.oki"}));
    // PlainFiles drops both dot-named entries and folders.
    auto plain = FindFiles(tmp.Path(), "*.*", TSearchFilter::PlainFiles);
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(plain, (std::vector<std::string>{"a.oki", "c.txt"}));
    // A missing folder gives an empty list rather than an error.
    EXPECT_TRUE(FindFiles(tmp / "missing", "*.*", TSearchFilter::Everything).empty());
}

TEST(FindFiles, GroupMembersShareTheStemLiterally) {
    testsupport::TempDir tmp;
    for (const char* n :
         {"a*b", "A*B.txt", "a*b.oki.bak", "axb.txt", "a*bc.txt", "a*", "\xc3\x87x.TXT", "\xc3\xa7x"})
        testsupport::WriteFile(tmp / n, "x");
    // A group holds the stem itself and names that continue it with a dot. The '*' in a stem is
    // matched literally, so "axb.txt" stays out, as do "a*bc.txt" and "a*".
    const TFolderSnapshot folder(tmp.Path());
    auto group = folder.Group("a*b");
    std::sort(group.begin(), group.end());
    EXPECT_EQ(group, (std::vector<std::string>{"A*B.txt", "a*b", "a*b.oki.bak"}));
    // The stem is given in single-byte form while the files were written with UTF-8 names; both
    // case forms come back in single-byte form.
    group = folder.Group("\xe7x");
    std::sort(group.begin(), group.end());
    EXPECT_EQ(group, (std::vector<std::string>{"\xc7x.TXT", "\xe7x"}));
    // No name is "a*b.t" or starts with "a*b.t.", so the group is empty.
    EXPECT_TRUE(folder.Group("a*b.t").empty());
}

TEST(FindFiles, ASnapshotAnswersFromOneReading) {
    testsupport::TempDir tmp;
    for (const char* n : {"g.oki", "g.txt", "g.txt.oki", "g.txt.bak", "gx.txt", ".g", "h.OKI"})
        testsupport::WriteFile(tmp / n, "x");
    ForceDirectories(tmp / "g.d");
    TFolderSnapshot folder(tmp.Path());
    // The snapshot read the folder in its constructor, so a file created afterwards is absent from
    // every answer.
    testsupport::WriteFile(tmp / "g.late", "x");  // after the reading: not seen
    // Every search keeps the order of the one reading, as the folder search gives it.
    const std::vector<std::string> order = FindFiles(tmp.Path(), "*.*", TSearchFilter::Everything);
    // Filters the fresh listing down to the expected names, so each comparison also checks that
    // the snapshot keeps the listing's order; "g.late" drops out because it is never among the
    // names.
    auto inOrder = [&](std::vector<std::string> names) {
        std::vector<std::string> expected;
        for (auto& n : order)
            if (std::find(names.begin(), names.end(), n) != names.end()) expected.push_back(n);
        return expected;
    };
    // The group ignores case and includes the folder "g.d", while "gx.txt" and ".g" lack the stem
    // followed by a dot.
    EXPECT_EQ(folder.Group("G"), inOrder({"g.oki", "g.txt", "g.txt.oki", "g.txt.bak", "g.d"}));
    EXPECT_EQ(folder.Group("g.txt"), inOrder({"g.txt", "g.txt.oki", "g.txt.bak"}));
    // An empty stem matches names that begin with a dot.
    EXPECT_EQ(folder.Group(""), inOrder({".g"}));
    EXPECT_EQ(folder.Find("*.oki", TSearchFilter::Everything), inOrder({"g.oki", "g.txt.oki", "h.OKI"}));
    EXPECT_EQ(folder.Find("*.*", TSearchFilter::PlainFiles),
              inOrder({"g.oki", "g.txt", "g.txt.oki", "g.txt.bak", "gx.txt", "h.OKI"}));
    // What the owner removed is gone from every search.
    folder.Forget("g.txt.oki");
    // Forgetting a name the snapshot never held does nothing.
    folder.Forget("not-there");
    EXPECT_EQ(folder.Group("g.txt"), inOrder({"g.txt", "g.txt.bak"}));
    EXPECT_EQ(folder.Find("*.oki", TSearchFilter::Everything), inOrder({"g.oki", "h.OKI"}));
    // A snapshot of a missing folder is empty rather than failing.
    EXPECT_TRUE(TFolderSnapshot(tmp / "missing").Group("g").empty());
}

TEST(FindFiles, NamesOnDiskAreUtf8AndComeBackInWindows1252) {
    testsupport::TempDir tmp;
    for (const char* n : {"\xc3\x87.txt", "c.txt", "\xc5\x82.txt"}) testsupport::WriteFile(tmp / n, "x");
    // The mask is given in single-byte form and matches the UTF-8 name on disk, which comes back
    // converted to single-byte form.
    EXPECT_EQ(FindFiles(tmp.Path(), "\xe7.*", TSearchFilter::Everything),
              std::vector<std::string>{"\xc7.txt"});
    auto all = FindFiles(tmp.Path(), "*.TXT", TSearchFilter::PlainFiles);
    std::sort(all.begin(), all.end());
    // A letter Windows-1252 lacks reads as "?".
    EXPECT_EQ(all, (std::vector<std::string>{"?.txt", "c.txt", "\xc7.txt"}));
}
