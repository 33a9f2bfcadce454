// The control panel's window: one current instance folder (service program, editor and the
// service's INI file), its console test, the account test, install, start, stop and removal of
// its service, its editor, and the list of every installed instance. The slots are the window's
// handlers; each calls the routine of the same job, which tests call directly. Texts of the
// routines are Windows-1252; they meet Qt only through gui/AnsiText.h.
#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controlpanel/gui/CPDialogs.h"
#include "controlpanel/gui/ElidedLabel.h"

class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;
class QTabWidget;
class QTimer;
class QWidget;
class TShellProcess;
struct TLogonToken;

class TCPMainForm : public QMainWindow {
    Q_OBJECT

public:
    // The application's title: the window's caption until the first activation, the boxes' title.
    static constexpr const char* ApplicationTitle = "QVPontra2 - Control Panel";
    // The instance folder's programs, by their Linux names.
    static constexpr const char* ServiceProgramName = "QVPontra2Service";
    static constexpr const char* EditorProgramName = "QVPontra2IniConfig";

    explicit TCPMainForm(QWidget* parent = nullptr);
    ~TCPMainForm() override;

    // Replaced by tests: the boxes and the error display, the program's own folder (as the system
    // spells it, UTF-8, with or without a trailing "/"), the poll limit of the console test (polls
    // of 100 ms).
    TCPDialogs Dialogs;
    std::function<std::string()> ProgramFolder;
    int32_t ServiceTestMaxPolls = 250;

    // Controls, named as their objects.
    QTabWidget* PageControl1;
    QWidget* sheetServices;
    QWidget* sheetConfig;
    QStatusBar* statusBar;
    QGroupBox* grpListPontraServices;
    QListWidget* lstPontraServices;
    QPushButton* btnAtualizarListaInstalados;
    QPushButton* btnEditarPontraSelecionado;
    QPushButton* btnAssassinarSvc;
    QGroupBox* GroupBox1;
    TElidedLabel* lblDirPontra;
    TElidedLabel* lblINIPontra;
    TElidedLabel* lblInstancePontra;
    QPushButton* btnConfigPontra;
    QGroupBox* grpTestes;
    QPlainTextEdit* memoTestResult;
    QPushButton* btnExecTest;
    TElidedLabel* lblTestResult;
    QGroupBox* grpServiceInstalar;
    QRadioButton* rdUserAtual;
    QRadioButton* rdUserSpec;
    QGroupBox* grpUsuarioLoginSenha;
    QLineEdit* edtUserLogin;
    QLineEdit* edtUserDomain;
    QLineEdit* edtUserSenha;
    QPushButton* btnTestUserToken;
    QPushButton* btnServiceInstall;
    QGroupBox* grpServiceGerenciar;
    TElidedLabel* lblServicoNome;
    TElidedLabel* lblServicoRunning;
    QPushButton* btnServiceStart;
    QPushButton* btnServiceStop;
    QPushButton* btnServiceRemove;
    QTimer* svcCheckTimer;

    // The routines.
    void LoadInstanceDirectory(const std::string& folder);
    std::string FindServiceIniFile() const;
    void EnableInstanceGroups();
    void UpdateServiceState() { RefreshServiceState(); }
    void RefreshServiceState();
    void RunServiceTest();
    void ShowTestResult(int32_t exitCode);
    void TestUserCredentials();
    bool LogonUserToken(std::string& error);
    void InstallService();
    std::string BuildInstallUserArgs() const;
    void UninstallService();
    void StartInstanceService();
    void StopInstanceService();
    void RefreshInstalledList();
    void ShowSelectedInstance();
    void RunConfigEditor();
    void ProcessMessagesCallback();
    void RemoveSelectedService();
    // Takes what the programs started through the shell reported and shows it once they have ended.
    void ShowShellReports();

    const std::string& InstanceDir() const { return FInstanceDir; }
    const std::string& ServiceExe() const { return FServiceExe; }
    const std::string& EditorExe() const { return FEditorExe; }
    const std::string& IniFile() const { return FIniFile; }
    // Programs started through the shell that have not been seen to end.
    size_t ShellProcessesRunning() const { return shellProcesses_.size(); }

public slots:
    void ativouForm();
    void btnExecTestClick();
    void btnTestUserTokenClick();
    void btnServiceInstallClick();
    void btnServiceRemoveClick();
    void svcCheckTimerTimer();
    void btnServiceStartClick();
    void btnServiceStopClick();
    void atualizarListaPontraServices();
    void PageControl1Change();
    void btnEditarPontraSelecionadoClick();
    void lstPontraServicesDblClick();
    void btnConfigPontraClick();
    void btnAssassinarSvcClick();
    void grpListPontraServicesDblClick();
    void shellReportTimerTimer();

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void BuildConfigPage();
    void BuildServicesPage();
    void ShowConfigPage();
    void PaintNow();
    void ShellExecute(const std::string& parameters, const std::string& input);
    // Run as root with an INI file another account owns: that account's uid and token; else 0.
    uint32_t IniOwnerToken(TLogonToken& owner) const;
    // Runs a handler's routine; an error that leaves it goes to the default error display.
    void Handle(const std::function<void()>& routine);

    std::string FIniFile;
    std::string FInstanceDir;
    std::string FServiceExe;
    std::string FEditorExe;

    QTimer* shellReportTimer_;
    std::vector<std::unique_ptr<TShellProcess>> shellProcesses_;
    bool activated_ = false;           // the first activation (or the first show without one) has come
    bool shown_ = false;               // the window has been shown
    bool leftForOwnWindow_ = false;    // the window last lost the focus to a window of this program
    bool changingPage_ = false;        // the page changes by a routine, not by the user
    bool folderProblemShown_ = false;  // the program's folder was said to be unusable
};
