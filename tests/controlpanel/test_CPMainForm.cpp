// The control panel's window on the offscreen platform, with a service database of the test's own,
// the real service program (and the real editor, once built) in a temporary instance folder, and
// the stand-in broker.
#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include "controlpanel/NTServicesUtil.h"
#include "controlpanel/gui/CPMainForm.h"
#include "core/QVBuildInfo.h"
#include "gui/AnsiText.h"
#include "platform/sysutils/SysUtils.h"
#include "support/Broker.h"
#include "support/Installation.h"
#include "support/ServiceSupport.h"

using testsupport::WaitUntil;

namespace {

// One message box the window asked for, as captured by the fixture's MessageBox hook.
struct ShownBox {
    TMsgKind Kind;
    TMsgButtons Buttons;
    QString Text;
};

// Polls with the window's events handled, at most timeoutMs.
bool WaitWithEvents(const std::function<bool()>& condition, int timeoutMs = 30000) {
    // Events are processed before each check, so the window's signals, timers and process
    // callbacks run while the test waits. The default wait is 30000 ms.
    return WaitUntil(
        [&] {
            QApplication::processEvents();
            return condition();
        },
        timeoutMs);
}

// What the status bar showed each time it was drawn, and whether its window took input then.
class PaintLog : public QObject {
public:
    // The filter is installed on the status bar only. The log records but never blocks drawing.
    explicit PaintLog(QStatusBar* bar) : bar_(bar) { bar->installEventFilter(this); }
    // True if any paint saw exactly this message with this enabled state. This shows text that was
    // visible only during a blocking call, which the final state no longer holds.
    bool Painted(const QString& message, bool windowEnabled) const {
        return std::find(shown_.begin(), shown_.end(), std::make_pair(message, windowEnabled)) !=
               shown_.end();
    }

protected:
    // Only Paint events on the watched bar are recorded. Returning false lets the bar draw as
    // usual.
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == bar_ && e->type() == QEvent::Paint)
            shown_.emplace_back(bar_->currentMessage(), bar_->window()->isEnabled());
        return false;
    }

private:
    QStatusBar* bar_;
    std::vector<std::pair<QString, bool>> shown_;
};

// Keeps the window's activations from it.
class ActivationBlocker : public QObject {
protected:
    // Returning true swallows each WindowActivate, so the form never sees one. Every other event
    // passes through.
    bool eventFilter(QObject*, QEvent* e) override { return e->type() == QEvent::WindowActivate; }
};

std::unique_ptr<TServiceHandle> OpenService(const std::string& name) {
    auto m = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
    // Null when the manager cannot be opened or the service does not exist, which lets tests use
    // the result as an existence check.
    return m ? m->OpenService(name, SERVICE_ALL_ACCESS) : nullptr;
}

// A service registered directly in the database, stopped.
void Register(const std::string& name, const std::string& binaryPath) {
    // Assertions in this void helper only return from it. errno is streamed to show why
    // CreateService failed.
    auto m = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(m);
    // The display name is "Display " plus the key name, which
    // FoldersDifferingInLetterCaseAreTwoInstallations checks for.
    ASSERT_TRUE(m->CreateService(name, "Display " + name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binaryPath, "", ""))
        << name << ": " << errno;
}

class ControlPanel : public ::testing::Test {
protected:
    // inst is built from broker.Url(), which works only because broker is declared before inst.
    // Reordering the members would hand inst a broker that is not yet constructed.
    ControlPanel() : inst(broker.Url()) {
        // The programs the window starts find the database through the environment.
        setenv("QVPONTRA2_SERVICE_DB", db.Folder().c_str(), 1);
        // Takes group and other write away from the installation folder.
        chmod(inst.Dir().c_str(), 0755);
        // The window takes this installation's folder as the folder it runs from.
        form.ProgramFolder = [this] { return inst.Dir(); };
        // Every box is recorded. Ok-only boxes are answered Ok. Questions take the answers queue
        // in order and get No once the queue is empty, so an unscripted question is declined.
        form.Dialogs.MessageBox = [this](QWidget*, TMsgKind kind, TMsgButtons buttons, const QString& text) {
            boxes.push_back({kind, buttons, text});
            if (buttons == TMsgButtons::Ok) return TMsgResult::Ok;
            if (answers.empty()) return TMsgResult::No;
            TMsgResult answer = answers.front();
            answers.pop_front();
            return answer;
        };
        // Errors are collected instead of shown, so tests can compare their exact text.
        form.Dialogs.ShowError = [this](QWidget*, const QString& message) { errors.push_back(message); };
    }
    // Unset so that later tests in the same process do not inherit this fixture's database.
    ~ControlPanel() override { unsetenv("QVPONTRA2_SERVICE_DB"); }

    void WriteIni(const std::string& instance) {
        inst.Config.InstanceName = instance;
        // WriteInstance makes the file carry the instance name that the window and the service
        // read.
        inst.Config.WriteInstance = true;
        inst.WriteIni();
    }

    void AddEditor() {
#ifdef QV_PROGRAM_QVPontra2IniConfig
        // Without the build's editor path the folder has no editor, which TheEditorMissing relies
        // on.
        std::filesystem::copy_file(QV_PROGRAM_QVPontra2IniConfig, inst.Dir() + "QVPontra2IniConfig");
#endif
    }

    // Shows the window and lets its first activation come.
    void Show() {
        form.show();
        form.activateWindow();
        QApplication::setActiveWindow(&form);
        // The title gains "QVPontra2 Control Panel " plus the build id only when start-up loads
        // the folder. Waiting for it therefore means the first activation has been handled.
        ASSERT_TRUE(
            WaitWithEvents([&] { return form.windowTitle().startsWith("QVPontra2 Control Panel "); }));
    }

    // Presses a button as the operator does.
    static void Click(QPushButton* button) {
        // A disabled QPushButton ignores click(), so the assertion turns a silent no-op into a
        // failure. As an assertion in a helper it stops only the helper, not the test.
        ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
        button->click();
    }

    std::string Memo() const {
        // Converted so the text can be compared with std::string expectations.
        return ToAnsi(form.memoTestResult->toPlainText());
    }

    // Installs through the window and waits for the service program's report.
    void InstallThroughTheWindow() {
        Click(form.btnServiceInstall);
        // Install runs the service program as a shell process. Waiting for no running processes
        // means its report is already in the memo.
        ASSERT_TRUE(WaitWithEvents([&] { return form.ShellProcessesRunning() == 0; }));
        // Calling the timer's slot directly refreshes the service labels and buttons without
        // waiting for its 500 ms tick.
        form.svcCheckTimerTimer();
    }

    testsupport::ServiceDatabase db;
    testsupport::Broker broker;
    testsupport::Installation inst;
    TCPMainForm form;
    std::vector<ShownBox> boxes;
    std::deque<TMsgResult> answers;
    std::vector<QString> errors;
};

