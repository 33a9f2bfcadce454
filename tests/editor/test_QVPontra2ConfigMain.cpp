// The configuration editor's dialog, run in-process from a temporary program folder, and the real
// program once in editor service mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "QVSettings.h"
#include "core/PontraCrypto.h"
#include "core/QVPontra2Config.h"
#include "core/md5.h"
#include "editor/PathEdit.h"
#include "editor/QVPontra2ConfigMain.h"
#include "gui/AnsiText.h"
#include "platform/fs/VolumeInfo.h"
#include "platform/inifile/IniFile.h"
#include "platform/sysutils/SysUtils.h"
#include "support/ServiceSupport.h"
#include "support/TestSupport.h"

// Failures print the text, not its bytes.
void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Turns a Windows-1252 byte string into the QString a box holds, through FromAnsi, so tests type
// paths and accented texts as the dialog receives them.
QString U(const char* ansi) {
    return FromAnsi(ansi);
}

// One message box the form raised. Its text is turned back to Windows-1252, so expectations can be
// written as byte strings like the captions.
struct Shown {
    TMessageKind kind;
    std::string text;  // Windows-1252
};

// Each test gets a fresh temporary program folder and a form whose message boxes go to a callback
// instead of the screen. The callback records them and answers questions from the answer field.
class EditorTest : public ::testing::Test {
protected:
    TempDir dir;
    // Every box raised since the last clear, in order. Save clears it, so counts and LastError see
    // one click only.
    std::vector<Shown> messages;

    // The two INI files the form chooses between inside the program folder, one for the service
    // flavour and one for the normal-application flavour.
    std::string ServiceIni() const { return dir / ServiceIniName; }
    std::string ClientIni() const { return dir / ClientIniName; }

    // Forms opened here take the temporary folder as their program folder, where they look for
    // both INI files and make the default folders.
    std::unique_ptr<TQVPontraConfigMainForm> Open(std::vector<std::string> args = {}) {
        return OpenIn(dir.Path(), std::move(args));
    }

    // folder: as the system spells it (UTF-8).
    std::unique_ptr<TQVPontraConfigMainForm> OpenIn(const std::string& folder,
                                                    std::vector<std::string> args = {}) {
        return std::make_unique<TQVPontraConfigMainForm>(
            std::move(args), folder, [this](QWidget*, TMessageKind kind, const QString& text) {
                // The text is kept in both forms: converted with ToAnsi for byte comparisons, and
                // as the QString for texts Windows-1252 cannot spell, such as the program folder
                // name checked later.
                messages.push_back({kind, ToAnsi(text)});
                shownTexts.push_back(text);
                // Information and error boxes always report true. A question reports the answer
                // field, so setting it false makes the form behave as if the user said no.
                return kind != TMessageKind::Question || answer;
            });
    }
    std::vector<QString> shownTexts;  // as the boxes showed them
    bool answer = true;               // to a question

    // A complete local-folders configuration whose folders exist under the program folder.
    TQVPontra2Config Sample(const std::string& iniFile) {
        // Most fields get values other than those the empty dialog shows, so a save that dropped
        // or reset one shows up in a read-back. The folders named here are only made by
        // FillRequired.
        TQVPontra2Config c;
        c.IniFileName = iniFile;
        c.Login = "usuario";
        c.PasswordHash = Md5HexText("segredo");
        c.Url = "https://broker.example.com/QVBrokerWebService/WebPontra3.ashx";
        c.InputDir = dir / "Vem/";
        c.OutputDir = dir / "Vai/";
        c.LogDir = dir / "Logs/";
        c.ErrorDir = dir / "Erros/";
        c.Interval = 10;
        c.Compress = true;
        c.RouteFiles = false;
        c.OkiUpperCase = true;
        c.ProcessWithoutOki = false;
        c.ProxyServer = "proxy.example.com";
        c.ProxyPort = 3128;
        c.ProxyUser = "proxyuser";
        c.ProxyPassword = "proxy senha";
        c.UseWinInet = true;
        c.UseIEProxySettings = false;
        c.FtpServer = "ftp.example.com";
        c.FtpPort = 2121;
        c.FtpUser = "ftpuser";
        c.FtpPassword = "ftp senha";
        c.FtpInputDir = "/in";
        c.FtpOutputDir = "/out";
        c.LocalMethod = lmArquivo;
        c.BOrgCode = "4321";
        c.MaxFileSizeKB = 512;
        c.SizeWarningEmails = "a@example.com;b@example.com";
        return c;
    }

    // The change is a plain function pointer, so the lambdas tests pass must capture nothing. The
    // sample is written with WriteIni, not through the dialog.
    void WriteSample(const std::string& iniFile, void (*change)(TQVPontra2Config&) = nullptr) {
        TQVPontra2Config c = Sample(iniFile);
        if (change) change(c);
        c.WriteIni();
    }

    TQVPontra2Config ReadBack(const std::string& iniFile) {
        // A fresh config, so only what the file holds comes back.
        TQVPontra2Config c;
        c.IniFileName = iniFile;
        c.ReadIni(false);
        return c;
    }

    static std::string Key(const std::string& iniFile, const char* section, const char* key) {
        return TIniFile(iniFile).ReadString(section, key, "<none>");
    }

    // What every save needs, with folders that exist.
    void FillRequired(TQVPontraConfigMainForm& f, const char* password = "segredo") {
        // Password and confirmation get the same text, so a save gets past both password checks.
        f.edtUsuario->setText("usuario");
        f.edtSenha->setText(U(password));
        f.edtConfSenha->setText(U(password));
        f.edtURL->setText("https://broker.example.com/x");
        f.edtDirEntrada->Edit()->setText(U((dir / "Vem/").c_str()));
        f.edtDirSaida->Edit()->setText(U((dir / "Vai/").c_str()));
        f.edtDirLogs->Edit()->setText(U((dir / "Logs/").c_str()));
        f.edtDirErros->Edit()->setText(U((dir / "Erros/").c_str()));
        // The folders are made after they are typed, so a save does not stop to ask about folders
        // that do not exist.
        for (const char* folder : {"Vem", "Vai", "Logs", "Erros"})
            std::filesystem::create_directories(dir / folder);
    }

    // One save; true when it succeeded (no error box).
    bool Save(TQVPontraConfigMainForm& f) {
        messages.clear();
        f.btnOk->click();
        // Only an error box makes the save count as failed. An information box, or a question
        // answered no, still returns true even when nothing was written.
        for (const Shown& m : messages)
            if (m.kind == TMessageKind::Error) return false;
        return true;
    }

    std::string LastError() const {
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (it->kind == TMessageKind::Error) return it->text;
        // A readable placeholder, so a failed comparison shows there was no error at all.
        return "<no error>";
    }
};

// Text of the information box shown after a save that keeps the dialog open.
const std::string kSaved = "Configura\xe7\xe3o atualizada com sucesso.";

// ---- controls, captions and initial state

TEST_F(EditorTest, NewConfigurationShowsEveryControlInItsInitialState) {
    // With no INI file in the folder, the form opens as a new service configuration without
    // raising any box.
    auto f = Open();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(f->windowTitle(), QString("QVPontra2 Config ") + QVSettings::BuildId);
    EXPECT_EQ(f->size(), QSize(678, 599));
    // Equal minimum and maximum sizes keep the dialog from being resized, which is why caption
    // room is checked in a later test.
    EXPECT_EQ(f->minimumSize(), f->maximumSize());
    EXPECT_TRUE(f->NewConfiguration);
    EXPECT_TRUE(f->rbServico->isChecked());
    EXPECT_TRUE(f->rgTipoAplicativo->isEnabled());
    EXPECT_TRUE(f->edtInstanceName->isEnabled());
    EXPECT_EQ(f->pcConexaoLocal->currentWidget(), f->tsDiretorios);
    EXPECT_TRUE(f->btnOk->font().bold());
    // The dual-custody group is hidden while its own tick box stays enabled.
    EXPECT_TRUE(f->gbDuplaCustodia->isHidden());
    EXPECT_TRUE(f->chkDuplaCustodia->isEnabled());
    EXPECT_TRUE(f->chkIEProxySettings->isEnabled());
    // Until dual custody is ticked, its ID, QV key and client key controls are disabled.
    for (const char* name :
         {"lblID", "edtIDUsuario", "lblChaveQV", "edtChaveQV", "lblChaveCliente", "edtChaveCriptoCliente"})
        EXPECT_FALSE(f->findChild<QWidget*>(name)->isEnabled()) << name;
    // The key picker starts browsing in the program folder and offers only .key files.
    EXPECT_EQ(f->edtChaveQV->InitialDir, U(dir.Path().c_str()));
    EXPECT_EQ(f->edtChaveQV->Filter, "Key files (*.key)");

    // Every line edit with its starting text and whether it hides what is typed. The interval,
    // proxy port and FTP port start at 5, 0 and 21.
    struct Box {
        const char* name;
        const char* text;
        bool masked;
    } boxes[] = {
        {"edtUsuario", "", false},
        {"edtSenha", "", true},
        {"edtConfSenha", "", true},
        {"edtIDUsuario", "", false},
        {"edtChaveQV", "", false},
        {"edtChaveCriptoCliente", "", true},
        {"edtIntervalo", "5", false},
        {"edtInstanceName", "", false},
        {"edtQVPontraBOrgCode", "", false},
        {"edtURL", "", false},
        {"edtProxyServer", "", false},
        {"edtProxyPort", "0", false},
        {"edtProxyUser", "", false},
        {"edtProxyPassword", "", true},
        {"edtTamanhoArquivoMaximo", "", false},
        {"edtEMailsAvisoTamanhoArquivo", "", false},
        {"edtDirEntrada", "", false},
        {"edtDirSaida", "", false},
        {"edtDirLogs", "", false},
        {"edtDirErros", "", false},
        {"edtFtpServer", "", false},
        {"edtFtpPort", "21", false},
        {"edtFtpEntrada", "", false},
        {"edtFtpSaida", "", false},
        {"edtFtpUsuario", "", false},
        {"edtFtpSenha", "", true},
    };
    for (const Box& b : boxes) {
        auto* e = f->findChild<QLineEdit*>(b.name);
        // ASSERT ends the test at a missing box, before the pointer is used on the next lines.
        ASSERT_NE(e, nullptr) << b.name;
        EXPECT_EQ(e->text(), b.text) << b.name;
        EXPECT_EQ(e->echoMode() == QLineEdit::Password, b.masked) << b.name;
    }
    // All seven tick boxes start unticked.
    for (const char* name : {"chkDuplaCustodia", "chkCompactacao", "chkOKIMaiusculo", "chkProcessarSemOKI",
                             "chkRoteiaArquivos", "chkIndy", "chkIEProxySettings"}) {
        auto* c = f->findChild<QCheckBox*>(name);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_FALSE(c->isChecked()) << name;
    }
}

