// The routines behind the window's handlers.
#include <QApplication>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTimer>
#include <exception>

#include "controlpanel/NTServicesUtil.h"
#include "controlpanel/ProcessPipesRunner.h"
#include "controlpanel/gui/CPMainForm.h"
#include "core/QVPontra2Config.h"
#include "gui/AnsiText.h"
#include "platform/ansi/Ansi.h"
#include "platform/process/Logon.h"
#include "platform/process/ShellExecute.h"
#include "platform/process/TrustedPath.h"
#include "platform/sysutils/SysUtils.h"

namespace {

const char* const ServiceIniName = "QVPontra2Service";
const char* const NotInstalled = "<não instalado>";

void SetBold(QPushButton* button, bool bold) {
    QFont font = button->font();
    font.setBold(bold);
    button->setFont(font);
}

// An account box's text; refused when Windows-1252 lacks one of its characters.
std::string AccountText(const QLineEdit* box, const char* name) {
    return TypedAnsi(box->text(), QStringLiteral("\"%1\" (Login/Senha)").arg(QString::fromUtf8(name)));
}

QString ErrorLine(const std::exception& e) {
    return QStringLiteral("Erro: ") + FromAnsi(e.what());
}

// Run as root, the panel starts no program that anyone but root, and the user uid it runs as, could
// change: raises Exception saying so. A program that is missing is left to the start to report.
void RefuseUntrustedProgram(const std::string& program, uint32_t uid) {
    if (!RunsAsRoot()) return;
    std::string user = uid == 0 ? std::string() : UserName(uid), resolved, why;
    if (CheckTrustedPath(AnsiToUtf8(program), uid, user, resolved, why) || errno != EACCES) return;
    throw Exception("the program " + program + " is not run as " + Utf8ToAnsi(uid == 0 ? "root" : user) +
                    ": " + Utf8ToAnsi(why));
}

}  // namespace

void TCPMainForm::LoadInstanceDirectory(const std::string& folder) {
    FInstanceDir = IncludeTrailingPathDelimiter(folder);
    FServiceExe = FInstanceDir + ServiceProgramName;
    FEditorExe = FInstanceDir + EditorProgramName;
    FIniFile = FindServiceIniFile();
    lblDirPontra->setText(FromAnsi(FInstanceDir));
    if (!FIniFile.empty()) {
        SetBold(btnConfigPontra, false);
        lblINIPontra->setText(FromAnsi(FIniFile));
        TQVPontra2Config config;
        config.IniFileName = FIniFile;
        config.ReadInstanceName();
        lblInstancePontra->setText(FromAnsi(config.InstanceName));
        EnableInstanceGroups();
        svcCheckTimer->start();
    } else {
        lblINIPontra->setText(QStringLiteral("<não existente>"));
        SetBold(btnConfigPontra, true);
    }
}

std::string TCPMainForm::FindServiceIniFile() const {
    std::string path = FInstanceDir + ServiceIniName + ".ini";
    return FileExists(path) ? path : std::string();
}

void TCPMainForm::EnableInstanceGroups() {
    RefreshServiceState();
    grpTestes->setEnabled(true);
    grpServiceInstalar->setEnabled(true);
    grpServiceGerenciar->setEnabled(true);
}

void TCPMainForm::RefreshServiceState() {
    TServiceInfo info;
    GetServiceInfo("", FServiceExe, info);
    btnServiceInstall->setEnabled(!info.Installed);
    rdUserAtual->setEnabled(!info.Installed);
    rdUserSpec->setEnabled(!info.Installed);
    if (info.Installed) {
        lblServicoNome->setText(FromAnsi(info.DisplayName));
        lblServicoRunning->setText(info.Running ? QStringLiteral("Sim") : QStringLiteral("Não"));
        btnServiceStop->setEnabled(info.Running);
        btnServiceStart->setEnabled(!info.Running);
        btnServiceRemove->setEnabled(!info.Running);
    } else {
        lblServicoNome->setText(QString::fromUtf8(NotInstalled));
        lblServicoRunning->setText(QString::fromUtf8(NotInstalled));
        btnServiceStart->setEnabled(false);
        btnServiceRemove->setEnabled(false);
        btnServiceStop->setEnabled(false);
    }
}

