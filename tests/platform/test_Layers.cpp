// The small layers: thread, raw Deflate, XML document, folder search.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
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

TEST(Thread, SuspendedUntilResumedAndEndsOnTerminate) {
    TCountingThread t;
    EXPECT_EQ(t.loops, 0);
    t.Resume();
    while (t.loops.load() < 2) std::this_thread::yield();
    t.Terminate();
    EXPECT_EQ(t.WaitFor(), 7u);
    EXPECT_TRUE(t.Finished());
    EXPECT_EQ(t.FatalException(), nullptr);
}

TEST(Thread, KeepsTheFatalError) {
    TCountingThread t;
    t.fail = true;
    t.Resume();
    t.WaitFor();
    ASSERT_NE(t.FatalException(), nullptr);
    try {
        std::rethrow_exception(t.FatalException());
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
}

TEST(Deflate, RawStreamsRoundTripAndInteroperate) {
    std::mt19937 rng(1);
    std::string noise(300000, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    for (const std::string& data : {std::string(), std::string("abc"), std::string(1 << 20, 'x'), noise}) {
        std::string packed = DeflateRaw(data);
        EXPECT_EQ(InflateRaw(packed), data);
        // Raw stream: no zlib header, so a plain zlib reader with windowBits -15 reads it.
        z_stream z{};
        inflateInit2(&z, -15);
        std::string out(data.size() + 1, '\0');
        z.next_in = reinterpret_cast<Bytef*>(packed.data());
        z.avail_in = static_cast<uInt>(packed.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(z.total_out, data.size());
        inflateEnd(&z);
    }
}

TEST(Deflate, CorruptOrTruncatedInputFails) {
    std::string packed = DeflateRaw(std::string(100000, 'q') + "tail");
    EXPECT_THROW(InflateRaw(packed.substr(0, packed.size() / 2)), Exception);
    EXPECT_THROW(InflateRaw(std::string("\xff\xff\xff\xff garbage", 12)), Exception);
    EXPECT_THROW(InflateRaw(std::string()), Exception);
}

TEST(XmlDocument, EscapesTextAndWritesLatin1WithReferences) {
    TXmlDocument doc;
    TXmlElement root = doc.SetDocumentElement("R");
    TXmlElement a = root.AppendElement("A");
    a.SetAttribute("Tipo", "String");
    a.SetText("x<y>&\"\xe7\x80");  // ç is Latin-1, € is not
    root.AppendElement("E");
    std::string xml = doc.Save();
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
              "<R><A Tipo=\"String\">x&lt;y&gt;&amp;\"\xe7&#8364;</A><E/></R>\n");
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
    for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
}

TEST(FindFiles, FiltersHiddenFilesAndFolders) {
    testsupport::TempDir tmp;
    for (const char* n : {"a.oki", ".b.oki", "c.txt"}) testsupport::WriteFile(tmp / n, "x");
    ForceDirectories(tmp / "d.oki");
    auto all = FindFiles(tmp.Path(), "*.oki", TSearchFilter::Everything);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{".b.oki", "a.oki", "d.oki"}));
    auto plain = FindFiles(tmp.Path(), "*.*", TSearchFilter::PlainFiles);
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(plain, (std::vector<std::string>{"a.oki", "c.txt"}));
    EXPECT_TRUE(FindFiles(tmp / "missing", "*.*", TSearchFilter::Everything).empty());
}

TEST(FindFiles, GroupMembersShareTheStemLiterally) {
    testsupport::TempDir tmp;
    for (const char* n :
         {"a*b", "A*B.txt", "a*b.oki.bak", "axb.txt", "a*bc.txt", "a*", "\xc3\x87x.TXT", "\xc3\xa7x"})
        testsupport::WriteFile(tmp / n, "x");
    auto group = FindGroupFiles(tmp.Path(), "a*b");
    std::sort(group.begin(), group.end());
    EXPECT_EQ(group, (std::vector<std::string>{"A*B.txt", "a*b", "a*b.oki.bak"}));
    group = FindGroupFiles(tmp.Path(), "\xe7x");
    std::sort(group.begin(), group.end());
    EXPECT_EQ(group, (std::vector<std::string>{"\xc7x.TXT", "\xe7x"}));
    EXPECT_TRUE(FindGroupFiles(tmp.Path(), "a*b.t").empty());
}

TEST(FindFiles, NamesOnDiskAreUtf8AndComeBackInWindows1252) {
    testsupport::TempDir tmp;
    for (const char* n : {"\xc3\x87.txt", "c.txt", "\xc5\x82.txt"}) testsupport::WriteFile(tmp / n, "x");
    EXPECT_EQ(FindFiles(tmp.Path(), "\xe7.*", TSearchFilter::Everything),
              std::vector<std::string>{"\xc7.txt"});
    auto all = FindFiles(tmp.Path(), "*.TXT", TSearchFilter::PlainFiles);
    std::sort(all.begin(), all.end());
    // A letter Windows-1252 lacks reads as "?".
    EXPECT_EQ(all, (std::vector<std::string>{"?.txt", "c.txt", "\xc7.txt"}));
}