TEST_F(EditorTest, CaptionsAreTheSystemsOwn) {
    auto f = Open();
    // Literals are split where an escape such as \xf3 is followed by d, e or a, because a hex
    // escape would otherwise swallow those hex digits as well.
    struct Caption {
        const char* name;
        const char* text;
    } captions[] = {
        {"rgTipoAplicativo", "Tipo aplicativo"},
        {"rgTipoAplicativoItem0", "Servi\xe7o"},
        {"rgTipoAplicativoItem1", "Aplica\xe7\xe3o normal"},
        {"gbIdentific", "Identifica\xe7\xe3o do usu\xe1rio"},
        {"gbDuplaCustodia",
         "Dupla cust\xf3"
         "dia / criptografia"},
        {"chkDuplaCustodia",
         "Utiliza dupla cust\xf3"
         "dia de senha"},
        {"lblID", "ID Usu\xe1rio"},
        {"lblChaveQV", "Chave Quarta Vitrine"},
        {"lblChaveCliente", "Chave criptografia cliente"},
        {"gbOutras",
         "Outras configura\xe7\xf5"
         "es"},
        {"chkCompactacao", "Compacta\xe7\xe3o de arquivos"},
        {"chkOKIMaiusculo", "OKI Mai\xfasculo"},
        {"chkProcessarSemOKI", "Processar Sem OKI"},
        {"chkRoteiaArquivos", "Roteia arquivos"},
        {"gbBuscaBOrg",
         "Somente buscar arquivos da BOrg C\xf3"
         "digo"},
        {"gbEndereco", "Servidor"},
        {"btnEnvProd", "Produ\xe7\xe3o"},
        {"btnEnvStg", "STG"},
        {"btnEnvUAT", "UAT"},
        {"btnEnvTrunk", "Trunk"},
        {"btnEnvQA", "QA"},
        {"chkIndy", "Utiliza Indy"},
        {"chkIEProxySettings",
         "Utiliza configura\xe7\xf5"
         "es do proxy do Internet Explorer"},
        {"gbTamanhoArquivos",
         "Tamanho dos Arquivos Enviados (Deixe em branco ou coloque 0 para que n\xe3o seja validado o "
         "tamanho dos "
         "arquivos)"},
        {"btnDefaultDirStruct", "Criar conjunto \"default\" de diret\xf3rios"},
        {"btnOk", "Salvar"},
    };
    // Each object is read as the type it is (group title, button text or label text), and the
    // result is turned back to Windows-1252 for a byte comparison.
    for (const Caption& c : captions) {
        QObject* o = f->findChild<QObject*>(c.name);
        ASSERT_NE(o, nullptr) << c.name;
        QString text;
        if (auto* g = qobject_cast<QGroupBox*>(o)) text = g->title();
        if (auto* b = qobject_cast<QAbstractButton*>(o)) text = b->text();
        if (auto* l = qobject_cast<QLabel*>(o)) text = l->text();
        EXPECT_EQ(ToAnsi(text), c.text) << c.name;
    }
    // Box labels, found through the box they name.
    struct Buddy {
        // The label is a std::string because the FTP server row builds its text from
        // QVSettings::FtpExampleHost.
        const char* box;
        std::string label;
    } buddies[] = {
        {"edtUsuario", "Login usu\xe1rio"},
        {"edtSenha", "Senha"},
        {"edtConfSenha", "Confirma\xe7\xe3o Senha"},
        {"edtIntervalo", "Intervalo (min.)"},
        {"edtInstanceName", "Inst\xe2ncia:"},
        {"edtURL", "Endere\xe7o (URL completa)"},
        {"edtProxyServer", "Servidor proxy"},
        {"edtProxyPort", "Porta"},
        {"edtProxyUser", "Usu\xe1rio Proxy"},
        {"edtProxyPassword", "Senha Proxy"},
        {"edtTamanhoArquivoMaximo", "Tamanho M\xe1ximo (KB)"},
        {"edtEMailsAvisoTamanhoArquivo",
         "E-Mails para aviso sobre arquivo que ultrapassou o Tamanho M\xe1ximo (separados por ;)"},
        {"edtDirEntrada", "Entrada"},
        {"edtDirSaida",
         "Sa\xed"
         "da"},
        {"edtDirLogs", "Logs"},
        {"edtDirErros", "Erros"},
        {"edtFtpServer", std::string("Endere\xe7o (Ex: ") + QVSettings::FtpExampleHost + ")"},
        {"edtFtpPort", "Porta"},
        {"edtFtpEntrada", "Entrada (Pasta no servidor com os arquivos de entrada)"},
        {"edtFtpSaida",
         "Sa\xed"
         "da (Pasta no servidor com os arquivos de sa\xed"
         "da)"},
        {"edtFtpUsuario", "Usu\xe1rio"},
        {"edtFtpSenha", "Senha"},
    };
    for (const Buddy& b : buddies) {
        QWidget* box = f->findChild<QLineEdit*>(b.box);
        std::string label = "<none>";
        for (QLabel* l : f->findChildren<QLabel*>())
            if (l->buddy() == box) label = ToAnsi(l->text());
        EXPECT_EQ(label, b.label) << b.box;
    }
    // Page order matters: other tests pick the folders page as index 0 and the FTP page as index
    // 1.
    EXPECT_EQ(ToAnsi(f->pcConexaoLocal->tabText(0)), "Diret\xf3rios");
    EXPECT_EQ(ToAnsi(f->pcConexaoLocal->tabText(1)), "FTP");
    EXPECT_EQ(f->pcConexaoLocal->widget(0), f->tsDiretorios);
}

// A caption cut short is a fault of the fixed-size dialog: every caption gets the room it needs.
TEST_F(EditorTest, EveryCaptionFitsOnBothPages) {
    auto f = Open();
    // The form is shown so widgets get real geometry. Hidden widgets are skipped below, so each
    // page is measured while it is current.
    f->show();
    for (int page = 0; page < 2; ++page) {
        f->pcConexaoLocal->setCurrentIndex(page);
        // Lets the page switch and its layout take effect before sizes are read.
        QApplication::processEvents();
        for (QWidget* w : f->findChildren<QWidget*>()) {
            if (!w->isVisible()) continue;
            auto* l = qobject_cast<QLabel*>(w);
            auto* b = qobject_cast<QAbstractButton*>(w);
            const std::string what = l   ? ToAnsi(l->text())
                                     : b ? ToAnsi(b->text())
                                         : w->objectName().toStdString();
            // Wrapping labels may use several lines, so only the height their width needs is
            // checked. Other labels and buttons need their full preferred width and minimum
            // height.
            if (l && l->wordWrap()) {
                EXPECT_GE(w->height(), l->heightForWidth(w->width())) << what;
            } else if (l || b) {
                EXPECT_GE(w->width(), w->sizeHint().width()) << what;
                EXPECT_GE(w->height(), w->minimumSizeHint().height()) << what;
            }
            if (auto* g = qobject_cast<QGroupBox*>(w)) {
                // The group title must fit inside the frame with 16 pixels to spare.
                EXPECT_GE(g->width(), g->fontMetrics().horizontalAdvance(g->title()) + 16)
                    << ToAnsi(g->title());
            }
            if (auto* e = qobject_cast<QLineEdit*>(w)) {
                EXPECT_GE(e->height(), e->minimumSizeHint().height()) << what;
            }
        }
    }
}

// ---- command line and INI flavour

TEST_F(EditorTest, ServiceSwitchSelectsTheServiceFile) {
    // The switch is found in any argument, in any mix of upper and lower case, after / or -. A
    // bare word or a longer word does not count.
    struct Case {
        std::vector<std::string> args;
        bool service;
    } cases[] = {
        {{"/service"}, true}, {{"-SERVICE"}, true},   {{"/Service"}, true}, {{"abc", "/SeRvIcE"}, true},
        {{"SERVICE"}, false}, {{"/SERVICEX"}, false}, {{"/x"}, false},
    };
    // The client file is always present, and the service file is added in half the runs, so each
    // argument list is seen with and without it.
    for (bool withFile : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c.args) + (withFile ? " with file" : " without file"));
            DeleteFile(ServiceIni());
            DeleteFile(ClientIni());
            // The login values tell which of the two files the form read.
            WriteSample(ClientIni(), [](TQVPontra2Config& x) { x.Login = "cliente"; });
            if (withFile) WriteSample(ServiceIni(), [](TQVPontra2Config& x) { x.Login = "servico"; });
            messages.clear();
            auto f = Open(c.args);
            EXPECT_TRUE(messages.empty());
            // With the switch the flavour choice is locked; without it the user may change it.
            EXPECT_EQ(f->rgTipoAplicativo->isEnabled(), !c.service);
            if (c.service) {
                EXPECT_TRUE(f->rbServico->isChecked());
                EXPECT_EQ(f->IniFileName, ServiceIni());
                // Under the switch the client file is ignored: without a service file the form
                // starts new, with an empty login and an interval of 5.
                EXPECT_EQ(f->NewConfiguration, !withFile);
                EXPECT_EQ(f->edtUsuario->text(), withFile ? "servico" : "");
                EXPECT_EQ(f->edtIntervalo->text(), withFile ? "10" : "5");
            } else {
                // Without the switch a file is always found here, and the service file is
                // preferred over the client file.
                EXPECT_FALSE(f->NewConfiguration);
                EXPECT_EQ(f->edtUsuario->text(), withFile ? "servico" : "cliente");
            }
            // Only a new configuration lets the instance name be typed.
            EXPECT_EQ(f->edtInstanceName->isEnabled(), f->NewConfiguration);
        }
    }
}

