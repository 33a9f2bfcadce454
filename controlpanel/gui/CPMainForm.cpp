// The window's controls, its events and its handlers; the routines are in CPMainForm_Routines.cpp.
#include "controlpanel/gui/CPMainForm.h"

#include <QApplication>
#include <QButtonGroup>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "controlpanel/gui/ElidedLabel.h"
#include "core/QVBuildInfo.h"
#include "gui/AnsiText.h"
#include "platform/process/ShellExecute.h"
#include "platform/sysutils/SysUtils.h"

namespace {

// Sets the Qt object name and hands the widget back, so a widget can be created, named and stored
// in one expression.
template <class T>
T* Named(T* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Bold elided labels hold the values that change, such as folder, INI, instance, service name,
// running state and test result, beside plain captions.
TElidedLabel* BoldLabel(const char* name) {
    auto* label = Named(new TElidedLabel, name);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

QPushButton* Button(const char* name, const QString& caption) {
    return Named(new QPushButton(caption), name);
}

// Tight margins: four groups share the fixed window's height.
template <class L>
L* Compact(L* layout) {
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(4);
    return layout;
}

}  // namespace

// Builds both pages before the tabs are added and the signals are connected, because the
// connections need the buttons to exist. The two timers are created with their intervals but are
// not started here.
TCPMainForm::TCPMainForm(QWidget* parent)
    : QMainWindow(parent),
      Dialogs(TCPDialogs::Default(QString::fromUtf8(ApplicationTitle))),
      ProgramFolder([] { return ExtractFilePath(ProgramFileName()); }) {
    setObjectName(QStringLiteral("CPMainForm"));
    setWindowTitle(QString::fromUtf8(ApplicationTitle));
    // A fixed single border with the system menu only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);

    PageControl1 = Named(new QTabWidget, "PageControl1");
    sheetServices = Named(new QWidget, "sheetServices");
    sheetConfig = Named(new QWidget, "sheetConfig");
    BuildServicesPage();
    BuildConfigPage();
    PageControl1->addTab(sheetServices, QStringLiteral("Serviços"));
    PageControl1->addTab(sheetConfig, QStringLiteral("Configuração e Testes"));
    // The configuration page is made current before the currentChanged connection exists, so this
    // choice triggers no list refresh.
    PageControl1->setCurrentWidget(sheetConfig);
    setCentralWidget(PageControl1);
    statusBar = Named(new QStatusBar, "statusBar");
    statusBar->setSizeGripEnabled(false);
    setStatusBar(statusBar);

    // 500 ms for the service state check and 100 ms for shell reports; each timeout goes through
    // Handle like the button handlers do.
    svcCheckTimer = Named(new QTimer(this), "svcCheckTimer");
    svcCheckTimer->setInterval(500);
    shellReportTimer_ = Named(new QTimer(this), "shellReportTimer");
    shellReportTimer_->setInterval(100);

    connect(btnExecTest, &QPushButton::clicked, this, &TCPMainForm::btnExecTestClick);
    connect(btnTestUserToken, &QPushButton::clicked, this, &TCPMainForm::btnTestUserTokenClick);
    connect(btnServiceInstall, &QPushButton::clicked, this, &TCPMainForm::btnServiceInstallClick);
    connect(btnServiceRemove, &QPushButton::clicked, this, &TCPMainForm::btnServiceRemoveClick);
    connect(svcCheckTimer, &QTimer::timeout, this, &TCPMainForm::svcCheckTimerTimer);
    connect(btnServiceStart, &QPushButton::clicked, this, &TCPMainForm::btnServiceStartClick);
    connect(btnServiceStop, &QPushButton::clicked, this, &TCPMainForm::btnServiceStopClick);
    connect(btnAtualizarListaInstalados, &QPushButton::clicked, this,
            &TCPMainForm::atualizarListaPontraServices);
    // changingPage_ is set only by ShowConfigPage, so only a tab change the user makes refreshes
    // the installed list.
    connect(PageControl1, &QTabWidget::currentChanged, this, [this] {
        if (!changingPage_) PageControl1Change();
    });
    connect(btnEditarPontraSelecionado, &QPushButton::clicked, this,
            &TCPMainForm::btnEditarPontraSelecionadoClick);
    connect(lstPontraServices, &QListWidget::itemDoubleClicked, this,
            &TCPMainForm::lstPontraServicesDblClick);
    connect(btnConfigPontra, &QPushButton::clicked, this, &TCPMainForm::btnConfigPontraClick);
    connect(btnAssassinarSvc, &QPushButton::clicked, this, &TCPMainForm::btnAssassinarSvcClick);
    connect(shellReportTimer_, &QTimer::timeout, this, &TCPMainForm::shellReportTimerTimer);
    // A group box has no double-click signal: taken from its mouse events.
    grpListPontraServices->installEventFilter(this);

    // Client area 553 x 491, centred.
    setFixedSize(553, 491);
    // Centres the fixed window on the primary screen's free area. With no primary screen, the
    // window stays where Qt puts it.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

TCPMainForm::~TCPMainForm() = default;

void TCPMainForm::BuildServicesPage() {
    grpListPontraServices =
        Named(new QGroupBox(QStringLiteral("Serviços QVPontra2 instalados")), "grpListPontraServices");
    lstPontraServices = Named(new QListWidget, "lstPontraServices");
    btnAtualizarListaInstalados = Button("btnAtualizarListaInstalados", QStringLiteral("Atualizar Lista"));
    btnEditarPontraSelecionado =
        Button("btnEditarPontraSelecionado", QStringLiteral("Detalhes do Pontra selecionado...."));
    btnAssassinarSvc = Button("btnAssassinarSvc", QStringLiteral("Remover Serviço..."));
    // Hidden until the services group box is double-clicked; see eventFilter.
    btnAssassinarSvc->setVisible(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnAtualizarListaInstalados);
    buttons->addWidget(btnEditarPontraSelecionado);
    buttons->addStretch();
    buttons->addWidget(btnAssassinarSvc);
    auto* group = new QVBoxLayout(grpListPontraServices);
    group->addWidget(lstPontraServices);
    group->addLayout(buttons);
    auto* page = new QVBoxLayout(sheetServices);
    page->addWidget(grpListPontraServices);
}

void TCPMainForm::BuildConfigPage() {
    GroupBox1 = Named(new QGroupBox(QStringLiteral("Pontra")), "GroupBox1");
    lblDirPontra = BoldLabel("lblDirPontra");
    lblINIPontra = BoldLabel("lblINIPontra");
    lblInstancePontra = BoldLabel("lblInstancePontra");
    btnConfigPontra = Button("btnConfigPontra", QStringLiteral("Configurar Pontra"));
    auto* pontra = Compact(new QGridLayout(GroupBox1));
    pontra->addWidget(new QLabel(QStringLiteral("Diretório:")), 0, 0);
    pontra->addWidget(lblDirPontra, 0, 1, 1, 2);
    pontra->addWidget(new QLabel(QStringLiteral("INI:")), 1, 0);
    pontra->addWidget(lblINIPontra, 1, 1, 1, 2);
    pontra->addWidget(new QLabel(QStringLiteral("Instância:")), 2, 0);
    pontra->addWidget(lblInstancePontra, 2, 1);
    pontra->addWidget(btnConfigPontra, 2, 2);
    pontra->setColumnStretch(1, 1);

    grpTestes = Named(new QGroupBox(QStringLiteral("Testes")), "grpTestes");
    memoTestResult = Named(new QPlainTextEdit, "memoTestResult");
    memoTestResult->setReadOnly(true);
    memoTestResult->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    btnExecTest = Button("btnExecTest", QStringLiteral("Executar Teste"));
    lblTestResult = BoldLabel("lblTestResult");
    auto* tests = Compact(new QGridLayout(grpTestes));
    tests->addWidget(memoTestResult, 0, 0, 2, 1);
    tests->addWidget(btnExecTest, 0, 1, Qt::AlignTop);
    tests->addWidget(lblTestResult, 2, 0, 1, 2);
    tests->setColumnStretch(0, 1);
    tests->setRowStretch(1, 1);
    // The tests, install and manage groups all start disabled.
    grpTestes->setEnabled(false);

    grpServiceInstalar = Named(new QGroupBox(QStringLiteral("Instalar Serviço")), "grpServiceInstalar");
    rdUserAtual = Named(new QRadioButton(QStringLiteral("Utilizar o usuário de sistema.")), "rdUserAtual");
    rdUserSpec =
        Named(new QRadioButton(QStringLiteral("Utilizar usuário especificado ao lado.")), "rdUserSpec");
    rdUserAtual->setChecked(true);
    btnServiceInstall = Button("btnServiceInstall", QStringLiteral("Instalar Serviço"));
    grpUsuarioLoginSenha = Named(new QGroupBox(QStringLiteral("Login/Senha")), "grpUsuarioLoginSenha");
    edtUserLogin = Named(new QLineEdit, "edtUserLogin");
    edtUserDomain = Named(new QLineEdit(QStringLiteral(".")), "edtUserDomain");
    edtUserSenha = Named(new QLineEdit, "edtUserSenha");
    edtUserSenha->setEchoMode(QLineEdit::Password);
    btnTestUserToken = Button("btnTestUserToken", QStringLiteral("Testar usuário"));
    auto* account = Compact(new QGridLayout(grpUsuarioLoginSenha));
    account->addWidget(new QLabel(QStringLiteral("Usuário:")), 0, 0);
    account->addWidget(edtUserLogin, 0, 1);
    account->addWidget(new QLabel(QStringLiteral("Domínio:")), 1, 0);
    account->addWidget(edtUserDomain, 1, 1);
    account->addWidget(new QLabel(QStringLiteral("Senha:")), 2, 0);
    account->addWidget(edtUserSenha, 2, 1);
    account->addWidget(btnTestUserToken, 2, 2);
    account->setColumnStretch(1, 1);
    auto* choice = new QVBoxLayout;
    choice->addWidget(rdUserAtual);
    choice->addWidget(rdUserSpec);
    choice->addStretch();
    choice->addWidget(btnServiceInstall, 0, Qt::AlignLeft);
    auto* install = Compact(new QHBoxLayout(grpServiceInstalar));
    install->addLayout(choice);
    install->addWidget(grpUsuarioLoginSenha, 1);
    grpServiceInstalar->setEnabled(false);

    grpServiceGerenciar =
        Named(new QGroupBox(QStringLiteral("Gerenciar Serviço Instalado")), "grpServiceGerenciar");
    lblServicoNome = BoldLabel("lblServicoNome");
    lblServicoRunning = BoldLabel("lblServicoRunning");
    btnServiceStart = Button("btnServiceStart", QStringLiteral("Iniciar Serviço"));
    btnServiceStop = Button("btnServiceStop", QStringLiteral("Párar Serviço"));
    btnServiceRemove = Button("btnServiceRemove", QStringLiteral("Remover Serviço"));
    auto* manage = Compact(new QGridLayout(grpServiceGerenciar));
    manage->addWidget(new QLabel(QStringLiteral("Nome do Serviço:")), 0, 0);
    manage->addWidget(lblServicoNome, 0, 1, 1, 3);
    manage->addWidget(new QLabel(QStringLiteral("Executando:")), 1, 0);
    manage->addWidget(lblServicoRunning, 1, 1, 1, 3);
    manage->addWidget(btnServiceStart, 2, 1);
    manage->addWidget(btnServiceStop, 2, 2);
    manage->addWidget(btnServiceRemove, 2, 3);
    manage->setColumnStretch(1, 1);
    manage->setColumnStretch(2, 1);
    manage->setColumnStretch(3, 1);
    grpServiceGerenciar->setEnabled(false);

    auto* page = new QVBoxLayout(sheetConfig);
    page->setSpacing(4);
    page->addWidget(GroupBox1);
    page->addWidget(grpTestes, 1);
    page->addWidget(grpServiceInstalar);
    page->addWidget(grpServiceGerenciar);
}

// Only WindowDeactivate is recorded before the base class handles the event. Show and
// WindowActivate are acted on after the base class, so the window is set up when ativouForm runs.
bool TCPMainForm::event(QEvent* e) {
    if (e->type() == QEvent::WindowDeactivate) {
        // Qt names the window that takes the focus before the old one hears of it: none when the
        // focus goes to another application.
        leftForOwnWindow_ = QApplication::activeWindow() != nullptr;
    }
    bool result = QMainWindow::event(e);
    if (e->type() == QEvent::Show && !shown_) {
        // Without a window manager a window is never activated: the start-up routine then runs
        // once the first show is done, unless an activation came first.
        shown_ = true;
        // The zero-delay timer runs after the show has finished. If a real activation arrives
        // first, activated_ is already set and this does nothing, so the start-up routine runs
        // once, not twice.
        QTimer::singleShot(0, this, [this] {
            if (activated_) return;
            activated_ = true;
            ativouForm();
        });
    }
    if (e->type() == QEvent::WindowActivate) {
        // The window's activation: the first, and each coming back from another window of this
        // program; coming back from another application is none.
        if (!activated_ || leftForOwnWindow_) {
            activated_ = true;
            leftForOwnWindow_ = false;
            ativouForm();
        }
    }
    return result;
}

// Returning true consumes the double-click so the group box does not see it; all other events go
// to the base filter.
bool TCPMainForm::eventFilter(QObject* watched, QEvent* e) {
    if (watched == grpListPontraServices && e->type() == QEvent::MouseButtonDblClick) {
        grpListPontraServicesDblClick();
        return true;
    }
    return QMainWindow::eventFilter(watched, e);
}

// Every handler runs its routine here, so a std::exception becomes an error box instead of leaving
// the Qt event loop. Exceptions not derived from std::exception are not caught.
void TCPMainForm::Handle(const std::function<void()>& routine) {
    try {
        routine();
    } catch (const std::exception& e) {
        // The exception text is taken as Windows-1252 bytes and converted for display.
        Dialogs.ShowError(this, FromAnsi(e.what()));
    }
}

// Runs on each qualifying activation, not just once. It resets the title, reloads the instance
// directory from the program folder and returns to the configuration page.
void TCPMainForm::ativouForm() {
    Handle([this] {
        setWindowTitle(QStringLiteral("QVPontra2 Control Panel ") + FromAnsi(BuildId));
        std::string folder;
        QString problem;
        // When the folder cannot be expressed in Windows-1252, problem holds the text to show and
        // nothing is loaded.
        if (ProgramFolderToAnsi(ProgramFolder(), folder, problem)) {
            LoadInstanceDirectory(folder);
        } else if (!folderProblemShown_) {
            // Said once: its box's closing activates the window again. The folder's files would be
            // looked for under another name, so none is loaded.
            folderProblemShown_ = true;
            Dialogs.ShowError(this, problem);
        }
        // Runs even when the folder could not be used, so each activation ends on the
        // configuration page.
        ShowConfigPage();
    });
}

void TCPMainForm::btnExecTestClick() {
    Handle([this] { RunServiceTest(); });
}
void TCPMainForm::btnTestUserTokenClick() {
    Handle([this] { TestUserCredentials(); });
}
void TCPMainForm::btnServiceInstallClick() {
    Handle([this] { InstallService(); });
}
void TCPMainForm::btnServiceRemoveClick() {
    Handle([this] { UninstallService(); });
}
void TCPMainForm::svcCheckTimerTimer() {
    Handle([this] { UpdateServiceState(); });
}
void TCPMainForm::btnServiceStartClick() {
    Handle([this] { StartInstanceService(); });
}
void TCPMainForm::btnServiceStopClick() {
    Handle([this] { StopInstanceService(); });
}
// The button and a user's tab change both lead to the same refresh.
void TCPMainForm::atualizarListaPontraServices() {
    Handle([this] { RefreshInstalledList(); });
}
void TCPMainForm::PageControl1Change() {
    Handle([this] { RefreshInstalledList(); });
}
void TCPMainForm::btnEditarPontraSelecionadoClick() {
    Handle([this] { ShowSelectedInstance(); });
}
void TCPMainForm::lstPontraServicesDblClick() {
    Handle([this] { ShowSelectedInstance(); });
}
void TCPMainForm::btnConfigPontraClick() {
    Handle([this] { RunConfigEditor(); });
}
void TCPMainForm::btnAssassinarSvcClick() {
    Handle([this] { RemoveSelectedService(); });
}
// The only handler not wrapped in Handle, since showing a button cannot throw. It reveals the
// remove button for the rest of the window's life.
void TCPMainForm::grpListPontraServicesDblClick() {
    btnAssassinarSvc->setVisible(true);
}
void TCPMainForm::shellReportTimerTimer() {
    Handle([this] { ShowShellReports(); });
}

// changingPage_ stays set only around the switch, so the currentChanged signal it triggers skips
// RefreshInstalledList.
void TCPMainForm::ShowConfigPage() {
    changingPage_ = true;
    PageControl1->setCurrentWidget(sheetConfig);
    changingPage_ = false;
}