TEST_F(ControlPanel, ControlsCaptionsAndStateAtStart) {
    // Before Show no start-up has run, so the title still lacks the build id.
    EXPECT_EQ(form.windowTitle(), "QVPontra2 - Control Panel");
    EXPECT_EQ(form.size(), QSize(553, 491));
    // Equal minimum and maximum sizes make the window fixed-size.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(form.PageControl1->currentWidget(), form.sheetConfig);
    EXPECT_EQ(form.PageControl1->tabText(0), "Serviços");
    EXPECT_EQ(form.PageControl1->tabText(1), "Configuração e Testes");
    // Each control must exist with this object name, which lets later tests reach it through the
    // form's members.
    for (const char* name : {"PageControl1",
                             "sheetServices",
                             "sheetConfig",
                             "statusBar",
                             "grpListPontraServices",
                             "lstPontraServices",
                             "btnAtualizarListaInstalados",
                             "btnEditarPontraSelecionado",
                             "btnAssassinarSvc",
                             "GroupBox1",
                             "lblDirPontra",
                             "lblINIPontra",
                             "lblInstancePontra",
                             "btnConfigPontra",
                             "grpTestes",
                             "memoTestResult",
                             "btnExecTest",
                             "lblTestResult",
                             "grpServiceInstalar",
                             "rdUserAtual",
                             "rdUserSpec",
                             "grpUsuarioLoginSenha",
                             "edtUserLogin",
                             "edtUserDomain",
                             "edtUserSenha",
                             "btnTestUserToken",
                             "btnServiceInstall",
                             "grpServiceGerenciar",
                             "lblServicoNome",
                             "lblServicoRunning",
                             "btnServiceStart",
                             "btnServiceStop",
                             "btnServiceRemove",
                             "svcCheckTimer"})
        EXPECT_TRUE(form.findChild<QObject*>(name)) << name;
    // The caption is compared exactly as it stands.
    EXPECT_EQ(form.btnServiceStop->text(), "Párar Serviço");
    EXPECT_EQ(form.btnEditarPontraSelecionado->text(), "Detalhes do Pontra selecionado....");
    EXPECT_TRUE(form.lblDirPontra->font().bold());
    EXPECT_TRUE(form.lblTestResult->font().bold());
    EXPECT_TRUE(form.lblServicoRunning->font().bold());
    EXPECT_TRUE(form.rdUserAtual->isChecked());
    EXPECT_EQ(form.edtUserDomain->text(), ".");
    EXPECT_EQ(form.edtUserSenha->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(form.memoTestResult->isReadOnly());
    EXPECT_EQ(form.memoTestResult->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_TRUE(form.GroupBox1->isEnabled());
    EXPECT_FALSE(form.grpTestes->isEnabled());
    EXPECT_FALSE(form.grpServiceInstalar->isEnabled());
    EXPECT_FALSE(form.grpServiceGerenciar->isEnabled());
    EXPECT_TRUE(form.btnAssassinarSvc->isHidden());
    EXPECT_FALSE(form.svcCheckTimer->isActive());
    EXPECT_EQ(form.svcCheckTimer->interval(), 500);
}

// With no INI file only GroupBox1 is usable, and the timer stays off.
TEST_F(ControlPanel, AFolderWithoutTheIniFile) {
    Show();
    EXPECT_EQ(form.windowTitle(), QString("QVPontra2 Control Panel ") + BuildId);
    EXPECT_EQ(ToAnsi(form.lblDirPontra->text()), inst.Dir());
    EXPECT_EQ(form.lblINIPontra->text(), "<não existente>");
    EXPECT_TRUE(form.btnConfigPontra->font().bold());
    EXPECT_FALSE(form.grpTestes->isEnabled());
    EXPECT_FALSE(form.grpServiceInstalar->isEnabled());
    EXPECT_FALSE(form.grpServiceGerenciar->isEnabled());
    EXPECT_FALSE(form.svcCheckTimer->isActive());
    // Both program paths are built from the folder even when the programs are missing. IniFile()
    // gives "" when the file is absent.
    EXPECT_EQ(form.ServiceExe(), inst.Dir() + "QVPontra2Service");
    EXPECT_EQ(form.EditorExe(), inst.Dir() + "QVPontra2IniConfig");
    EXPECT_EQ(form.IniFile(), "");
}

TEST_F(ControlPanel, AFolderWithTheIniFileAndNoService) {
    // With the INI file but no service, everything is enabled and only the install button can act
    // on the service.
    WriteIni("Loja_01");
    Show();
    EXPECT_EQ(ToAnsi(form.lblINIPontra->text()), inst.IniFile());
    EXPECT_EQ(form.lblInstancePontra->text(), "Loja_01");
    EXPECT_FALSE(form.btnConfigPontra->font().bold());
    EXPECT_TRUE(form.grpTestes->isEnabled());
    EXPECT_TRUE(form.grpServiceInstalar->isEnabled());
    EXPECT_TRUE(form.grpServiceGerenciar->isEnabled());
    EXPECT_TRUE(form.svcCheckTimer->isActive());
    EXPECT_EQ(form.lblServicoNome->text(), "<não instalado>");
    EXPECT_EQ(form.lblServicoRunning->text(), "<não instalado>");
    EXPECT_TRUE(form.btnServiceInstall->isEnabled());
    EXPECT_TRUE(form.rdUserAtual->isEnabled());
    EXPECT_TRUE(form.rdUserSpec->isEnabled());
    EXPECT_FALSE(form.btnServiceStart->isEnabled());
    EXPECT_FALSE(form.btnServiceStop->isEnabled());
    EXPECT_FALSE(form.btnServiceRemove->isEnabled());

    // A folder without the file afterwards keeps what the earlier one gave.
    testsupport::TempDir empty;
    // Loading a folder without the file clears only the INI label. The instance, the groups and
    // the timer keep what the previous folder gave.
    form.LoadInstanceDirectory(empty.Path());
    EXPECT_EQ(form.lblINIPontra->text(), "<não existente>");
    EXPECT_EQ(form.lblInstancePontra->text(), "Loja_01");
    EXPECT_TRUE(form.grpTestes->isEnabled());
    EXPECT_TRUE(form.svcCheckTimer->isActive());
}

TEST_F(ControlPanel, InstallStartStopAndUninstallWithTheSystemAccount) {
    WriteIni("Loja_01");
    Show();
    // The system account needs no account arguments, so the install line carries none.
    EXPECT_EQ(form.BuildInstallUserArgs(), "");
    InstallThroughTheWindow();
    EXPECT_NE(Memo().find("QVPontra2 Service - Loja_01: service installed successfully"), std::string::npos)
        << Memo();
    EXPECT_EQ(form.lblServicoNome->text(), "QVPontra2 Service - Loja_01");
    EXPECT_EQ(form.lblServicoRunning->text(), "Não");
    EXPECT_FALSE(form.btnServiceInstall->isEnabled());
    EXPECT_FALSE(form.rdUserAtual->isEnabled());
    EXPECT_FALSE(form.rdUserSpec->isEnabled());
    EXPECT_TRUE(form.btnServiceStart->isEnabled());
    EXPECT_TRUE(form.btnServiceRemove->isEnabled());
    EXPECT_FALSE(form.btnServiceStop->isEnabled());
    TServiceInfo info;
    // The service is found by its binary path. Its key name is "QVPontra2Service_" plus the
    // instance.
    GetServiceInfo("", inst.Program(), info);
    EXPECT_EQ(info.ServiceName, "QVPontra2Service_Loja_01");
    EXPECT_EQ(info.BinaryPath, inst.Program());

    // The blocking calls handle no events: what is drawn of them is drawn before they begin.
    PaintLog paints(form.statusBar);
    // Start blocks without handling events, so its status text is painted while the window is
    // disabled. The window is enabled again once start returns.
    Click(form.btnServiceStart);
    EXPECT_TRUE(paints.Painted("Iniciando serviço...", false));
    EXPECT_EQ(form.statusBar->currentMessage(), "Serviço iniciado...");
    EXPECT_TRUE(form.isEnabled());
    // State is read only by the timer's slot, so it is called by hand after each action.
    form.svcCheckTimerTimer();
    EXPECT_EQ(form.lblServicoRunning->text(), "Sim");
    EXPECT_TRUE(form.btnServiceStop->isEnabled());
    EXPECT_FALSE(form.btnServiceStart->isEnabled());
    EXPECT_FALSE(form.btnServiceRemove->isEnabled());
    EXPECT_FALSE(form.btnServiceInstall->isEnabled());
    EXPECT_TRUE(IsServiceRunning("", "QVPontra2Service_Loja_01"));

    Click(form.btnServiceStop);
    EXPECT_TRUE(paints.Painted("Parando serviço...", false));
    EXPECT_EQ(form.statusBar->currentMessage(), "Serviço parado...");
    form.svcCheckTimerTimer();
    EXPECT_EQ(form.lblServicoRunning->text(), "Não");
    EXPECT_FALSE(IsServiceRunning("", "QVPontra2Service_Loja_01"));

    Click(form.btnServiceRemove);
    // Removal also runs the service program, so the test waits for it to end before reading the
    // memo.
    ASSERT_TRUE(WaitWithEvents([&] { return form.ShellProcessesRunning() == 0; }));
    EXPECT_NE(Memo().find("service uninstalled successfully"), std::string::npos) << Memo();
    form.svcCheckTimerTimer();
    EXPECT_EQ(form.lblServicoNome->text(), "<não instalado>");
    EXPECT_TRUE(form.btnServiceInstall->isEnabled());
}

// The remove button removes only this program's service: an INI file that names another program's
// service gets the refusal in the test box, and both services stay.
TEST_F(ControlPanel, RemoveLeavesAServiceOfAnotherProgram) {
    WriteIni("Loja_01");
    Show();
    InstallThroughTheWindow();
    // The other service points at another program's path. Rewriting the INI to "Matriz" makes the
    // window treat it as this folder's service.
    Register("QVPontra2Service_Matriz", "/opt/matriz/QVPontra2Service");
    WriteIni("Matriz");
    form.svcCheckTimerTimer();
    ASSERT_TRUE(form.btnServiceRemove->isEnabled());
    Click(form.btnServiceRemove);
    ASSERT_TRUE(WaitWithEvents([&] { return form.ShellProcessesRunning() == 0; }));
    // The refusal comes from the service program's uninstall, which compares the registered binary
    // path with its own.
    EXPECT_NE(Memo().find("service failed on uninstall: the service QVPontra2Service_Matriz belongs to another "
                          "program (/opt/matriz/QVPontra2Service), not to this one (" + inst.Program() + ")"),
              std::string::npos)
        << Memo();
    EXPECT_TRUE(OpenService("QVPontra2Service_Matriz"));
    EXPECT_TRUE(OpenService("QVPontra2Service_Loja_01"));
}

TEST_F(ControlPanel, InstallWithAnAccountPassesThePasswordOnStandardInput) {
    WriteIni("Loja_01");
    Show();
    form.rdUserSpec->setChecked(true);
    form.edtUserLogin->setText("svc");
    form.edtUserSenha->setText("s3nha");
    // The domain "." and the login are joined and quoted. The trailing "-" sends the password
    // through standard input instead of the command line.
    EXPECT_EQ(form.BuildInstallUserArgs(), " \".\\svc\" -");
    // No such user here: the service program's own report, in the memo once it has ended.
    InstallThroughTheWindow();
    // The account "svc" does not exist here, so the install fails and the labels stay uninstalled.
    EXPECT_NE(Memo().find("service failed on install"), std::string::npos) << Memo();
    EXPECT_EQ(form.lblServicoNome->text(), "<não instalado>");
}

TEST_F(ControlPanel, AnAccountWithoutItsPasswordIsNotInstalled) {
    WriteIni("Loja_01");
    Show();
    form.rdUserSpec->setChecked(true);
    form.edtUserLogin->setText("nobody");
    form.edtUserSenha->setText("");
    InstallThroughTheWindow();
    // An empty password is refused before any account lookup, and the memo holds only that report.
    EXPECT_EQ(Memo(),
              "QVPontra2 Service: QVPontra2 Service - Loja_01: service failed on install: no password was "
              "given for the account .\\nobody");
    EXPECT_EQ(form.lblServicoNome->text(), "<não instalado>");
}

// A password beyond ASCII: the account test and the program's standard input take the same one.
TEST_F(ControlPanel, InstallWithTheAccountOfALocalUser) {
    // Skipped when this machine cannot log such a user on. The password ends in "ç" as UTF-8,
    // which tests that the account check and the install's standard input both get the same bytes.
    if (auto why = testsupport::LocalUser::WhyNoLogon(); !why.empty()) GTEST_SKIP() << why;
    testsupport::LocalUser user("senha\xc3\xa7");
    ASSERT_TRUE(user.Created());
    WriteIni("Loja_01");
    Show();
    form.rdUserSpec->setChecked(true);
    form.edtUserLogin->setText(QString::fromStdString(user.Name()));
    form.edtUserSenha->setText(QStringLiteral("senhaç"));
    // The account test must pass with the same fields before installing.
    form.btnTestUserTokenClick();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "Usuário/Domínio/Senha OK!");
    InstallThroughTheWindow();
    EXPECT_NE(Memo().find("service installed successfully"), std::string::npos) << Memo();
    EXPECT_EQ(form.lblServicoNome->text(), "QVPontra2 Service - Loja_01");
    TServiceConfig config;
    size_t needed = 0;
    auto h = OpenService("QVPontra2Service_Loja_01");
    // SIZE_MAX gives QueryConfig room for the whole configuration.
    ASSERT_TRUE(h && h->QueryConfig(SIZE_MAX, config, needed));
    // The manager keeps the account as ".\" plus the name.
    EXPECT_EQ(config.ServiceStartName, ".\\" + user.Name());
    // The database bytes must not contain "senha", so the password text is not written there.
    EXPECT_EQ(db.Bytes().find("senha"), std::string::npos);
}

TEST_F(ControlPanel, AProgramThatCannotStartIsReportedInTheMemo) {
    WriteIni("Loja_01");
    Show();
    // Without the program, install fails at process start, and the memo shows the system error for
    // ENOENT, code 2.
    std::filesystem::remove(inst.Program());
    Click(form.btnServiceInstall);
    EXPECT_EQ(Memo(), "Erro: System Error.  Code: 2.\n" + SysErrorMessage(ENOENT));
    Click(form.btnExecTest);
    // The console test fails the same way, leaving the result label and the status bar empty.
    EXPECT_EQ(Memo().rfind("Erro: Erro ao executar processo: ", 0), 0u) << Memo();
    EXPECT_EQ(form.lblTestResult->text(), "");
    EXPECT_EQ(form.statusBar->currentMessage(), "");
}

// Run as root, the window runs nothing as root that another account could change.
class ControlPanelAsRoot : public ControlPanel {
protected:
    void SetUp() override {
        // Creating accounts needs root and useradd. Without them the whole fixture is skipped.
        if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0)
            GTEST_SKIP() << "needs root and useradd to make an account's installation";
        ASSERT_TRUE(user.Created());
    }
    void GiveToUser(const std::string& path) const {
        // Ownership is asserted so that a failed chown stops the helper with the path.
        ASSERT_EQ(chown(path.c_str(), user.Uid(), user.Gid()), 0) << path;
    }
    testsupport::LocalUser user;
};