TEST_F(EditorTest, ServiceModeWithoutAFileWritesANewServiceFileAndClosesSilently) {
    auto f = Open({"-service"});
    f->show();
    FillRequired(*f);
    // Blanks are trimmed before the three-character minimum is checked, so " ab " counts as two
    // characters.
    f->edtInstanceName->setText(" ab ");
    EXPECT_FALSE(Save(*f));
    EXPECT_EQ(LastError(), "O identificador da inst\xe2ncia deve ter no m\xednimo 3 caracteres.");
    // A refused save writes nothing and keeps the dialog open for correction.
    EXPECT_FALSE(FileExists(ServiceIni()));
    EXPECT_TRUE(f->isVisible());

    f->edtInstanceName->setText("loja");
    EXPECT_TRUE(Save(*f));
    // In service mode, a first save shows no confirmation box: it writes the service file and
    // hides the dialog.
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(f->isVisible());
    EXPECT_EQ(Key(ServiceIni(), "Config", "Instance"), "loja");
    EXPECT_EQ(ReadBack(ServiceIni()).Login, "usuario");
    // The service-mode save does not create the client file.
    EXPECT_FALSE(FileExists(ClientIni()));
}

TEST_F(EditorTest, FlavourFollowsTheFilesFound) {
    struct Case {
        // The service and client fields say which files exist; clientShown is the flavour the
        // dialog should pick.
        bool service, client;
        bool clientShown;
        const char* login;
    } cases[] = {
        {true, true, false, "servico"},
        {false, true, true, "cliente"},
        {true, false, false, "servico"},
        {false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.service ? "service " : "") + (c.client ? "client" : ""));
        DeleteFile(ServiceIni());
        DeleteFile(ClientIni());
        if (c.service) WriteSample(ServiceIni(), [](TQVPontra2Config& x) { x.Login = "servico"; });
        if (c.client) WriteSample(ClientIni(), [](TQVPontra2Config& x) { x.Login = "cliente"; });
        auto f = Open();
        // Only a lone client file selects the normal-application flavour. Otherwise the service
        // flavour is shown, and the service file wins when both exist.
        EXPECT_EQ(f->rbAplicacaoNormal->isChecked(), c.clientShown);
        EXPECT_EQ(f->rbServico->isChecked(), !c.clientShown);
        EXPECT_EQ(f->edtUsuario->text(), c.login);
        EXPECT_EQ(f->NewConfiguration, !c.service && !c.client);
    }
}

TEST_F(EditorTest, NeitherFileSavesTheChosenFlavour) {
    for (bool client : {false, true}) {
        DeleteFile(ServiceIni());
        DeleteFile(ClientIni());
        auto f = Open();
        FillRequired(*f);
        f->edtInstanceName->setText("filial");
        // Choosing the normal-application flavour before the first save decides which file is
        // created.
        if (client) f->rbAplicacaoNormal->setChecked(true);
        EXPECT_TRUE(Save(*f)) << LastError();
        // Only the success box appears, since FillRequired made the folders.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].kind, TMessageKind::Information);
        EXPECT_EQ(messages[0].text, kSaved);
        EXPECT_EQ(FileExists(ClientIni()), client);
        EXPECT_EQ(FileExists(ServiceIni()), !client);
        EXPECT_EQ(Key(client ? ClientIni() : ServiceIni(), "Config", "Instance"), "filial");
        // The dialog stays, the instance box too; a second save writes the name again.
        EXPECT_TRUE(f->edtInstanceName->isEnabled());
        EXPECT_EQ(f->edtUsuario->text(), "usuario");
    }
}

TEST_F(EditorTest, SwitchingToTheClientFlavourWritesTheClientFileWithoutTheInstance) {
    WriteSample(ServiceIni());
    // The service file's bytes are kept to show that a save under the other flavour does not touch
    // it.
    const std::string before = ReadFile(ServiceIni());
    auto f = Open();
    // The passwords must be typed again, because a loaded file leaves the password boxes empty.
    f->edtSenha->setText("segredo");
    f->edtConfSenha->setText("segredo");
    f->rbAplicacaoNormal->setChecked(true);
    EXPECT_TRUE(Save(*f)) << LastError();
    EXPECT_EQ(ReadFile(ServiceIni()), before);
    // The instance name is not written to the client file.
    EXPECT_EQ(Key(ClientIni(), "Config", "Instance"), "<none>");
    EXPECT_EQ(ReadBack(ClientIni()).Login, "usuario");
    // After the save, the form works on the client file.
    EXPECT_EQ(f->IniFileName, ClientIni());
}

// ---- load

TEST_F(EditorTest, LoadShowsEveryFieldAndASaveWritesThemBack) {
    WriteSample(ServiceIni(), [](TQVPontra2Config& c) {
        // Windows-1252 bytes in the file must show as the matching characters and be written back
        // as the same bytes.
        c.Login = "jo\xe3o";
        c.ProxyPassword = "p\xe9";
        c.SizeWarningEmails = "opera\xe7\xe3o@example.com";
    });
    const TQVPontra2Config original = ReadBack(ServiceIni());
    auto f = Open();
    // The file's single byte arrives as one character, spelled here in UTF-8.
    EXPECT_EQ(f->edtUsuario->text(), QString::fromUtf8("jo\xc3\xa3o"));
    // The file holds only a digest, so the password box stays empty.
    EXPECT_EQ(f->edtSenha->text(), "");
    EXPECT_EQ(f->edtIntervalo->text(), "10");
    EXPECT_TRUE(f->chkCompactacao->isChecked());
    EXPECT_FALSE(f->chkRoteiaArquivos->isChecked());
    EXPECT_TRUE(f->chkOKIMaiusculo->isChecked());
    EXPECT_FALSE(f->chkProcessarSemOKI->isChecked());
    EXPECT_EQ(f->edtDirEntrada->Edit()->text(), U((dir / "Vem/").c_str()));
    EXPECT_EQ(f->edtProxyPort->text(), "3128");
    EXPECT_EQ(f->edtProxyPassword->text(), QString::fromUtf8("p\xc3\xa9"));
    // An existing file shows the instance "default" and locks the box.
    EXPECT_EQ(f->edtInstanceName->text(), "default");
    EXPECT_FALSE(f->edtInstanceName->isEnabled());
    // The sample sets UseWinInet, so the Indy box is unticked.
    EXPECT_FALSE(f->chkIndy->isChecked());
    EXPECT_EQ(f->edtFtpPort->text(), "2121");
    EXPECT_EQ(f->edtFtpSenha->text(), "ftp senha");
    EXPECT_EQ(f->edtTamanhoArquivoMaximo->text(), "512");
    EXPECT_EQ(f->pcConexaoLocal->currentWidget(), f->tsDiretorios);

    // Any save needs the password typed again.
    f->edtSenha->setText("segredo");
    f->edtConfSenha->setText("segredo");
    EXPECT_TRUE(Save(*f)) << LastError();
    const TQVPontra2Config saved = ReadBack(ServiceIni());
    EXPECT_EQ(saved.Login, original.Login);
    EXPECT_EQ(saved.PasswordHash, original.PasswordHash);
    EXPECT_EQ(saved.Url, original.Url);
    EXPECT_EQ(saved.InputDir, original.InputDir);
    EXPECT_EQ(saved.OutputDir, original.OutputDir);
    EXPECT_EQ(saved.LogDir, original.LogDir);
    EXPECT_EQ(saved.ErrorDir, original.ErrorDir);
    EXPECT_EQ(saved.Interval, original.Interval);
    EXPECT_EQ(saved.Compress, original.Compress);
    EXPECT_EQ(saved.RouteFiles, original.RouteFiles);
    EXPECT_EQ(saved.OkiUpperCase, original.OkiUpperCase);
    EXPECT_EQ(saved.ProcessWithoutOki, original.ProcessWithoutOki);
    // The dual-custody box stays unticked, so the save writes it as off.
    EXPECT_EQ(saved.DualCustody, false);
    EXPECT_EQ(saved.ProxyServer, original.ProxyServer);
    EXPECT_EQ(saved.ProxyPort, original.ProxyPort);
    EXPECT_EQ(saved.ProxyUser, original.ProxyUser);
    EXPECT_EQ(saved.ProxyPassword, original.ProxyPassword);
    EXPECT_EQ(saved.UseWinInet, original.UseWinInet);
    EXPECT_EQ(saved.UseIEProxySettings, original.UseIEProxySettings);
    EXPECT_EQ(saved.FtpServer, original.FtpServer);
    EXPECT_EQ(saved.FtpPort, original.FtpPort);
    EXPECT_EQ(saved.FtpUser, original.FtpUser);
    EXPECT_EQ(saved.FtpPassword, original.FtpPassword);
    EXPECT_EQ(saved.FtpInputDir, original.FtpInputDir);
    EXPECT_EQ(saved.FtpOutputDir, original.FtpOutputDir);
    EXPECT_EQ(saved.LocalMethod, original.LocalMethod);
    EXPECT_EQ(saved.BOrgCode, original.BOrgCode);
    EXPECT_EQ(saved.MaxFileSizeKB, original.MaxFileSizeKB);
    EXPECT_EQ(saved.SizeWarningEmails, original.SizeWarningEmails);
    // ReadIni reports "default" although, as the next line checks, the save of an existing file
    // writes no Instance key.
    EXPECT_EQ(saved.InstanceName, "default");
    EXPECT_EQ(Key(ServiceIni(), "Config", "Instance"), "<none>");
}