void TCPMainForm::RunServiceTest() {
    statusBar->showMessage(QStringLiteral("Executando teste..."));
    memoTestResult->clear();
    PaintNow();
    TProcessRunner runner;
    runner.FileName = FServiceExe;
    runner.Parameters = "/CONSOLE";
    runner.MaxPolls = ServiceTestMaxPolls;
    TLogonToken owner;
    try {
        // Root tests an installation whose INI file is another account's as that account.
        uint32_t uid = 0;
        if (RunsAsRoot() && !FIniFile.empty() && FileOwner(AnsiToUtf8(FIniFile), uid) && uid != 0) {
            if (!AccountToken(uid, owner))
                throw Exception("the INI file " + FIniFile + " belongs to the user " +
                                IntToStr(static_cast<int>(uid)) + ", who is not a local user");
            runner.UserToken = &owner;
        }
        RefuseUntrustedProgram(FServiceExe, uid);
        int32_t exitCode = runner.Execute();
        memoTestResult->setPlainText(FromAnsi(runner.StdOutText + runner.StdErrText));
        ShowTestResult(exitCode);
    } catch (const std::exception& e) {
        memoTestResult->setPlainText(ErrorLine(e));
    }
    statusBar->clearMessage();
}

void TCPMainForm::ShowTestResult(int32_t exitCode) {
    lblTestResult->clear();
    switch (exitCode) {
        case 0:
            lblTestResult->setText(QStringLiteral("O teste foi realizado com sucesso."));
            break;
        case 1:
            lblTestResult->setText(QStringLiteral("Problemas na configuração do Pontra."));
            break;
        case 2:
            lblTestResult->setText(QStringLiteral("O Pontra não está devidamente configurado."));
            break;
        default:
            break;
    }
}

void TCPMainForm::TestUserCredentials() {
    std::string error;
    if (LogonUserToken(error)) {
        Dialogs.MessageBox(this, TMsgKind::Plain, TMsgButtons::Ok,
                           QStringLiteral("Usuário/Domínio/Senha OK!"));
    } else {
        // The system's text for the logon's outcome: the authentication system's (PAM).
        Dialogs.MessageBox(this, TMsgKind::Plain, TMsgButtons::Ok,
                           QStringLiteral("Problemas com usuário: ") + FromAnsi(error));
    }
}

bool TCPMainForm::LogonUserToken(std::string& error) {
    // The token names the account only; nothing of it is kept.
    TLogonToken token;
    const std::string login = AccountText(edtUserLogin, "Usuário");
    const std::string domain = AccountText(edtUserDomain, "Domínio");
    std::string password = AccountText(edtUserSenha, "Senha");
    bool ok = LogonUser(login, domain, password, token, error);
    std::fill(password.begin(), password.end(), '\0');
    return ok;
}

std::string TCPMainForm::BuildInstallUserArgs() const {
    if (!rdUserSpec->isChecked()) return std::string();
    // The password goes on the program's standard input ("-"), never on its command line.
    return " \"" + AccountText(edtUserDomain, "Domínio") + "\\" + AccountText(edtUserLogin, "Usuário") +
           "\" -";
}

void TCPMainForm::InstallService() {
    memoTestResult->clear();
    try {
        RefuseUntrustedProgram(FServiceExe, 0);
        // The password line is UTF-8, as a terminal or a script gives it to the program; the same
        // characters as the account test checks.
        std::string input;
        if (rdUserSpec->isChecked()) input = AnsiToUtf8(AccountText(edtUserSenha, "Senha")) + "\n";
        ShellExecute("/INSTALL" + BuildInstallUserArgs(), input);
        std::fill(input.begin(), input.end(), '\0');
    } catch (const std::exception& e) {
        memoTestResult->setPlainText(ErrorLine(e));
    }
}

void TCPMainForm::UninstallService() {
    memoTestResult->clear();
    try {
        RefuseUntrustedProgram(FServiceExe, 0);
        ShellExecute("/UNINSTALL", std::string());
    } catch (const std::exception& e) {
        memoTestResult->setPlainText(ErrorLine(e));
    }
}

void TCPMainForm::ShellExecute(const std::string& parameters, const std::string& input) {
    auto process = std::make_unique<TShellProcess>();
    process->Start(FServiceExe, parameters, input);
    shellProcesses_.push_back(std::move(process));
    shellReportTimer_->start();
}

