// The size limit of outgoing files and the size-warning message, called on the worker directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/sysutils/Streams.h"
#include "support/Broker.h"
#include "support/TestSupport.h"
#include "support/Worker.h"

using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::ReadFile;

namespace {

TMemoryStream StreamOf(const std::string& bytes) {
    TMemoryStream s;
    s.WriteBuffer(bytes.data(), bytes.size());
    s.SetPosition(bytes.size() / 2);  // the check reads from the start whatever the position
    return s;
}

}  // namespace

// A copy in the error folder may be the only one left once the group goes: a name already taken
// there (by an earlier copy, or by a link another user planted) keeps what it holds, and the
// copy takes the name with the time, logged with both names.
TEST(SizeCheck, LimitEmptyFilesAndCopies) {
    enum Taken { Free, ByACopy, ByALink };
    struct Case {
        size_t size;
        int32_t limitKB;
        bool sent;
        const char* line;  // after "Enviando: Arquivo com ", before the path
        const char* copyIn;
        Taken taken = Free;
    } cases[] = {
        {0, 0, false, "0 bytes: ", "Saida"},
        {0, 100, false, "0 bytes: ", "Saida"},
        {0, 100, false, "0 bytes: ", "Saida", ByACopy},
        {0, 100, false, "0 bytes: ", "Saida", ByALink},
        {5, 0, true, nullptr, nullptr},
        {5, -3, true, nullptr, nullptr},
        {102400, 100, true, nullptr, nullptr},
        {102401, 100, false, "100 KB, ultrapassado o limite de 100 KB: ", "SaidaArquivosGrandes"},
        {102401, 100, false, "100 KB, ultrapassado o limite de 100 KB: ", "SaidaArquivosGrandes", ByACopy},
        {102401, 100, false, "100 KB, ultrapassado o limite de 100 KB: ", "SaidaArquivosGrandes", ByALink},
        {3 * 1024 + 512, 2, false, "3.5 KB, ultrapassado o limite de 2 KB: ", "SaidaArquivosGrandes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << c.limitKB << " taken " << c.taken);
        testsupport::WorkerSetup setup("http://127.0.0.1:1", false);
        setup.config.MaxFileSizeKB = c.limitKB;
        testsupport::TestWorker worker;
        setup.Attach(worker);
        const std::string path = setup.config.OutputDir + "arq.dat";
        const std::string bytes(c.size, 'z');
        const std::string elsewhere = setup.dir / "alheio";
        testsupport::WriteFile(elsewhere, "intacto");
        const std::string folder = c.copyIn ? setup.config.ErrorSubDir(c.copyIn) + "/" : std::string();
        if (c.taken == ByALink) std::filesystem::create_symlink(elsewhere, folder + "arq.dat");
        if (c.taken == ByACopy) testsupport::WriteFile(folder + "arq.dat", "antigo");
        TMemoryStream content = StreamOf(bytes);

        EXPECT_EQ(worker.CheckFileSize(content, path), c.sent);

        const std::string line = std::string("Enviando: Arquivo com ") + (c.line ? c.line : "") + path;
        if (c.sent) {
            EXPECT_EQ(content.Position(), 0);
            EXPECT_THAT(setup.lines, IsEmpty());
        } else if (c.taken == Free) {
            EXPECT_THAT(setup.lines, ElementsAre(line));
            const std::string copy = folder + "arq.dat";
            EXPECT_EQ(std::filesystem::symlink_status(copy).type(), std::filesystem::file_type::regular);
            EXPECT_EQ(ReadFile(copy), bytes);
        } else {
            std::vector<std::string> names;
            for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
            ASSERT_EQ(names.size(), 2u);
            const std::string taken = names[0] == "arq.dat" ? names[1] : names[0];
            EXPECT_THAT(taken, testing::MatchesRegex("arq\\.[0-9]{8}-[0-9]{6}\\.dat"));
            EXPECT_EQ(ReadFile(folder + taken), bytes);
            EXPECT_THAT(setup.lines, ElementsAre("Arquivo \"" + path + "\" guardado como \"" + folder + taken +
                                                     "\": j\xe1 existe \"" + folder + "arq.dat\"",
                                                 line));
            if (c.taken == ByACopy) {
                EXPECT_EQ(ReadFile(folder + "arq.dat"), "antigo");
            } else {
                EXPECT_TRUE(std::filesystem::is_symlink(folder + "arq.dat"));
            }
        }
        EXPECT_EQ(ReadFile(elsewhere), "intacto");
    }
}

// A missing subfolder is made in the error folder; an error folder that cannot be used (here a
// link, which is never followed) fails the check before any log line, and nothing is written
// where the link leads.
TEST(SizeCheck, MissingSubfolderIsMadeAndAnUnusableErrorFolderFailsWithoutLogLine) {
    testsupport::WorkerSetup setup("http://127.0.0.1:1", false);
    setup.config.MaxFileSizeKB = 1;
    testsupport::TestWorker worker;
    setup.Attach(worker);
    const std::string path = setup.config.OutputDir + "arq.dat";
    std::filesystem::remove_all(setup.config.ErrorDir);
    TMemoryStream empty = StreamOf("");
    EXPECT_FALSE(worker.CheckFileSize(empty, path));
    EXPECT_TRUE(std::filesystem::is_regular_file(setup.config.ErrorSubDir("Saida") + "/arq.dat"));
    setup.lines.clear();

    std::filesystem::remove_all(setup.config.ErrorDir);
    const std::string elsewhere = setup.dir / "alheia/";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_directory(elsewhere + "Saida");
    std::filesystem::create_directory_symlink(elsewhere, ExcludeTrailingPathDelimiter(setup.config.ErrorDir));
    for (size_t size : {0, 2000}) {
        TMemoryStream content = StreamOf(std::string(size, 'z'));
        try {
            worker.CheckFileSize(content, path);
            ADD_FAILURE() << size;
        } catch (const Exception& e) {
            EXPECT_THAT(e.Message(), testing::StartsWith("Cannot create file \"" + setup.config.ErrorDir));
        }
    }
    EXPECT_THAT(setup.lines, IsEmpty());
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere + "Saida"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "SaidaArquivosGrandes"));
}