TEST_F(EditorTest, IntervalShownInWholeMinutes) {
    // A missing key shows 1, while hex with 0x and negative numbers are shown as read.
    struct Case {
        const char* line;
        const char* shown;
    } cases[] = {
        {"Intervalo=10\r\n", "10"}, {"", "1"}, {"Intervalo=0x10\r\n", "16"}, {"Intervalo=-3\r\n", "-3"}};
    for (const Case& c : cases) {
        // A minimal file with only a login, the FTP method and the interval line under test.
        WriteFile(ServiceIni(), std::string("[Config]\r\nLogin=u\r\nMetodoConexaoLocal=Ftp\r\n") + c.line);
        auto f = Open();
        EXPECT_TRUE(messages.empty()) << LastError();
        EXPECT_EQ(f->edtIntervalo->text(), c.shown) << c.line;
    }
}

TEST_F(EditorTest, FtpModeFileOpensOnTheFtpPageWithTheLocalBoxesEmpty) {
    WriteSample(ServiceIni(), [](TQVPontra2Config& c) { c.LocalMethod = lmFtp; });
    auto f = Open();
    EXPECT_EQ(f->pcConexaoLocal->currentWidget(), f->tsFtp);
    // Loading the FTP method clears the input and output folder boxes but keeps the log folder.
    EXPECT_EQ(f->edtDirEntrada->Edit()->text(), "");
    EXPECT_EQ(f->edtDirSaida->Edit()->text(), "");
    EXPECT_EQ(f->edtDirLogs->Edit()->text(), U((dir / "Logs/").c_str()));
    EXPECT_EQ(f->edtFtpServer->text(), "ftp.example.com");
    f->edtSenha->setText("s");
    f->edtConfSenha->setText("s");
    EXPECT_TRUE(Save(*f)) << LastError();
    EXPECT_EQ(Key(ServiceIni(), "Config", "MetodoConexaoLocal"), "Ftp");
    // A save on the FTP page writes empty input and output folders.
    EXPECT_EQ(Key(ServiceIni(), "Diretorios", "Entrada"), "");
    EXPECT_EQ(Key(ServiceIni(), "Diretorios", "Saida"), "");
}

TEST_F(EditorTest, PageShowingAtSaveDecidesTheMode) {
    // The page current at save time sets MetodoConexaoLocal, whatever the file held before.
    struct Case {
        TLocalMethod inFile;
        int page;
        const char* written;
    } cases[] = {{lmFtp, 0, "Arquivo"}, {lmArquivo, 1, "Ftp"}, {lmArquivo, 0, "Arquivo"}, {lmFtp, 1, "Ftp"}};
    for (const Case& c : cases) {
        TQVPontra2Config sample = Sample(ServiceIni());
        sample.LocalMethod = c.inFile;
        sample.WriteIni();
        auto f = Open();
        FillRequired(*f);
        // Index 0 is the folders page and index 1 the FTP page.
        f->pcConexaoLocal->setCurrentIndex(c.page);
        EXPECT_TRUE(Save(*f)) << LastError();
        EXPECT_EQ(Key(ServiceIni(), "Config", "MetodoConexaoLocal"), c.written);
    }
}

TEST_F(EditorTest, IndyWithSystemProxyLoadsDisabledAndSavesBoth) {
    WriteSample(ServiceIni(), [](TQVPontra2Config& c) {
        c.UseWinInet = false;
        c.UseIEProxySettings = true;
    });
    auto f = Open();
    EXPECT_TRUE(f->chkIndy->isChecked());
    EXPECT_TRUE(f->chkIEProxySettings->isChecked());
    // While Indy is ticked, the system-proxy box stays ticked as loaded but cannot be changed.
    EXPECT_FALSE(f->chkIEProxySettings->isEnabled());
    // A ticked system-proxy box disables the server and port boxes.
    EXPECT_FALSE(f->edtProxyServer->isEnabled());
    EXPECT_FALSE(f->edtProxyPort->isEnabled());
    f->edtSenha->setText("s");
    f->edtConfSenha->setText("s");
    EXPECT_TRUE(Save(*f)) << LastError();
    // Both settings are written back as loaded: INDY as the connection method and S for the system
    // proxy.
    EXPECT_EQ(Key(ServiceIni(), "Config", "MetodoConexao"), "INDY");
    EXPECT_EQ(Key(ServiceIni(), "Config", "UsaConfiguracoesIE"), "S");
}

TEST_F(EditorTest, CheckBoxInterlocks) {
    auto f = Open();
    // The system proxy disables the server and port only; the proxy user stays editable.
    f->chkIEProxySettings->setChecked(true);
    EXPECT_FALSE(f->edtProxyServer->isEnabled());
    EXPECT_FALSE(f->edtProxyPort->isEnabled());
    EXPECT_TRUE(f->edtProxyUser->isEnabled());

    f->chkIndy->setChecked(true);  // unticks the system proxy, whose own handler runs
    EXPECT_FALSE(f->chkIEProxySettings->isChecked());
    EXPECT_FALSE(f->chkIEProxySettings->isEnabled());
    EXPECT_TRUE(f->edtProxyServer->isEnabled());
    EXPECT_TRUE(f->edtProxyPort->isEnabled());

    // Unticking Indy enables the system-proxy box again without ticking it.
    f->chkIndy->setChecked(false);
    EXPECT_TRUE(f->chkIEProxySettings->isEnabled());
    EXPECT_FALSE(f->chkIEProxySettings->isChecked());

    f->chkDuplaCustodia->setChecked(true);
    // Ticking dual custody enables all its controls, the key file's browse button included.
    for (const char* name : {"lblID", "edtIDUsuario", "lblChaveQV", "edtChaveQV", "edtChaveQVButton",
                             "lblChaveCliente", "edtChaveCriptoCliente"})
        EXPECT_TRUE(f->findChild<QWidget*>(name)->isEnabled()) << name;
    f->chkDuplaCustodia->setChecked(false);
    EXPECT_FALSE(f->edtIDUsuario->isEnabled());
    // Unticking disables them again.
    EXPECT_FALSE(f->edtChaveQV->Edit()->isEnabled());
}

TEST_F(EditorTest, LoadFailureLeavesTheInitialStateAndASaveRewritesTheFile) {
    const std::string damaged = "ab~d";
    std::string failure;
    try {
        // The failure text is taken from the crypto itself, so the test does not depend on its
        // wording.
        TPontraCrypto().DecryptFixed(damaged);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    ASSERT_FALSE(failure.empty());
    // The file has a comment line, a password value that DecryptFixed rejects, and other keys that
    // would show if the load went on.
    WriteFile(ServiceIni(), "; kept\r\n[Config]\r\nLogin=usuario\r\nSenha=" + damaged +
                                "\r\nIntervalo=9\r\nURL=http://x\r\n"
                                "[Diretorios]\r\nErros=" +
                                dir / "Erros/" + "\r\n");
    auto f = Open();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, TMessageKind::Error);
    // The load shows exactly one error box, built from the exception text by ErrorBoxText.
    EXPECT_EQ(messages[0].text, ErrorBoxText(failure));
    EXPECT_EQ(f->windowTitle(), QString("QVPontra2 Config ") + QVSettings::BuildId);
    EXPECT_TRUE(f->rbServico->isChecked());
    // A file exists, so the configuration is not new and the instance box stays locked.
    EXPECT_FALSE(f->NewConfiguration);
    EXPECT_FALSE(f->edtInstanceName->isEnabled());
    // Nothing from the file reaches the boxes: the login, interval and URL keep their empty-dialog
    // values.
    EXPECT_EQ(f->edtUsuario->text(), "");
    EXPECT_EQ(f->edtIntervalo->text(), "5");
    EXPECT_EQ(f->edtURL->text(), "");
    EXPECT_EQ(f->edtFtpPort->text(), "21");

    FillRequired(*f, "nova");
    EXPECT_TRUE(Save(*f)) << LastError();
    const TQVPontra2Config saved = ReadBack(ServiceIni());
    // The new password replaces the one that could not be read.
    EXPECT_EQ(saved.PasswordHash, Md5HexText("nova"));
    // The box's 5 reads back as 5 * 60.
    EXPECT_EQ(saved.Interval, 5 * 60);
    EXPECT_EQ(saved.Url, "https://broker.example.com/x");
    EXPECT_EQ(saved.FtpPort, 21);
    // The leading comment line survives, because the save updates the file rather than starting it
    // afresh.
    EXPECT_EQ(ReadFile(ServiceIni()).rfind("; kept\r\n", 0), 0u);
}

// ---- save checks