void TCPMainForm::ShowShellReports() {
    for (auto it = shellProcesses_.begin(); it != shellProcesses_.end();) {
        if (!(*it)->Poll()) {
            ++it;
            continue;
        }
        QString report = FromAnsi((*it)->ErrorText()).remove(QChar('\r'));
        while (report.endsWith(QChar('\n'))) report.chop(1);
        if (!report.isEmpty()) memoTestResult->appendPlainText(report);
        it = shellProcesses_.erase(it);
    }
    if (shellProcesses_.empty()) shellReportTimer_->stop();
}

void TCPMainForm::StartInstanceService() {
    statusBar->showMessage(QStringLiteral("Iniciando serviço..."));
    setEnabled(false);
    PaintNow();
    TServiceInfo info;
    GetServiceInfo("", FServiceExe, info);
    StartServiceAndWait("", info.ServiceName);
    statusBar->showMessage(QStringLiteral("Serviço iniciado..."));
    setEnabled(true);
}

void TCPMainForm::StopInstanceService() {
    statusBar->showMessage(QStringLiteral("Parando serviço..."));
    setEnabled(false);
    PaintNow();
    TServiceInfo info;
    GetServiceInfo("", FServiceExe, info);
    StopServiceAndWait("", info.ServiceName);
    statusBar->showMessage(QStringLiteral("Serviço parado..."));
    setEnabled(true);
}

void TCPMainForm::RefreshInstalledList() {
    lstPontraServices->clear();
    for (const auto& name : FindServicesByBinaryPathPart("", "qvpontra2service"))
        lstPontraServices->addItem(FromAnsi(name));
}

void TCPMainForm::ShowSelectedInstance() {
    QListWidgetItem* item = lstPontraServices->currentItem();
    if (!item || !item->isSelected()) return;
    std::string binaryPath = GetServiceBinaryPath("", ToAnsi(item->text()));
    LoadInstanceDirectory(ExtractFilePath(binaryPath));
    ShowConfigPage();
}

void TCPMainForm::RunConfigEditor() {
    memoTestResult->clear();
    TProcessRunner runner;
    runner.FileName = FEditorExe;
    runner.Parameters = "/SERVICE";
    runner.MaxPolls = 0;
    runner.OnIdle = [this] { ProcessMessagesCallback(); };
    setEnabled(false);
    try {
        RefuseUntrustedProgram(FEditorExe, 0);
        runner.Execute();
        setEnabled(true);
        LoadInstanceDirectory(FInstanceDir);
    } catch (const std::exception& e) {
        memoTestResult->setPlainText(ErrorLine(e));
        setEnabled(true);
    }
}

void TCPMainForm::PaintNow() {
    // The blocking call that follows handles no window messages: draw what the window says now.
    repaint();
}

void TCPMainForm::ProcessMessagesCallback() {
    QApplication::processEvents();
}

void TCPMainForm::RemoveSelectedService() {
    QListWidgetItem* item = lstPontraServices->currentItem();
    if (!item || !item->isSelected()) return;
    const QString name = item->text();
    const QString quoted = QStringLiteral("\"") + name + QStringLiteral("\"");
    if (Dialogs.MessageBox(this, TMsgKind::Warning, TMsgButtons::YesNo,
                           QStringLiteral("Tem ABSOLUTA certeza de que deseja remover o serviço ") + quoted +
                               QStringLiteral("?")) != TMsgResult::Yes)
        return;
    if (Dialogs.MessageBox(this, TMsgKind::Warning, TMsgButtons::YesNo,
                           QStringLiteral("A operação é irreversível. Tem ABSOLUTA certeza de que deseja "
                                          "remover o serviço ") +
                               quoted + QStringLiteral("?")) != TMsgResult::Yes)
        return;
    if (RemoveService("", ToAnsi(name))) {
        Dialogs.MessageBox(
            this, TMsgKind::Information, TMsgButtons::Ok,
            QStringLiteral("O serviço ") + quoted + QStringLiteral(" foi removido com sucesso."));
    } else {
        Dialogs.MessageBox(this, TMsgKind::Error, TMsgButtons::Ok,
                           QStringLiteral("O serviço ") + quoted + QStringLiteral(" não pode ser removido."));
    }
    RefreshInstalledList();
}