// The folder and the programs are root's, the INI file the account's: it points the incoming
// folder at a folder only root may write.
TEST_F(ControlPanelAsRoot, TheTestOfAnAccountsIniFileRunsAsThatAccount) {
    testsupport::TempDir rootOnly;
    broker.AddWaitingFile("a.txt", "conteudo");
    // Only root may write the input folder, so a test that runs as the account cannot move the
    // file there.
    inst.Config.InputDir = rootOnly.Path();
    WriteIni("Loja_01");
    for (const std::string& path : {inst.OutputDir(), inst.ErrorDir(), inst.LogDir(), inst.IniFile()})
        GiveToUser(path);
    // The INI file is the account's and mode 0600, so only its owner or root can read it.
    ASSERT_EQ(chmod(inst.IniFile().c_str(), 0600), 0);
    Show();
    Click(form.btnExecTest);
    // Run as the account, the test fails with errorlevel 1. Nothing reaches the root-only folder,
    // and every log file belongs to the account.
    EXPECT_NE(Memo().find("Exiting with errorlevel: 1"), std::string::npos) << Memo();
    EXPECT_TRUE(std::filesystem::is_empty(rootOnly.Path()));
    ASSERT_FALSE(std::filesystem::is_empty(inst.LogDir()));
    for (const auto& log : std::filesystem::directory_iterator(inst.LogDir())) {
        struct stat st;
        ASSERT_EQ(stat(log.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.Uid()) << log.path();
    }
    // With root's own INI file the same test runs as root, and the file arrives there.
    ASSERT_EQ(chown(inst.IniFile().c_str(), 0, 0), 0);
    // Once root owns the INI file, the same test runs as root, ends with errorlevel 0 and delivers
    // a.txt.
    Click(form.btnExecTest);
    EXPECT_NE(Memo().find("Exiting with errorlevel: 0"), std::string::npos) << Memo();
    EXPECT_TRUE(std::filesystem::exists(rootOnly / "a.txt"));
}

// The account's own installation folder, its programs replaced by scripts of its own.
TEST_F(ControlPanelAsRoot, TheProgramsOfAnAccountsFolderDoNotRunAsRoot) {
    WriteIni("Loja_01");
    const std::string marker = inst.Dir() + "ran";
    for (const std::string& program : {inst.Program(), inst.Dir() + "QVPontra2IniConfig"}) {
        std::filesystem::remove(program);
        // Each script appends its effective uid to the marker file, which shows who ran it.
        testsupport::WriteFile(program, "#!/bin/sh\nid -u >> " + marker + "\n");
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        GiveToUser(program);
    }
    GiveToUser(inst.Dir());
    GiveToUser(inst.IniFile());
    Show();
    // The refusal names the folder without its trailing slash.
    const std::string folder = inst.Dir().substr(0, inst.Dir().size() - 1);
    const std::string refused = " is not run as root: " + folder + " can be written by a user other than root" +
                                "; it belongs to " + user.Name() + ": run the control panel as " + user.Name() +
                                ", or make it root's: chown root:root " + folder + " and chmod go-w " + folder;
    // Install and remove are both refused before anything runs, with no process started and no
    // marker written.
    Click(form.btnServiceInstall);
    EXPECT_EQ(Memo(), "Erro: the program " + inst.Program() + refused);
    form.btnServiceRemoveClick();
    EXPECT_EQ(Memo(), "Erro: the program " + inst.Program() + refused);
    EXPECT_EQ(form.ShellProcessesRunning(), 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The test and the editor run, as the account whose INI file it is.
    Click(form.btnExecTest);
    form.btnConfigPontraClick();
    EXPECT_TRUE(form.isEnabled());
    EXPECT_EQ(testsupport::ReadFile(marker), std::to_string(user.Uid()) + "\n" + std::to_string(user.Uid()) + "\n");
}

// A refusal names what another user can change as the system spells it, whose it is and what root
// can do: the installation's folder reached through a link into a folder Windows-1252 cannot spell.
TEST_F(ControlPanelAsRoot, ARefusalNamesTheOwnerAndTheRemedy) {
    WriteIni("Loja_01");
    testsupport::TempDir base;
    const std::string other = base / "dados\xe2\x98\x83";  // a snowman
    std::filesystem::create_directory(other);
    // base/loja leads through other/inst to the installation, and the refusal must name other, the
    // folder that can be written, rather than the links.
    std::filesystem::create_directory_symlink(inst.Dir(), other + "/inst");
    std::filesystem::create_directory_symlink(other + "/inst", base / "loja");
    form.ProgramFolder = [&] { return base / "loja"; };
    const std::string program = base / "loja/QVPontra2Service";
    struct Case {
        uid_t owner;
        mode_t mode;
        std::string remedy;
    } cases[] = {
        {user.Uid(), 0755,
         "; it belongs to " + user.Name() + ": run the control panel as " + user.Name() +
             ", or make it root's: chown root:root " + other + " and chmod go-w " + other},
        {0, 0775, "; make it writable by root alone: chmod go-w " + other},
    };
    Show();
    for (const auto& c : cases) {
        // lchown on a directory acts like chown.
        ASSERT_EQ(lchown(other.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(other.c_str(), c.mode), 0);
        // Install is refused in both cases, and no program runs.
        Click(form.btnServiceInstall);
        EXPECT_EQ(form.memoTestResult->toPlainText(),
                  QString::fromUtf8("Erro: the program " + program + " is not run as root: " + other +
                                    " can be written by a user other than root" + c.remedy));
    }
    EXPECT_EQ(form.ShellProcessesRunning(), 0);
}

#ifdef QV_PROGRAM_QVPontra2IniConfig
// Root's "Configurar Pontra" on an account's installation runs the editor as the account: the error
// subfolders its load creates where the INI file points, outside the installation, are the account's.
TEST_F(ControlPanelAsRoot, TheEditorOfAnAccountsIniFileRunsAsThatAccount) {
    AddEditor();
    const std::string editor = inst.Dir() + "QVPontra2IniConfig";
    testsupport::TempDir elsewhere;
    chmod(elsewhere.Path().c_str(), 0755);
    const std::string errors = elsewhere / "erros/";
    std::filesystem::create_directory(errors);
    GiveToUser(errors);
    inst.Config.ErrorDir = errors;
    WriteIni("Loja_01");
    GiveToUser(inst.IniFile());
    ASSERT_EQ(chmod(inst.IniFile().c_str(), 0600), 0);
    Show();
    uid_t editorUid = 0;
    // btnConfigPontraClick blocks until the editor ends, so this thread finds it, waits for its
    // work, and ends it.
    std::thread closer([&] {
        pid_t pid = 0;
        WaitUntil([&] {
            for (const auto& e : std::filesystem::directory_iterator("/proc")) {
                std::error_code ec;
                // A process is the editor when its /proc exe link points at the editor's path.
                if (std::filesystem::read_symlink(e.path() / "exe", ec) == editor && !ec)
                    pid = std::stoi(e.path().filename());
            }
            return pid != 0;
        });
        struct stat st;
        // The owner of /proc/<pid> is the uid the process runs as.
        if (pid != 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) editorUid = st.st_uid;
        // The load has created the three error subfolders.
        WaitUntil([&] {
            for (const char* sub : {"Entrada", "Saida", "SaidaArquivosGrandes"})
                if (!std::filesystem::exists(errors + sub)) return false;
            return true;
        });
        // SIGTERM goes only to the editor once its subfolders exist. This ends the blocking click.
        if (pid != 0) kill(pid, SIGTERM);
    });
    form.btnConfigPontraClick();
    closer.join();
    EXPECT_EQ(editorUid, user.Uid());
    for (const char* sub : {"Entrada", "Saida", "SaidaArquivosGrandes"}) {
        struct stat st;
        ASSERT_EQ(stat((errors + sub).c_str(), &st), 0) << sub;
        // Folders the editor created outside the installation must belong to the account.
        EXPECT_EQ(st.st_uid, user.Uid()) << sub;
    }
    EXPECT_TRUE(form.isEnabled());
}
#endif

// A start the manager refuses says why in the window.
TEST_F(ControlPanel, AStartTheManagerRefusesShowsItsReason) {
    WriteIni("Loja_01");
    Show();
    InstallThroughTheWindow();
    // An INI file without a login makes the service's own start fail after install.
    inst.Config.Login = "";
    inst.WriteIni();
    Click(form.btnServiceStart);
    form.svcCheckTimerTimer();
    EXPECT_EQ(form.lblServicoRunning->text(), "Não");
    const std::string reason = GetServiceStopReason("", "QVPontra2Service_Loja_01");
    EXPECT_FALSE(reason.empty());
    // The memo shows the stop reason the manager recorded, with "Erro: " in front.
    EXPECT_EQ(Memo(), "Erro: " + reason);
}

// A line of megabytes is shown cut at 64 KB; what follows it is shown whole.
TEST_F(ControlPanel, AConsoleTestLineOfMegabytesIsShownCut) {
    WriteIni("Loja_01");
    std::filesystem::remove(inst.Program());
    // The script prints 6,000,000 "x" with no line break, then the errorlevel line.
    testsupport::WriteFile(inst.Program(),
                           "#!/bin/sh\nhead -c 6000000 /dev/zero | tr '\\000' x\n"
                           "printf '\\r\\nExiting with errorlevel: 0\\r\\n'\n");
    chmod(inst.Program().c_str(), 0755);
    Show();
    Click(form.btnExecTest);
    EXPECT_EQ(form.lblTestResult->text(), "O teste foi realizado com sucesso.");
    const QStringList lines = form.memoTestResult->toPlainText().split(QChar('\n'));
    ASSERT_GE(lines.size(), 2);
    // The line is cut at 65536 characters and "..." is added, while the errorlevel line after it
    // stays whole.
    EXPECT_EQ(lines[0], QString(64 * 1024, QChar('x')) + QStringLiteral("..."));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Exiting with errorlevel: 0"))) << lines[1].toStdString();
}

// Control characters an account wrote (its INI file, its program's output) reach no display raw.
TEST_F(ControlPanel, TextAnAccountCanChangeIsShownWithoutControlCharacters) {
    // The instance name carries ESC and BEL.
    WriteIni("Loja\x1b]0;root\x07_01");
    std::filesystem::remove(inst.Program());
    testsupport::WriteFile(inst.Program(),
                           "#!/bin/sh\nprintf 'a\\033[2Jb\\177c\\235d\\r\\nExiting with errorlevel: 0\\r\\n'\n");
    chmod(inst.Program().c_str(), 0755);
    Show();
    // Each control byte is shown as a blank: ESC and BEL give "Loja ]0;root _01".
    EXPECT_EQ(ToAnsi(form.lblInstancePontra->text()), "Loja ]0;root _01");
    Click(form.btnExecTest);
    EXPECT_EQ(form.lblTestResult->text(), "O teste foi realizado com sucesso.");
    // ESC, DEL and byte 0x9D each become a blank, so "a\033[2Jb\177c\235d" shows as "a [2Jb c d".
    EXPECT_EQ(Memo().substr(0, 11), "a [2Jb c d\n") << Memo();
}

TEST_F(ControlPanel, FoldersDifferingInLetterCaseAreTwoInstallations) {
    WriteIni("Loja_01");
    testsupport::TempDir root;
    const std::string lower = root / "casex/", upper = root / "CASEX/";
    for (const std::string& dir : {lower, upper}) {
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(inst.Dir() + "QVPontra2Service.ini", dir + "QVPontra2Service.ini");
    }
    // Two services registered with paths that differ only in letter case.
    Register("Minusculas", lower + "QVPontra2Service");
    Register("Maiusculas", upper + "QVPontra2Service");
    form.ProgramFolder = [&] { return lower; };
    Show();
    // Each folder finds the service whose path matches it with case counting.
    EXPECT_EQ(form.lblServicoNome->text(), "Display Minusculas");
    form.LoadInstanceDirectory(upper);
    EXPECT_EQ(form.lblServicoNome->text(), "Display Maiusculas");
    // "Casex/" exists on neither side, so it has no INI file, and its refresh finds no service.
    form.LoadInstanceDirectory(root / "Casex/");
    EXPECT_EQ(form.lblINIPontra->text(), "<não existente>");
    form.RefreshServiceState();
    EXPECT_EQ(form.lblServicoNome->text(), "<não instalado>");
}

TEST_F(ControlPanel, ConsoleTestShowsTheOutputAndTheErrorlevel) {
    WriteIni("Loja_01");
    Show();
    PaintLog paints(form.statusBar);
    Click(form.btnExecTest);
    // Unlike start, the test keeps the window enabled while it runs.
    EXPECT_TRUE(paints.Painted("Executando teste...", true));
    EXPECT_EQ(form.lblTestResult->text(), "O teste foi realizado com sucesso.");
    EXPECT_NE(Memo().find("Exiting with errorlevel: 0"), std::string::npos) << Memo();
    // Passing requires that the test reached the broker's login.
    EXPECT_FALSE(broker.RequestsTo("/login").empty());
    EXPECT_EQ(form.statusBar->currentMessage(), "");

    broker.SetFault("login-user", "outro");
    Click(form.btnExecTest);
    // Errorlevel 1 maps to this label.
    EXPECT_EQ(form.lblTestResult->text(), "Problemas na configuração do Pontra.");
    EXPECT_NE(Memo().find("Exiting with errorlevel: 1"), std::string::npos) << Memo();
    broker.ClearFaults();

    inst.Config.Login = "";
    inst.WriteIni();
    Click(form.btnExecTest);
    // Errorlevel 2 (no login in the INI file) maps to this label.
    EXPECT_EQ(form.lblTestResult->text(), "O Pontra não está devidamente configurado.");
    EXPECT_NE(Memo().find("Erro: "), std::string::npos) << Memo();
    EXPECT_NE(Memo().find("Exiting with errorlevel: 2"), std::string::npos) << Memo();

    // Ended at the poll limit: what was captured, and an empty label.
    inst.Config.Login = "usuario";
    inst.WriteIni();
    // A 5-second login delay and a limit of 3 polls end the test before the program reports. The
    // memo then has no errorlevel and the label stays empty.
    broker.SetFault("delay:/login", "5000");
    form.ServiceTestMaxPolls = 3;
    Click(form.btnExecTest);
    EXPECT_EQ(form.lblTestResult->text(), "");
    EXPECT_EQ(Memo().find("Exiting with errorlevel"), std::string::npos) << Memo();
}

TEST_F(ControlPanel, AConsoleTestWritingMegabytesGetsItsResult) {
    // A real backlog: 5 MB of log lines through the 4 KB pipe, within the poll limit.
    WriteIni("Loja_01");
    std::filesystem::remove(inst.Program());
    // The script writes 5,000,000 bytes of log lines before the errorlevel.
    testsupport::WriteFile(
        inst.Program(),
        "#!/bin/sh\nyes '16/12/2026 08:00:00  Arquivo enviado: loja.txt' | head -c 5000000\n"
        "printf 'Exiting with errorlevel: 0\\r\\n'\n");
    chmod(inst.Program().c_str(), 0755);
    Show();
    Click(form.btnExecTest);
    EXPECT_EQ(form.lblTestResult->text(), "O teste foi realizado com sucesso.");
    // The memo must hold all of the output, more than the 5,000,000 bytes written.
    EXPECT_GT(form.memoTestResult->toPlainText().size(), 5000000);
}

TEST_F(ControlPanel, AccountTextWindows1252CannotHoldIsRefusedNamingItsBox) {
    WriteIni("Loja_01");
    Show();
    form.rdUserSpec->setChecked(true);
    form.edtUserLogin->setText("svc");
    form.edtUserSenha->setText(QString::fromUtf8("senha\xd0\x96"));
    // The password's character is refused before any process starts, and the message names the box
    // and the code point.
    Click(form.btnServiceInstall);
    EXPECT_EQ(Memo(),
              "Erro: O campo \"Senha\" (Login/Senha) cont\xe9m um caractere fora do Windows-1252 (U+0416).");
    EXPECT_EQ(form.ShellProcessesRunning(), 0u);

    form.edtUserLogin->setText(QString::fromUtf8("\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"));
    form.edtUserSenha->setText("s3nha");
    // The account test reports the same kind of refusal through ShowError, not a message box.
    form.btnTestUserTokenClick();
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              QString::fromUtf8(
                  "O campo \"Usuário\" (Login/Senha) contém um caractere fora do Windows-1252 (U+0418)."));
}

TEST_F(ControlPanel, AProgramFolderWindows1252CannotSpellIsSaidAtStart) {
    WriteIni("Loja_01");
    testsupport::TempDir root;
    const std::string folder = root / "X_\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb8/";
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(inst.Dir() + "QVPontra2Service.ini", folder + "QVPontra2Service.ini");
    form.ProgramFolder = [&] { return folder; };
    // Start-up finds the folder name unusable, reports it once and loads no instance.
    Show();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              QString::fromUtf8("A pasta do programa não pode ser usada: o Windows-1252 não escreve o "
                                "nome \"") +
                  QString::fromStdString(folder) +
                  QString::fromUtf8("\". Instale o programa numa pasta cujo nome só tenha caracteres "
                                    "do Windows-1252."));
    // The error box shows the name whole, as the editor does.
    EXPECT_EQ(TCPDialogs::ErrorText(errors[0]), errors[0]);
    // ErrorText adds a final "." only when the text lacks one.
    EXPECT_EQ(TCPDialogs::ErrorText(QString::fromUtf8("pasta \xd0\x9e")), QString::fromUtf8("pasta \xd0\x9e."));
    EXPECT_EQ(form.InstanceDir(), "");
    EXPECT_EQ(form.lblINIPontra->text(), "");
    EXPECT_FALSE(form.grpTestes->isEnabled());
    EXPECT_FALSE(form.svcCheckTimer->isActive());
    // Said once, not at every activation.
    form.ativouForm();
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(ControlPanel, TheFirstShowWithoutActivationFillsTheWindow) {
    WriteIni("Loja_01");
    // A long folder: drawn elided in the middle, whole in the tooltip. Its own name is wider than
    // the window, whatever the letters of the temporary folder above it.
    const std::string folder = inst.Dir() + std::string(40, 'W') + "-loja-centro-sao-paulo/";
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(inst.Dir() + "QVPontra2Service.ini", folder + "QVPontra2Service.ini");
    form.ProgramFolder = [&] { return folder; };
    // As on an X server without a window manager: the window hears of no activation.
    ActivationBlocker blocker;
    form.installEventFilter(&blocker);
    // The window is shown while every activation is swallowed.
    form.show();
    // Start-up still fills the window without any activation.
    ASSERT_TRUE(WaitWithEvents([&] { return form.windowTitle().startsWith("QVPontra2 Control Panel "); }));
    EXPECT_EQ(form.InstanceDir(), folder);
    EXPECT_EQ(form.lblDirPontra->text(), QString::fromStdString(folder));
    EXPECT_EQ(form.lblDirPontra->toolTip(), QString::fromStdString(folder));
    const QString shown = form.lblDirPontra->ShownText();
    EXPECT_LT(shown.size(), static_cast<int>(folder.size()));
    // The label shows the text elided in the middle with "…" (U+2026), keeping the start and the
    // end.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QString::fromStdString(inst.Dir().substr(0, 5)))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("sao-paulo/")) << shown.toStdString();
    EXPECT_TRUE(form.grpTestes->isEnabled());

    // An activation that comes later does not run the start-up again.
    form.removeEventFilter(&blocker);
    form.LoadInstanceDirectory(inst.Dir());
    QEvent activate(QEvent::WindowActivate);
    // After start-up has run, this activation does not reload the program folder, so the folder
    // loaded by hand stays.
    QApplication::sendEvent(&form, &activate);
    EXPECT_EQ(form.InstanceDir(), inst.Dir());
}

TEST_F(ControlPanel, TheAccountTest) {
    // A PAM configuration of the test's own: one password for every user.
    testsupport::TempDir pam;
    // The check script reads the password from standard input and succeeds only for "s3nha certa".
    testsupport::WriteFile(pam / "check", "#!/bin/sh\npw=$(cat)\n[ \"$pw\" = \"s3nha certa\" ]\n");
    chmod((pam / "check").c_str(), 0755);
    // The shape of the system's common-auth: a failed check ends in pam_deny.
    testsupport::WriteFile(pam / "qvpontra2", "auth [success=1 default=ignore] pam_exec.so expose_authtok quiet " +
                                                  pam / "check" +
                                                  "\nauth requisite pam_deny.so\nauth required pam_permit.so\n"
                                                  "account required pam_permit.so\n");
    // The window's account test reads this folder instead of the system's PAM configuration.
    TServiceManager::SetLogonConfigFolder(pam.Path());
    // PAM's own texts (pam_strerror) for the outcomes.
    const QString unknown = "Problemas com usuário: User not known to the underlying authentication module";
    struct Case {
        const char* user;
        const char* domain;
        const char* password;
        QString box;
    } cases[] = {
        {"root", ".", "s3nha certa", "Usuário/Domínio/Senha OK!"},
        {"root", ".", "errada", "Problemas com usuário: Authentication failure"},
        {"root", "OUTRO", "s3nha certa", unknown},
        {"root", "", "s3nha certa", unknown},
        {"qv-no-such-user", ".", "s3nha certa", unknown},
    };
    for (const auto& c : cases) {
        boxes.clear();
        form.edtUserLogin->setText(c.user);
        form.edtUserDomain->setText(c.domain);
        form.edtUserSenha->setText(c.password);
        form.btnTestUserTokenClick();
        // Each case must produce exactly one plain box with only Ok.
        ASSERT_EQ(boxes.size(), 1u) << c.user << " " << c.domain;
        EXPECT_EQ(boxes[0].Kind, TMsgKind::Plain);
        EXPECT_EQ(boxes[0].Buttons, TMsgButtons::Ok);
        EXPECT_EQ(boxes[0].Text, c.box) << c.user << " " << c.domain << " " << c.password;
    }
    // Restores the system's configuration for later tests.
    TServiceManager::SetLogonConfigFolder("");
}

TEST_F(ControlPanel, TheListAndItsDoubleClick) {
    WriteIni("Loja_01");
    testsupport::Installation other(broker.Url());
    other.Config.InstanceName = "Loja_02";
    other.Config.WriteInstance = true;
    other.WriteIni();
    Register("QVPontra2Service_Loja_02", other.Program());
    Register("SemPontra", "/usr/bin/true");
    Show();
    // The list is filled only when the services page is shown.
    EXPECT_EQ(form.lstPontraServices->count(), 0);
    // The user changes the page: the list fills.
    form.PageControl1->setCurrentWidget(form.sheetServices);
    ASSERT_EQ(form.lstPontraServices->count(), 1);
    // Only names with the service prefix are listed, so "SemPontra" is left out.
    EXPECT_EQ(form.lstPontraServices->item(0)->text(), "QVPontra2Service_Loja_02");

    // Nothing selected: nothing happens.
    form.btnEditarPontraSelecionadoClick();
    // With nothing selected the button leaves the folder as it was.
    EXPECT_EQ(form.InstanceDir(), inst.Dir());

    QListWidgetItem* item = form.lstPontraServices->item(0);
    form.lstPontraServices->setCurrentItem(item);
    QWidget* viewport = form.lstPontraServices->viewport();
    QPoint at = form.lstPontraServices->visualItemRect(item).center();
    // Press, release, double-click, release: the order in which a real double click arrives.
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                      QEvent::MouseButtonRelease}) {
        QMouseEvent mouse(type, at, viewport->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &mouse);
    }
    // The double click loads the service's folder and goes back to the configuration page without
    // an error.
    EXPECT_EQ(form.InstanceDir(), other.Dir());
    EXPECT_EQ(form.lblInstancePontra->text(), "Loja_02");
    EXPECT_EQ(form.PageControl1->currentWidget(), form.sheetConfig);
    EXPECT_TRUE(errors.empty());

    // A service deleted meanwhile: the default error display, and the folder stays.
    form.PageControl1->setCurrentWidget(form.sheetServices);
    form.lstPontraServices->setCurrentRow(0);
    ASSERT_TRUE(RemoveService("", "QVPontra2Service_Loja_02"));
    form.btnEditarPontraSelecionadoClick();
    ASSERT_EQ(errors.size(), 1u);
    // For a service removed after the list was filled, the system's ENOENT text goes to ShowError
    // and the folder stays.
    EXPECT_EQ(errors[0], FromAnsi(SysErrorMessageText(ENOENT)));
    EXPECT_EQ(form.InstanceDir(), other.Dir());
}