TEST_F(EditorTest, SaveChecksRunInOrderEachWithItsMessage) {
    // Each step breaks one check; for check k the steps k..n are all applied (the k-th last), so
    // the message of check k shows only when it runs before every later one.
    WriteFile(dir / "broker.key", TPontraCrypto().EncryptFixed("77|segredo") + "\r\n");
    using Break = void (*)(TQVPontraConfigMainForm&, const std::string&);
    // The key file written above holds an ID and a secret joined by a bar, encrypted with
    // EncryptFixed. Each step gets the program folder, so the key-file step can name a file that
    // is not there.
    struct Step {
        Break apply;
        const char* message;
    } steps[] = {
        {[](auto& f, auto&) { f.edtUsuario->setText(" \t"); }, "Informe o login do usu\xe1rio."},
        {[](auto& f, auto&) { f.edtSenha->setText("  "); }, "Informe a senha do usu\xe1rio."},
        {[](auto& f, auto&) { f.edtConfSenha->setText(" "); },
         "Informe a confirma\xe7\xe3o senha do usu\xe1rio."},
        {[](auto& f, auto&) { f.edtConfSenha->setText("Segredo"); },
         "A senha informada \xe9 diferente da confirma\xe7\xe3o da senha."},
        {[](auto& f, auto&) { f.edtURL->setText("   "); }, "A URL deve ser informada."},
        {[](auto& f, auto&) { f.edtIDUsuario->setText(" "); }, "Informe o ID do usu\xe1rio."},
        {[](auto& f, auto&) { f.edtIDUsuario->setText("77 "); }, "ID do usu\xe1rio inv\xe1lido."},
        {[](auto& f, auto& d) { f.edtChaveQV->Edit()->setText(U((d + "none.key").c_str())); },
         "A chave do QV informada n\xe3o existe."},
        {[](auto& f, auto&) { f.edtChaveCriptoCliente->setText("  "); },
         "A chave de criptografia do cliente n\xe3o foi informada."},
        {[](auto& f, auto&) { f.edtChaveCriptoCliente->setText(" 1234"); },
         "A chave de criptografia do cliente deve ter no m\xednimo 6 caracteres."},
        {[](auto& f, auto&) { f.edtIntervalo->setText("7 "); }, "Intervalo inv\xe1lido."},
        {[](auto& f, auto&) { f.edtInstanceName->setText(" ab\t"); },
         "O identificador da inst\xe2ncia deve ter no m\xednimo 3 caracteres."},
        {[](auto& f, auto&) { f.edtTamanhoArquivoMaximo->setText("12 "); },
         "O Tamanho M\xe1ximo deve conter apenas n\xfameros."},
    };
    const int n = static_cast<int>(std::size(steps));
    for (int k = 0; k < n; ++k) {
        // Each k starts from a form on which every check passes, dual custody included.
        auto f = Open();
        FillRequired(*f, "segredo");
        f->edtInstanceName->setText("loja");
        f->chkDuplaCustodia->setChecked(true);
        f->edtIDUsuario->setText("77");
        f->edtChaveQV->Edit()->setText(U((dir / "broker.key").c_str()));
        f->edtChaveCriptoCliente->setText("cliente");
        // Breaks run from the last down to k, so k's break is applied last and wins. For k = 5,
        // step 6 sets the ID to "77 " and step 5 then blanks it, so the empty-ID message must come
        // before the key-file, client-key, interval, instance and size checks, all of which are
        // broken too.
        for (int i = n - 1; i >= k; --i) steps[i].apply(*f, dir.Path());
        EXPECT_FALSE(Save(*f)) << k;
        EXPECT_EQ(LastError(), steps[k].message) << k;
        // A refused save stops at its first failing check, so only one box appears.
        EXPECT_EQ(messages.size(), 1u);
        EXPECT_FALSE(FileExists(ServiceIni())) << k;
    }
}

TEST_F(EditorTest, DualCustodyChecksOnlyWhileTicked) {
    auto f = Open();
    FillRequired(*f);
    f->edtInstanceName->setText("loja");
    // An ID that would be refused is ignored while dual custody is unticked.
    f->edtIDUsuario->setText("x");
    EXPECT_TRUE(Save(*f)) << LastError();
    EXPECT_EQ(Key(ServiceIni(), "Config", "DuplaCustodia"), "N");
}

TEST_F(EditorTest, WholeNumbersAndPortsFollowTheirRules) {
    // The interval accepts leading blanks, zero, negatives and $ hex, but not trailing blanks or
    // an empty box. An empty proxy port saves as 0, while an empty FTP port is refused with the
    // conversion error's own text; 0x hex works for the FTP port.
    struct Case {
        const char* box;
        const char* typed;
        const char* section;
        const char* key;
        const char* written;  // nullptr: refused with the message
        const char* message;
    } cases[] = {
        {"edtIntervalo", "0", "Config", "Intervalo", "0", nullptr},
        {"edtIntervalo", "-5", "Config", "Intervalo", "-5", nullptr},
        {"edtIntervalo", " 7", "Config", "Intervalo", "7", nullptr},
        {"edtIntervalo", "$A", "Config", "Intervalo", "10", nullptr},
        {"edtIntervalo", "7 ", "Config", "Intervalo", nullptr, "Intervalo inv\xe1lido."},
        {"edtIntervalo", "", "Config", "Intervalo", nullptr, "Intervalo inv\xe1lido."},
        {"edtProxyPort", "", "Proxy", "Port", "0", nullptr},
        {"edtProxyPort", "   ", "Proxy", "Port", "0", nullptr},
        {"edtProxyPort", "8080", "Proxy", "Port", "8080", nullptr},
        {"edtProxyPort", "80x", "Proxy", "Port", nullptr, "Porta do proxy inv\xe1lida."},
        {"edtFtpPort", "", "Ftp", "FtpPort", nullptr, "'' is not a valid integer value."},
        {"edtFtpPort", "21a", "Ftp", "FtpPort", nullptr, "'21a' is not a valid integer value."},
        {"edtFtpPort", " 0x15", "Ftp", "FtpPort", "21", nullptr},
        {"edtTamanhoArquivoMaximo", "", "Config", "TamanhoMaximoArquivo", "0", nullptr},
        {"edtTamanhoArquivoMaximo", " 12", "Config", "TamanhoMaximoArquivo", "12", nullptr},
        {"edtTamanhoArquivoMaximo", "-3", "Config", "TamanhoMaximoArquivo", "-3", nullptr},
        {"edtTamanhoArquivoMaximo", "12 ", "Config", "TamanhoMaximoArquivo", nullptr,
         "O Tamanho M\xe1ximo deve conter apenas n\xfameros."},
    };
    // Each case starts from a freshly written sample, so before is the baseline a refused save
    // must leave alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.box) + " \"" + c.typed + "\"");
        WriteSample(ServiceIni());
        const std::string before = ReadFile(ServiceIni());
        auto f = Open();
        FillRequired(*f);
        // Boxes are found by object name, the same names as the form's fields.
        f->findChild<QLineEdit*>(c.box)->setText(c.typed);
        if (c.written) {
            EXPECT_TRUE(Save(*f)) << LastError();
            EXPECT_EQ(Key(ServiceIni(), c.section, c.key), c.written);
        } else {
            EXPECT_FALSE(Save(*f));
            EXPECT_EQ(LastError(), c.message);
            EXPECT_EQ(ReadFile(ServiceIni()), before);
        }
    }
}

TEST_F(EditorTest, PasswordsAndTextsReachTheFileAsWindows1252) {
    // Trailing blank in the password only: the comparison trims, the digest takes it as typed.
    WriteSample(ServiceIni());
    auto f = Open();
    FillRequired(*f);
    f->edtSenha->setText("segredo ");
    f->edtConfSenha->setText("segredo");
    EXPECT_TRUE(Save(*f)) << LastError();
    EXPECT_EQ(ReadBack(ServiceIni()).PasswordHash, Md5HexText("segredo "));

    // An accented character typed as text is digested as its single Windows-1252 byte.
    f->edtSenha->setText(QString::fromUtf8("s\xc3\xa9nha"));
    f->edtConfSenha->setText(QString::fromUtf8("s\xc3\xa9nha"));
    f->edtUsuario->setText(QString::fromUtf8("jo\xc3\xa3o"));
    // A character above U+00FF that Windows-1252 still has a byte for is stored as that one byte.
    f->edtProxyPassword->setText(QString::fromUtf8("\xe2\x82\xac"));
    EXPECT_TRUE(Save(*f)) << LastError();
    const TQVPontra2Config saved = ReadBack(ServiceIni());
    EXPECT_EQ(saved.PasswordHash, Md5HexText("s\xe9nha"));
    EXPECT_EQ(saved.Login, "jo\xe3o");
    EXPECT_EQ(saved.ProxyPassword, "\x80");
    // The raw file shows the single byte and CRLF line ends.
    EXPECT_NE(ReadFile(ServiceIni()).find("Login=jo\xe3o\r\n"), std::string::npos);
}

TEST_F(EditorTest, TextWindows1252CannotHoldIsRefusedNamingItsBox) {
    // Never "?" in the file: two different passwords would both be the digest of "senha?".
    const auto refused = [](const char* box, const char* code) {
        // The box is named by its label, then its group title in parentheses, and the code point
        // is given in upper-case hex with at least four digits. The 1F600 case shows that a code
        // point above U+FFFF is reported whole.
        return std::string("O campo ") + box + " cont\xe9m um caractere fora do Windows-1252 (U+" + code +
               ").";
    };
    using Type = void (*)(TQVPontraConfigMainForm&, const std::string&);
    struct Case {
        Type type;
        std::string message;
    } cases[] = {
        {[](auto& f, auto&) {
             // Both boxes hold foreign characters and differ, yet the message names the password
             // box: the character check runs before the two passwords are compared.
             f.edtSenha->setText(QString::fromUtf8("senha\xd0\x96"));
             f.edtConfSenha->setText(QString::fromUtf8("senha\xd0\xaf"));
         },
         refused("\"Senha\" (Identifica\xe7\xe3o do usu\xe1rio)", "0416")},
        {[](auto& f, auto&) { f.edtConfSenha->setText(QString::fromUtf8("segred\xd0\xbe")); },
         refused("\"Confirma\xe7\xe3o Senha\" (Identifica\xe7\xe3o do usu\xe1rio)", "043E")},
        {[](auto& f, auto&) { f.edtUsuario->setText(QString::fromUtf8("\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd")); },
         refused("\"Login usu\xe1rio\" (Identifica\xe7\xe3o do usu\xe1rio)", "0418")},
        {[](auto& f, auto&) { f.edtInstanceName->setText(QString::fromUtf8("\xd0\xb0\xd0\xb1\xd0\xb2")); },
         refused("\"Inst\xe2ncia:\" (Outras configura\xe7\xf5"
                 "es)",
                 "0430")},
        {[](auto& f, auto& d) {
             f.edtDirErros->Edit()->setText(QString::fromStdString(d) +
                                            QString::fromUtf8("\xd0\x9e\xd1\x88/"));
         },
         refused("\"Erros\" (Diret\xf3rios)", "041E")},
        {[](auto& f, auto&) { f.edtFtpSenha->setText(QString::fromUtf8("\xe2\x9c\x93")); },
         refused("\"Senha\" (FTP)", "2713")},
        {[](auto& f, auto&) { f.edtProxyUser->setText(QString::fromUtf8("\xf0\x9f\x98\x80")); },
         refused("\"Usu\xe1rio Proxy\" (Servidor)", "1F600")},
        // The box under its group's title, never its note.
        {[](auto& f, auto&) { f.edtQVPontraBOrgCode->setText(QString::fromUtf8("\xd0\x91")); },
         refused("\"Somente buscar arquivos da BOrg C\xf3"
                 "digo\"",
                 "0411")},
        // A literal "?" is a character like any other: the boxes before pass it.
        {[](auto& f, auto&) {
             f.edtSenha->setText("sen?ha");
             f.edtConfSenha->setText("sen?ha");
             f.edtURL->setText("https://broker.example.com/x?a=1");
             f.edtProxyUser->setText(QString::fromUtf8("?\xd0\x96"));
         },
         refused("\"Usu\xe1rio Proxy\" (Servidor)", "0416")},
    };
    for (const auto& c : cases) {
        auto f = Open();
        FillRequired(*f);
        f->edtInstanceName->setText("loja");
        c.type(*f, dir.Path());
        EXPECT_FALSE(Save(*f)) << c.message;
        EXPECT_EQ(LastError(), c.message);
        // A refused save creates no file.
        EXPECT_FALSE(FileExists(ServiceIni())) << c.message;
    }
}