// The warning's form and confirmation, over both transports.
class SizeWarning : public testing::TestWithParam<bool> {
protected:
    SizeWarning() : setup(broker.Url(), GetParam()) {
        setup.config.MaxFileSizeKB = 1;
        setup.Attach(worker);
        worker.CreateComponents();
        worker.LoginToBroker();
        broker.ClearRecord();
    }
    ~SizeWarning() override { worker.DestroyComponents(); }
    void Warn(const std::string& emails) {
        setup.config.SizeWarningEmails = emails;
        TMemoryStream content = StreamOf(std::string(2048, 'w'));
        worker.SendSizeWarning(content, setup.config.OutputDir + "grande.dat");
    }
    std::vector<std::string> Emails() {
        std::vector<std::string> items;
        auto posts = broker.RequestsTo("/receberarquivos");
        if (posts.empty()) return items;
        const std::string xml = posts.back().parts.at(1).data;
        for (size_t p = 0; (p = xml.find("<EMAIL", p)) != std::string::npos; ++p) {
            size_t close = xml.find('>', p);
            if (xml[close - 1] == '/') {
                items.push_back("");
                continue;
            }
            items.push_back(xml.substr(close + 1, xml.find("</EMAIL>", close) - close - 1));
        }
        return items;
    }
    testsupport::Broker broker;
    testsupport::WorkerSetup setup;
    testsupport::TestWorker worker;
};

INSTANTIATE_TEST_SUITE_P(Transport, SizeWarning, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WinInet" : "BuiltIn"; });

TEST_P(SizeWarning, RecipientLines) {
    struct Case {
        const char* emails;
        std::vector<std::string> items;  // empty: nothing is posted
    } cases[] = {
        {"", {}},
        {";", {}},
        {" \t ", {}},
        {"a@x.com;b@x.com", {"a@x.com", "b@x.com"}},
        {"a@x.com;", {"a@x.com"}},
        {";a@x.com", {"", "a@x.com"}},
        {" a@x.com ;;b@x.com;;", {" a@x.com ", "", "b@x.com", ""}},
        {" ; ", {" ", " "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.emails);
        broker.ClearRecord();
        Warn(c.emails);
        EXPECT_EQ(broker.RequestsTo("/receberarquivos").size(), c.items.empty() ? 0u : 1u);
        EXPECT_EQ(Emails(), c.items);
    }
}

TEST_P(SizeWarning, ConfirmationIgnoresLetterCase) {
    struct Case {
        const char* fault;
        bool accepted;
    } cases[] = {
        {"", true},         {"value:emailaviso", true}, {"value:EMAILAVISO", true},
        {"missing", false}, {"wrong", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        broker.SetFault("conf", c.fault);
        if (c.accepted) {
            EXPECT_NO_THROW(Warn("a@x.com"));
        } else {
            try {
                Warn("a@x.com");
                ADD_FAILURE() << "no exception";
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), "Header de confirma\xe7\xe3o do arquivo de e-mail inv\xe1lido.");
            }
        }
    }
}

TEST_P(SizeWarning, FormWithOrgCodeLast) {
    setup.config.BOrgCode = "  ";
    Warn("a@x.com");
    setup.config.BOrgCode = "B1";
    Warn("a@x.com");
    auto posts = broker.RequestsTo("/receberarquivos");
    ASSERT_EQ(posts.size(), 2u);
    std::vector<std::string> names[2];
    for (int i = 0; i < 2; ++i)
        for (auto& p : posts[i].parts) names[i].push_back(p.name);
    EXPECT_THAT(names[0], ElementsAre("EMailAviso", "Arquivo1"));
    EXPECT_THAT(names[1], ElementsAre("EMailAviso", "Arquivo1", "QVPontraBOrgCode"));
    EXPECT_EQ(posts[1].Field("QVPontraBOrgCode"), "B1");
    EXPECT_EQ(posts[1].parts[1].filename, "EMailAviso.xml");
    EXPECT_EQ(broker.ReceivedFile("EMailAviso.xml"), posts[1].parts[1].data);
}