TEST_F(ControlPanel, RemovalAsksTwiceAndReports) {
    Register("QVPontra2Service_A", inst.Dir() + "a/QVPontra2Service");
    // The list is filled directly, without showing the window.
    form.RefreshInstalledList();
    ASSERT_EQ(form.lstPontraServices->count(), 1);
    form.lstPontraServices->setCurrentRow(0);
    // A double click on the group reveals the button.
    EXPECT_TRUE(form.btnAssassinarSvc->isHidden());
    QMouseEvent click(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.grpListPontraServices, &click);
    // The remove button stays hidden until the group is double-clicked.
    EXPECT_FALSE(form.btnAssassinarSvc->isHidden());
    // Registered after the list was filled: it shows only once the list is refreshed.
    Register("QVPontra2Service_B", inst.Dir() + "b/QVPontra2Service");

    const QString first = "Tem ABSOLUTA certeza de que deseja remover o serviço \"QVPontra2Service_A\"?";
    const QString second =
        "A operação é irreversível. Tem ABSOLUTA certeza de que deseja remover o serviço "
        "\"QVPontra2Service_A\"?";
    for (auto script :
         {std::deque<TMsgResult>{TMsgResult::No}, std::deque<TMsgResult>{TMsgResult::Yes, TMsgResult::No}}) {
        boxes.clear();
        answers = script;
        form.btnAssassinarSvcClick();
        ASSERT_EQ(boxes.size(), script.size());
        EXPECT_EQ(boxes[0].Kind, TMsgKind::Warning);
        EXPECT_EQ(boxes[0].Buttons, TMsgButtons::YesNo);
        EXPECT_EQ(boxes[0].Text, first);
        if (boxes.size() > 1) {
            EXPECT_EQ(boxes[1].Text, second);
        }
        EXPECT_TRUE(OpenService("QVPontra2Service_A"));
        EXPECT_EQ(form.lstPontraServices->count(), 1);
    }

    boxes.clear();
    answers = {TMsgResult::Yes, TMsgResult::Yes};
    form.btnAssassinarSvcClick();
    // Two Yes answers remove the service, and a third, information, box reports it.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].Kind, TMsgKind::Information);
    EXPECT_EQ(boxes[2].Text, "O serviço \"QVPontra2Service_A\" foi removido com sucesso.");
    EXPECT_FALSE(OpenService("QVPontra2Service_A"));
    ASSERT_EQ(form.lstPontraServices->count(), 1);
    // The refresh after removal also picks up B, registered after the first fill.
    EXPECT_EQ(form.lstPontraServices->item(0)->text(), "QVPontra2Service_B");

    // A running service marked for deletion stays listed and cannot be removed again.
    std::string program = db.AddProgram("c", {{"Name", "QVPontra2Service_C"}});
    Register("QVPontra2Service_C", program);
    // A started service that is then removed stays in the database marked for deletion while it
    // runs.
    ASSERT_TRUE(StartServiceAndWait("", "QVPontra2Service_C"));
    ASSERT_TRUE(RemoveService("", "QVPontra2Service_C"));
    form.RefreshInstalledList();
    ASSERT_EQ(form.lstPontraServices->count(), 2);
    form.lstPontraServices->setCurrentRow(1);
    ASSERT_EQ(form.lstPontraServices->currentItem()->text(), "QVPontra2Service_C");
    boxes.clear();
    answers = {TMsgResult::Yes, TMsgResult::Yes};
    form.btnAssassinarSvcClick();
    ASSERT_EQ(boxes.size(), 3u);
    // A second removal fails with an error box, and the service stays listed.
    EXPECT_EQ(boxes[2].Kind, TMsgKind::Error);
    EXPECT_EQ(boxes[2].Text, "O serviço \"QVPontra2Service_C\" não pode ser removido.");
    EXPECT_EQ(form.lstPontraServices->count(), 2);
    // The service is stopped so that its process does not outlive the test.
    StopServiceAndWait("", "QVPontra2Service_C");
}