TEST_F(EditorTest, AReadOnlyFileIsLeftByteForByte) {
    WriteSample(ServiceIni());
    const std::string before = ReadFile(ServiceIni());
    // Both read-only modes are tried, the second without group or other read.
    for (mode_t mode : {0444, 0400}) {
        ASSERT_EQ(chmod(ServiceIni().c_str(), mode), 0);
        struct stat st;
        // The inode and mode are recorded to prove the save neither replaced the file nor changed
        // its permissions.
        ASSERT_EQ(stat(ServiceIni().c_str(), &st), 0);
        auto f = Open();
        FillRequired(*f, "outra");
        f->edtUsuario->setText("outro");
        // Root included: the read-only mark binds administrators too.
        EXPECT_FALSE(Save(*f));
        EXPECT_EQ(LastError(), "Unable to write to " + ServiceIni() + " (Permission denied)");
        struct stat after;
        ASSERT_EQ(stat(ServiceIni().c_str(), &after), 0);
        // The same inode shows the file was not swapped for a new one.
        EXPECT_EQ(after.st_ino, st.st_ino);
        EXPECT_EQ(after.st_mode & 07777, mode);
        // Write permission is put back before the next mode is tried.
        chmod(ServiceIni().c_str(), 0600);
        EXPECT_EQ(ReadFile(ServiceIni()), before);
    }
}

// A save on a full disk: the program folder is a tiny file system of its own with one page left.
// The old file fills a page; the new one needs two. Written value by value, the login would land and
// the later sections not; the file is the old one until a save can write it whole.
TEST_F(EditorTest, ASaveOnAFullDiskLeavesTheOldFileOrTheNewOne) {
    // Mounting a file system needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    const std::string folder = dir / "disco";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // A 64 KiB tmpfs of its own, so filling it affects nothing else.
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        // A lazy detach at scope end, so the unmount also happens when a failed assertion returns
        // early.
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder};
    const std::string ini = folder + "/" + ServiceIniName;
    WriteSample(ini);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const std::string sample = ReadFile(ini);
    // The sample must leave at least 100 bytes of a page free for the padding step.
    ASSERT_LT(sample.size() + 100, page);
    // Pads the file to one page less 97 bytes. With 4096-byte pages and a 1200-byte sample, that
    // is 1200 + 1 + 2796 + 2 = 3999 bytes.
    WriteFile(ini, sample + ";" + std::string(page - sample.size() - 100, '-') + "\r\n");
    const std::string before = ReadFile(ini);
    // Everything else full, then one page given back.
    const std::string filler = folder + "/filler";
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(page, 'f');
        // Writes pages until write fails or writes nothing; the truncate below then frees one
        // page.
        while (write(fd, block.data(), block.size()) > 0) {
        }
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        ASSERT_EQ(ftruncate(fd, st.st_size - static_cast<off_t>(page)), 0);
        close(fd);
    }
    const auto edit = [&](TQVPontraConfigMainForm& f) {
        FillRequired(f);
        f.edtUsuario->setText("outro_usuario");
        // A 300-character FTP user and a longer login grow the file past one page.
        f.edtFtpUsuario->setText(QString(300, 'u'));
    };
    // The program folder is the tmpfs mount, given with a trailing slash.
    auto f = OpenIn(folder + "/");
    edit(*f);
    EXPECT_FALSE(Save(*f));
    EXPECT_EQ(LastError(), "Unable to write to " + ini + " (No space left on device)");
    // The failed save leaves the padded file exactly as it was.
    EXPECT_EQ(ReadFile(ini), before);
    // With the filler gone there is room, and a fresh form writes the whole new file.
    std::filesystem::remove(filler);
    auto again = OpenIn(folder + "/");
    edit(*again);
    EXPECT_TRUE(Save(*again)) << LastError();
    const TQVPontra2Config saved = ReadBack(ini);
    EXPECT_EQ(saved.Login, "outro_usuario");
    EXPECT_EQ(saved.FtpUser, std::string(300, 'u'));
}

TEST_F(EditorTest, AValueTheReaderCannotReturnWholeIsRefused) {
    // The reader returns 2047 characters: 1,600 characters of proxy password are stored as 2,144.
    using Type = void (*)(TQVPontraConfigMainForm&);
    // Plain texts are measured as typed and passwords as they would be stored: 2048 login
    // characters stay 2048 in the file, while 1530 FTP-password characters become 2048.
    struct Case {
        Type type;
        std::string message;
    } cases[] = {
        {[](auto& f) { f.edtProxyPassword->setText(QString(1600, 'p')); },
         "O campo \"Senha Proxy\" (Servidor) \xe9 longo demais: no arquivo INI ficaria com 2144 caracteres, "
         "e o m\xe1ximo \xe9 2047."},
        {[](auto& f) { f.edtFtpSenha->setText(QString(1530, 'f')); },
         "O campo \"Senha\" (FTP) \xe9 longo demais: no arquivo INI ficaria com 2048 caracteres, "
         "e o m\xe1ximo \xe9 2047."},
        {[](auto& f) { f.edtUsuario->setText(QString(2048, 'u')); },
         "O campo \"Login usu\xe1rio\" (Identifica\xe7\xe3o do usu\xe1rio) \xe9 longo demais: no arquivo INI "
         "ficaria com 2048 caracteres, e o m\xe1ximo \xe9 2047."},
        {[](auto& f) { f.edtEMailsAvisoTamanhoArquivo->setText(QString(3000, 'e')); },
         "O campo \"E-Mails para aviso sobre arquivo que ultrapassou o Tamanho M\xe1ximo (separados por ;)\" "
         "(Tamanho dos Arquivos Enviados (Deixe em branco ou coloque 0 para que n\xe3o seja validado o "
         "tamanho "
         "dos arquivos)) \xe9 longo demais: no arquivo INI ficaria com 3000 caracteres, e o m\xe1ximo \xe9 "
         "2047."},
    };
    // One sample file is the baseline for all refused cases.
    WriteSample(ServiceIni());
    const std::string before = ReadFile(ServiceIni());
    for (const auto& c : cases) {
        auto f = Open();
        FillRequired(*f);
        c.type(*f);
        EXPECT_FALSE(Save(*f)) << c.message;
        EXPECT_EQ(LastError(), c.message);
        // Each refusal leaves the file's bytes as they were.
        EXPECT_EQ(ReadFile(ServiceIni()), before);
    }

    // What fits comes back whole.
    auto f = Open();
    FillRequired(*f);
    // At the edge, 1527 proxy-password characters still fit where 1600 did not, and a login fits
    // at exactly 2047 characters.
    f->edtProxyPassword->setText(QString(1527, 'p'));
    f->edtUsuario->setText(QString(2047, 'u'));
    EXPECT_TRUE(Save(*f)) << LastError();
    const TQVPontra2Config saved = ReadBack(ServiceIni());
    EXPECT_EQ(saved.ProxyPassword, std::string(1527, 'p'));
    EXPECT_EQ(saved.Login, std::string(2047, 'u'));
}

TEST_F(EditorTest, AProgramFolderWindows1252CannotSpellIsSaidAtStart) {
    // The folder name has characters that Windows-1252 has no byte for.
    const std::string folder = dir / "X_\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb8/";
    std::filesystem::create_directory(folder);
    // The layers name files in Windows-1252: the file is put there under its UTF-8 name.
    WriteSample(dir / "sample.ini");
    std::filesystem::rename(dir / "sample.ini", folder + ServiceIniName);
    const std::string before = ReadFile(folder + ServiceIniName);
    const QString said =
        QString::fromUtf8("A pasta do programa não pode ser usada: o Windows-1252 não escreve o nome \"") +
        QString::fromStdString(folder) +
        QString::fromUtf8(
            "\". Instale o programa numa pasta cujo nome só tenha caracteres do "
            "Windows-1252.");
    // Both flavours meet the same refusal.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"/SERVICE"}}) {
        messages.clear();
        shownTexts.clear();
        auto f = OpenIn(folder, args);
        // The message is compared as shown, since ToAnsi cannot carry the folder's name.
        ASSERT_EQ(shownTexts.size(), 1u);
        EXPECT_EQ(messages[0].kind, TMessageKind::Error);
        EXPECT_EQ(shownTexts[0], said);
        // The form opens as not new, with the instance box locked.
        EXPECT_FALSE(f->NewConfiguration);
        EXPECT_FALSE(f->edtInstanceName->isEnabled());
        FillRequired(*f);
        shownTexts.clear();
        // The save is refused with the same text instead of writing.
        EXPECT_FALSE(Save(*f));
        ASSERT_EQ(shownTexts.size(), 1u);
        EXPECT_EQ(shownTexts[0], said);
        // The default folders are not applied here: the boxes keep what FillRequired typed, unlike
        // with a folder that merely cannot be created.
        f->CreateDefaultFolders();
        EXPECT_EQ(f->edtDirEntrada->Edit()->text().toStdString(), dir / "Vem/");
    }
    // The INI file placed in the folder stays untouched.
    EXPECT_EQ(ReadFile(folder + ServiceIniName), before);
    // The program folder and the four folders FillRequired made.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 5);
}

