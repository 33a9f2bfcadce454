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
#include <algorithm>
#include <cstdlib>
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

// A refusal whose text keeps the names of the system as it spells them: a folder Windows-1252
// cannot spell is shown whole.
class TRefusal : public Exception {
public:
    explicit TRefusal(const QString& text) : Exception(ToAnsi(text)), Text(text) {}
    QString Text;
};

QString ErrorLine(const std::exception& e) {
    const auto* refusal = dynamic_cast<const TRefusal*>(&e);
    return QStringLiteral("Erro: ") + (refusal ? refusal->Text : FromAnsi(e.what()));
}

// What root can do about a path (as the system spells it) that another user can change.
QString Remedy(const std::string& path) {
    uint32_t uid = 0;
    if (!FileOwner(path, uid, false)) return QString();
    const QString name = QString::fromUtf8(path);
    if (uid == 0) return QStringLiteral("; make it writable by root alone: chmod go-w ") + name;
    const QString owner = QString::fromUtf8(UserName(uid));
    return QStringLiteral("; it belongs to ") + owner + QStringLiteral(": run the control panel as ") + owner +
           QStringLiteral(", or make it root's: chown root:root ") + name + QStringLiteral(" and chmod go-w ") + name;
}

// Run as root, the panel starts no program that anyone but root, and the user uid it runs as, could
// change: raises a refusal saying so, whose owner and remedy. A program that is missing is left to
// the start to report.
void RefuseUntrustedProgram(const std::string& program, uint32_t uid) {
    if (!RunsAsRoot()) return;
    std::string user = uid == 0 ? std::string() : UserName(uid), resolved, why, refused;
    if (CheckTrustedPath(AnsiToUtf8(program), uid, user, resolved, why, &refused) || errno != EACCES) return;
    throw TRefusal(QStringLiteral("the program ") + FromAnsi(program) + QStringLiteral(" is not run as ") +
                   QString::fromUtf8(uid == 0 ? "root" : user) + QStringLiteral(": ") + QString::fromUtf8(why) +
                   Remedy(refused));
}

// Laying out a line of megabytes freezes the window: a line is shown up to this length, then "...".
constexpr size_t ShownLineLimit = 64 * 1024;

std::string ShownLines(const std::string& text) {
    std::string shown;
    for (size_t start = 0;;) {
        size_t end = text.find('\n', start);
        size_t length = (end == std::string::npos ? text.size() : end) - start;
        // What an account's program prints is shown without control characters; its CR LF ends stay.
        const bool cr = length > 0 && length <= ShownLineLimit && text[start + length - 1] == '\r';
        shown += BlankControlChars(text.substr(start, std::min(length, ShownLineLimit) - (cr ? 1 : 0)));
        if (cr) shown += '\r';
        if (length > ShownLineLimit) shown += "...";
        if (end == std::string::npos) return shown;
        shown += '\n';
        start = end + 1;
    }
}

// What a program run as an account keeps of the panel's environment: where its window goes.
const char* const DisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"};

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
        lblInstancePontra->setText(FromAnsi(BlankControlChars(config.InstanceName)));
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

uint32_t TCPMainForm::IniOwnerToken(TLogonToken& owner) const {
    uint32_t uid = 0;
    if (!RunsAsRoot() || FIniFile.empty() || !FileOwner(AnsiToUtf8(FIniFile), uid) || uid == 0) return 0;
    if (!AccountToken(uid, owner))
        throw Exception("the INI file " + FIniFile + " belongs to the user " + IntToStr(static_cast<int>(uid)) +
                        ", who is not a local user; give it to the service's account or to root with chown");
    return uid;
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
        uint32_t uid = IniOwnerToken(owner);
        if (uid != 0) runner.UserToken = &owner;
        RefuseUntrustedProgram(FServiceExe, uid);
        int32_t exitCode = runner.Execute();
        memoTestResult->setPlainText(FromAnsi(ShownLines(runner.StdOutText + runner.StdErrText)));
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
        QString report = FromAnsi(ShownLines((*it)->ErrorText())).remove(QChar('\r'));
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
    memoTestResult->clear();
    TServiceInfo info;
    GetServiceInfo("", FServiceExe, info);
    // A start the manager refused says why in the test box.
    if (!StartServiceAndWait("", info.ServiceName)) {
        std::string reason = GetServiceStopReason("", info.ServiceName);
        if (!reason.empty()) memoTestResult->setPlainText(QStringLiteral("Erro: ") + FromAnsi(reason));
    }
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
    TLogonToken owner;
    setEnabled(false);
    try {
        // An account's INI file is edited as that account: the folders its load and its default set
        // create are the account's, never root's.
        uint32_t uid = IniOwnerToken(owner);
        if (uid != 0) {
            for (const char* name : DisplayVariables) {
                if (const char* value = std::getenv(name)) owner.Environment.push_back(std::string(name) + "=" + value);
            }
            runner.UserToken = &owner;
        }
        RefuseUntrustedProgram(FEditorExe, uid);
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