TEST_F(ControlPanel, TheEditorMissing) {
    WriteIni("Loja_01");
    Show();
    form.btnConfigPontraClick();
    // A missing editor is reported in the memo, and the window is enabled again.
    EXPECT_EQ(Memo().rfind("Erro: Erro ao executar processo: ", 0), 0u) << Memo();
    EXPECT_TRUE(form.isEnabled());
}

#ifdef QV_PROGRAM_QVPontra2IniConfig
// The real editor runs while the window stays disabled but handles its events; once it has ended
// the instance is read again.
TEST_F(ControlPanel, TheEditorRunRefreshesTheInstance) {
    Show();
    AddEditor();
    const std::string editor = inst.Dir() + "QVPontra2IniConfig";
    bool disabledMeanwhile = false;
    std::atomic<int> refreshes{0};
    QTimer probe;
    // Every tick records whether the window is disabled and counts the tick. Ticks while the
    // editor runs show that events are still being handled.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        disabledMeanwhile = !form.isEnabled();
        ++refreshes;
    });
    probe.start(50);
    // The editor's save, made beside it while it runs, and its end.
    std::thread closer([&] {
        pid_t pid = 0;
        WaitUntil([&] {
            for (const auto& e : std::filesystem::directory_iterator("/proc")) {
                std::error_code ec;
                auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
                if (!ec && exe == editor) pid = std::stoi(e.path().filename());
            }
            return pid != 0;
        });
        // The INI file is rewritten while the editor runs, to be read once it ends.
        inst.Config.InstanceName = "Nova";
        inst.Config.WriteInstance = true;
        inst.WriteIni();
        // The window's timers must go on while the editor runs; on a busy machine they may need
        // longer than a few hundred milliseconds to tick three times.
        WaitUntil([&] { return refreshes > 2; }, 10000);
        if (pid != 0) kill(pid, SIGTERM);
    });
    form.btnConfigPontraClick();
    closer.join();
    EXPECT_TRUE(disabledMeanwhile);
    EXPECT_GT(refreshes, 2);
    EXPECT_TRUE(form.isEnabled());
    // After the editor ends, the instance is read again and the new name appears.
    EXPECT_EQ(form.lblInstancePontra->text(), "Nova");
    EXPECT_TRUE(form.grpTestes->isEnabled());
    EXPECT_TRUE(form.svcCheckTimer->isActive());
}
#endif