TEST_F(EditorTest, ForeignKeysAndCommentsSurviveASave) {
    WriteSample(ServiceIni());
    // A comment and a foreign section go before the sample.
    const std::string foreign = "; coment\xe1rio\r\n[Outro]\r\nChave=valor\r\n";
    WriteFile(ServiceIni(), foreign + ReadFile(ServiceIni()));
    // An extra key is added inside the sample's own Config section.
    TIniFile(ServiceIni()).WriteString("Config", "Extra", "1");
    auto f = Open();
    f->edtSenha->setText("x");
    f->edtConfSenha->setText("x");
    // Blanks around the URL are trimmed on save.
    f->edtURL->setText(" https://novo.example.com/ ");
    EXPECT_TRUE(Save(*f)) << LastError();
    const std::string text = ReadFile(ServiceIni());
    // The file still starts with the foreign block, because the save keeps lines it does not write
    // itself.
    EXPECT_EQ(text.rfind(foreign, 0), 0u);
    EXPECT_EQ(Key(ServiceIni(), "Config", "Extra"), "1");
    EXPECT_EQ(Key(ServiceIni(), "Config", "URL"), "https://novo.example.com/");
    EXPECT_EQ(ReadBack(ServiceIni()).PasswordHash, Md5HexText("x"));
}

// ---- folders and presets

TEST_F(EditorTest, DefaultFoldersFillTheBoxesAndAreMadeOnce) {
    auto f = Open();
    // The button is pressed twice; the second press finds the folders already there and raises no
    // box.
    for (int press = 0; press < 2; ++press) {
        f->btnDefaultDirStruct->click();
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(ToAnsi(f->edtDirEntrada->Edit()->text()), dir / "Dados/Vem/");
        EXPECT_EQ(ToAnsi(f->edtDirSaida->Edit()->text()), dir / "Dados/Vai/");
        EXPECT_EQ(ToAnsi(f->edtDirLogs->Edit()->text()), dir / "Dados/Logs/");
        EXPECT_EQ(ToAnsi(f->edtDirErros->Edit()->text()), dir / "Dados/Erros/");
        for (const char* sub : {"Dados/Vem", "Dados/Vai", "Dados/Logs", "Dados/Erros"})
            EXPECT_TRUE(DirectoryExists(dir / sub)) << sub;
    }
    // A program folder that cannot hold them: the boxes change all the same, and the first folder
    // that could not be made is named with the system's reason.
    auto g = OpenIn(dir / "nao/existe/");
    // The parent folders are missing, so nothing can be made there.
    g->CreateDefaultFolders();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, TMessageKind::Error);
    // The error names the first folder tried, Dados, with the system's reason.
    EXPECT_EQ(messages[0].text, "N\xe3o foi poss\xedvel criar o diret\xf3rio " + dir / "nao/existe/Dados" +
                                    ": No such file or directory");
    EXPECT_EQ(ToAnsi(g->edtDirErros->Edit()->text()), dir / "nao/existe/Dados/Erros/");
    // Nothing was made, not even the missing parents.
    EXPECT_FALSE(DirectoryExists(dir / "nao"));
}

// Run as an account, the editor cannot make folders in root's installation folder: it says which
// one and why.
TEST_F(EditorTest, TheAccountIsToldWhichDefaultFolderCouldNotBeMade) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testsupport::LocalUser user;
    if (!user.Created()) GTEST_SKIP() << "useradd is not available";
    // The other user may enter the folder but not write in it.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    auto f = Open();
    struct AsUser {
        // Switches only the effective user; the destructor returns to root even when an ASSERT
        // inside the scope returns early.
        explicit AsUser(unsigned uid) { ok = seteuid(uid) == 0; }
        // (void)! discards the result of seteuid.
        ~AsUser() { (void)!seteuid(0); }
        bool ok;
    };
    {
        // Only the click runs as the account; root is back before the checks and the cleanup.
        AsUser as(user.Uid());
        ASSERT_TRUE(as.ok);
        f->btnDefaultDirStruct->click();
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, TMessageKind::Error);
    // The first folder the account cannot make, Dados, is named with the reason.
    EXPECT_EQ(messages[0].text,
              "N\xe3o foi poss\xedvel criar o diret\xf3rio " + dir / "Dados" + ": Permission denied");
    // The boxes change all the same.
    EXPECT_EQ(ToAnsi(f->edtDirLogs->Edit()->text()), dir / "Dados/Logs/");
    EXPECT_FALSE(std::filesystem::exists(dir / "Dados"));
}

// The folders the service needs at its start that do not exist are named before the save, which
// waits for the answer: no writes nothing, yes saves. On the FTP page only the log and error
// folders count.
TEST_F(EditorTest, FoldersThatDoNotExistAreAskedAboutBeforeTheSave) {
    // Each pass makes the input and log folders point at folders that do not exist.
    const std::string asked =
        "Os diret\xf3rios abaixo n\xe3o existem; sem eles o servi\xe7o n\xe3o processa nada:\n";
    for (bool ftp : {false, true}) {
        SCOPED_TRACE(ftp ? "FTP" : "folders");
        DeleteFile(ServiceIni());
        auto f = Open();
        FillRequired(*f);
        f->edtInstanceName->setText("filial");
        f->edtDirEntrada->Edit()->setText(U((dir / "nao-ha/").c_str()));
        f->edtDirLogs->Edit()->setText(U((dir / "sem-logs/").c_str()));
        // On the FTP page the input folder is not asked about, but the log folder still is.
        f->pcConexaoLocal->setCurrentWidget(ftp ? f->tsFtp : f->tsDiretorios);
        const std::string question =
            asked + (ftp ? "" : dir / "nao-ha/\n") + dir / "sem-logs/\n" + "\nSalvar assim mesmo?";
        // Answering no ends the save without writing and without an error box, so Save still
        // reports true.
        answer = false;
        EXPECT_TRUE(Save(*f)) << LastError();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].kind, TMessageKind::Question);
        EXPECT_EQ(messages[0].text, question);
        EXPECT_FALSE(FileExists(ServiceIni()));
        answer = true;
        EXPECT_TRUE(Save(*f)) << LastError();
        // After a yes, two boxes were raised: the question again, then the confirmation.
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].text, question);
        EXPECT_EQ(messages[1].text, kSaved);
        // The missing folder is saved as typed.
        EXPECT_EQ(Key(ServiceIni(), "Diretorios", "Log"), dir / "sem-logs/");
    }
}

// Root opened straight on an INI file another user can change (the account's own, or a link the
// user put in root's folder that everyone may add to) refuses it at load, in the reader's words,
// before anything is read or made: no error folders, no default folders; the save is refused too,
// and the file, or what the link points to, stays byte for byte.
TEST_F(EditorTest, AsRootAnotherUsersFileIsRefusedAtLoadBeforeAnythingIsMade) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testsupport::LocalUser user;
    if (!user.Created()) GTEST_SKIP() << "useradd is not available";
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string sticky = dir / "inst/", secret = dir / "secret.ini";
    // A world-writable folder with the sticky bit, standing for an installation folder anyone may
    // add to.
    ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
    // mkdir's mode is cut by the umask, so chmod sets the bits again.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string ini = sticky + ServiceIniName;
    WriteSample(secret, [](TQVPontra2Config& c) { c.Login = "root"; });
    // The link target is readable by root alone.
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string rootOnly = ReadFile(secret);
    const std::string refusal = "O arquivo INI " + ini + " pertence a " + user.Name() +
                                ": execute o programa como " + user.Name() + ", n\xe3o como root.";
    for (bool link : {false, true}) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"/SERVICE"}}) {
            SCOPED_TRACE(std::string(link ? "a link" : "the account's file") +
                         (args.empty() ? "" : " /SERVICE"));
            if (link) {
                // The link in root's folder points at the root-only file; lchown gives the link
                // itself, not its target, to the user.
                ASSERT_EQ(symlink(secret.c_str(), ini.c_str()), 0);
                ASSERT_EQ(lchown(ini.c_str(), user.Uid(), user.Gid()), 0);
            } else {
                // Its error folder lies in the installation: a load would make Erros/Entrada there.
                WriteSample(ini);
                // Placing the error folder inside the shared folder means a load that went too far
                // would leave folders there.
                TIniFile(ini).WriteString("Diretorios", "Erros", sticky + "Erros/");
                ASSERT_EQ(chown(ini.c_str(), user.Uid(), user.Gid()), 0);
            }
            const std::string before = ReadFile(ini);
            messages.clear();
            auto f = OpenIn(sticky, args);
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].kind, TMessageKind::Error);
            EXPECT_EQ(messages[0].text, refusal);
            EXPECT_EQ(f->edtUsuario->text(), "");
            // The default-folders button is refused with the same text.
            f->btnDefaultDirStruct->click();
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[1].text, refusal);
            FillRequired(*f);
            EXPECT_FALSE(Save(*f));
            EXPECT_EQ(LastError(), refusal);
            // The folder still holds only the INI file or link: no error folders and no default
            // folders.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sticky), {}), 1);
            struct stat st;
            ASSERT_EQ(lstat(ini.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, user.Uid());
            // lstat shows the link is kept and its owner unchanged.
            EXPECT_EQ(S_ISLNK(st.st_mode), link);
            EXPECT_EQ(ReadFile(ini), before);
            EXPECT_EQ(ReadFile(secret), rootOnly);
            // Removed so the next run can create the link or file again.
            ASSERT_EQ(unlink(ini.c_str()), 0);
        }
    }
}