TEST_F(ControlPanel, ActivationFromAnotherWindowOfTheProgramButNotFromAnotherApplication) {
    WriteIni("Loja_01");
    Show();
    testsupport::Installation other(broker.Url());
    auto chooseOther = [&] {
        form.LoadInstanceDirectory(other.Dir());
        form.PageControl1->setCurrentWidget(form.sheetServices);
    };
    auto activate = [&] {
        QApplication::setActiveWindow(&form);
        QApplication::processEvents();
    };

    // Back from another application: no activation of the form.
    chooseOther();
    // No active window first, then the form again: to the form this is a return from another
    // application.
    QApplication::setActiveWindow(nullptr);
    QApplication::processEvents();
    activate();
    EXPECT_EQ(form.InstanceDir(), other.Dir());
    // Such a return changes neither the folder nor the page.
    EXPECT_EQ(form.PageControl1->currentWidget(), form.sheetServices);

    // Back from a box of the program: the program's folder and the first page again.
    QDialog box(&form);
    box.show();
    QApplication::setActiveWindow(&box);
    QApplication::processEvents();
    box.hide();
    QApplication::setActiveWindow(nullptr);  // the platform may report no window between the two
    QApplication::processEvents();
    activate();
    // A return from one of the program's own windows reloads the program folder and the
    // configuration page.
    EXPECT_EQ(form.InstanceDir(), inst.Dir());
    EXPECT_EQ(form.PageControl1->currentWidget(), form.sheetConfig);
}

}  // namespace