TEST_F(EditorTest, PresetsReplaceOnlyTheUrl) {
    struct Case {
        const char* button;
        const char* host;
    } cases[] = {{"btnEnvProd", QVSettings::EnvHostProd},
                 {"btnEnvStg", QVSettings::EnvHostStg},
                 {"btnEnvUAT", QVSettings::EnvHostUat},
                 {"btnEnvTrunk", QVSettings::EnvHostTrunk},
                 {"btnEnvQA", QVSettings::EnvHostQa}};
    auto f = Open();
    f->edtProxyServer->setText("proxy");
    f->edtProxyPort->setText("81");
    for (const Case& c : cases) {
        f->edtURL->setText("http://antes");
        // Each preset sets the URL from its host and a fixed path, and the proxy boxes are
        // untouched.
        f->findChild<QPushButton*>(c.button)->click();
        EXPECT_EQ(ToAnsi(f->edtURL->text()),
                  std::string("https://") + c.host + "/QVBrokerWebService/WebPontra3.ashx");
        EXPECT_EQ(f->edtProxyServer->text(), "proxy");
        EXPECT_EQ(f->edtProxyPort->text(), "81");
    }
    // No preset raises a box.
    EXPECT_TRUE(messages.empty());
}

// ---- dual custody

class DualCustodyTest : public EditorTest {
protected:
    void SetUp() override {
        // SetMachineIdPath makes the code read the machine ID from this file, so every test in
        // this fixture sees the same one.
        WriteFile(dir / "machine-id", "1234abcd5678ef90aabbccddeeff0011\n");
        SetMachineIdPath(dir / "machine-id");
        TPontraCrypto crypto;
        // The key file holds the encrypted ID-and-secret line followed by a second line; the saves
        // below succeed with it.
        WriteFile(dir / "broker.key", crypto.EncryptFixed("77|k\xe9y secret") + "\r\nsecond line\r\n");
    }
    // The path is reset after each test, since the setting outlives the fixture.
    void TearDown() override { SetMachineIdPath(""); }

    // The password has a trailing blank that the confirmation lacks, and the key path and client
    // key are padded with blanks, so every trimming rule is exercised.
    void FillDual(TQVPontraConfigMainForm& f, const char* id) {
        FillRequired(f, "senha ");
        f.edtConfSenha->setText("senha");
        f.chkDuplaCustodia->setChecked(true);
        f.edtIDUsuario->setText(id);
        f.edtChaveQV->Edit()->setText(U((" " + dir / "broker.key" + " ").c_str()));
        f.edtChaveCriptoCliente->setText(" cliente ");
    }
};

TEST_F(DualCustodyTest, SavedValuesUnwrapWithTheSameCrypto) {
    WriteSample(ServiceIni());
    auto f = Open();
    FillDual(*f, " 77");
    EXPECT_FALSE(Save(*f));  // the key file's name is checked as typed, blanks included
    EXPECT_EQ(LastError(), "A chave do QV informada n\xe3o existe.");
    // Without the blanks, the key file is found.
    f->edtChaveQV->Edit()->setText(U((dir / "broker.key").c_str()));
    EXPECT_TRUE(Save(*f)) << LastError();

    EXPECT_EQ(Key(ServiceIni(), "Config", "DuplaCustodia"), "S");
    TPontraCrypto check;
    // Rebuilds the stored values from the file's Senha and Chave keys with a fresh crypto object.
    check.StoredPassword = Key(ServiceIni(), "Config", "Senha");
    check.MachineClientKey = Key(ServiceIni(), "Config", "Chave");
    check.RecoverClientKeyHash();
    // The client key was trimmed before its digest.
    EXPECT_EQ(check.ClientKeyHash, Md5HexText("cliente"));
    check.UnwrapPassword();
    // The password digest inside is of the password without its trailing blank.
    EXPECT_EQ(check.BrokerPassword, check.EncryptWith(Md5HexText("senha"), "k\xe9y secret"));
    // ReadIni unwraps the stored password to the same value.
    EXPECT_EQ(ReadBack(ServiceIni()).PasswordHash, check.BrokerPassword);

    // Reopened, the file shows the hidden box ticked, its boxes enabled and empty, and cannot be
    // saved again without them.
    messages.clear();
    auto g = Open();
    EXPECT_TRUE(messages.empty()) << LastError();
    EXPECT_TRUE(g->chkDuplaCustodia->isChecked());
    EXPECT_TRUE(g->edtIDUsuario->isEnabled());
    EXPECT_EQ(g->edtIDUsuario->text(), "");
    EXPECT_EQ(g->edtChaveQV->Edit()->text(), "");
    const std::string before = ReadFile(ServiceIni());
    g->edtSenha->setText("senha");
    g->edtConfSenha->setText("senha");
    EXPECT_FALSE(Save(*g));
    // The ID is the first dual-custody check to fail.
    EXPECT_EQ(LastError(), "Informe o ID do usu\xe1rio.");
    EXPECT_EQ(ReadFile(ServiceIni()), before);
}

TEST_F(DualCustodyTest, AnotherUsersKeyIsRefused) {
    // Each case pairs an ID with a key line. An empty line keeps SetUp's key file, whose ID is 77,
    // and a null message means the save must succeed.
    struct Case {
        const char* id;
        std::string keyLine;
        const char* message;
    } cases[] = {
        {"78", "", "A chave informada n\xe3o corresponde ao usu\xe1rio informado."},
        {"$4D", TPontraCrypto().EncryptFixed("77|s"), nullptr},  // 0x4D = 77
        {"77", TPontraCrypto().EncryptFixed("sem barra"), "Chave QV inv\xe1lida."},
        {"77", TPontraCrypto().EncryptFixed("77|"), "Chave do cliente n\xe3o informada."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        DeleteFile(ServiceIni());
        WriteSample(ServiceIni());
        const std::string before = ReadFile(ServiceIni());
        // Only non-empty lines replace the key file.
        if (!c.keyLine.empty()) WriteFile(dir / "broker.key", c.keyLine + "\r\n");
        auto f = Open();
        FillDual(*f, c.id);
        // FillDual's padded key path would be refused, so the path is typed here without blanks.
        f->edtChaveQV->Edit()->setText(U((dir / "broker.key").c_str()));
        if (c.message) {
            EXPECT_FALSE(Save(*f));
            EXPECT_EQ(LastError(), c.message);
            EXPECT_EQ(ReadFile(ServiceIni()), before);
        } else {
            EXPECT_TRUE(Save(*f)) << LastError();
        }
    }
}

// ---- the real program

TEST(EditorProgram, ServiceSwitchWritesTheFileAndEndsByItself) {
    TempDir dir;
    const std::string program = dir / "QVPontra2IniConfig";
    // The binary is copied into a temporary folder, which becomes its program folder.
    WriteFile(program, ReadFile(QV_PROGRAM_QVPontra2IniConfig));
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    // One environment entry holds the steps, one per line: boxes with their texts, then the
    // default-folders and save buttons.
    const std::string steps =
        "QV_EDITOR_DRIVER=edtUsuario=operador\nedtSenha=s\xc3\xa9nha\nedtConfSenha=s\xc3\xa9nha\n"
        "edtURL=https://broker.example.com/x\nedtInstanceName=filial_1\n"
        "btnDefaultDirStruct\nbtnOk\n";
    // Offscreen rendering, the generic plugin and the test plugin directory are set here.
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "QT_QPA_GENERIC_PLUGINS=qveditordriver",
                                    std::string("QT_PLUGIN_PATH=") + QV_QT_TEST_PLUGINS, steps};
    // The rest of the environment is passed on. The three Qt entries set above replace inherited
    // ones, and ASAN_OPTIONS gets verify_asan_link_order=0 appended.
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        std::string name = v.substr(0, v.find('='));
        if (name != "QT_QPA_PLATFORM" && name != "QT_PLUGIN_PATH" && name != "QT_QPA_GENERIC_PLUGINS")
            env.push_back(name == "ASAN_OPTIONS" ? v + ":verify_asan_link_order=0" : v);
    }
    // envp points into env's strings, which must stay alive until execve.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg = "/SERVICE";
    // The program gets the service switch as its only argument.
    char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        execve(program.c_str(), argv, envp.data());
        // If execve fails, _exit ends the child without running the exit handlers it inherited
        // from the parent.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t done = 0;
    // Polls every 100 ms, so 600 polls bound the wait at a minute.
    for (int i = 0; i < 600 && done == 0; ++i) {  // at most a minute
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) usleep(100000);
    }
    if (done == 0) {
        // A hung editor is killed and reaped before the test fails.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the editor did not end by itself";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string ini = dir / ServiceIniName;
    TQVPontra2Config saved;
    saved.IniFileName = ini;
    saved.ReadIni(true);
    EXPECT_EQ(saved.Login, "operador");
    EXPECT_EQ(saved.PasswordHash, Md5HexText("s\xe9nha"));
    // The default folders are made under the program folder, which is the copy's temporary folder.
    EXPECT_EQ(saved.InputDir, dir / "Dados/Vem/");
    // The interval was never typed, so the default 5 comes back as 5 * 60.
    EXPECT_EQ(saved.Interval, 5 * 60);
    EXPECT_EQ(TIniFile(ini).ReadString("Config", "Instance", ""), "filial_1");
    struct stat st;
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    // The new INI file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
