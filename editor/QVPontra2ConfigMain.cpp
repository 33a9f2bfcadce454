/*
 * Runs the configuration dialog of one installation. At creation it picks the service or client
 * INI file in the program folder and reads it into the boxes without validation. On OK it checks
 * the boxes in order and builds a TQVPontra2Config, wrapping the password and client key through
 * TPontraCrypto under dual custody. It then measures every stored value against the INI reader's
 * limit, asks about missing folders and writes the file once. The steps share IniFileName,
 * NewConfiguration, iniRefusal_ and folderProblem_; the last two, once set, block saving and
 * folder creation.
 */
#include "editor/QVPontra2ConfigMain.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <cerrno>

#include "QVSettings.h"
#include "core/PontraCrypto.h"
#include "core/QVBuildInfo.h"
#include "core/QVPontra2Config.h"
#include "core/md5.h"
#include "editor/PathEdit.h"
#include "gui/AnsiText.h"
#include "platform/inifile/IniFile.h"
#include "platform/sysutils/SysUtils.h"

namespace {

// The command-line switch that forces the service INI file and locks the application-type choice.
const char* const kServiceSwitch = "SERVICE";
// Appended to the chosen host by SetPreset to form the web-service URL.
const char* const kPresetPath = "/QVBrokerWebService/WebPontra3.ashx";

// The box as the operator knows it: its label, and where it lies, since some labels repeat
// ("Senha", "Porta").
QString BoxName(const QLineEdit* box) {
    // Searches the whole window for labels whose buddy is this box; when several match, the last
    // one found wins.
    QString name;
    for (const QLabel* label : box->window()->findChildren<QLabel*>())
        if (label->buddy() == box) name = label->text();
    // A box without a label of its own is named by its group's title.
    auto* own = qobject_cast<const QGroupBox*>(box->parentWidget());
    // A box in a group box with no label is named by the group's title alone, for example
    // "\"Proxy\"".
    if (name.isEmpty() && own) return QStringLiteral("\"%1\"").arg(own->title());
    name = QStringLiteral("\"%1\"").arg(name.isEmpty() ? box->objectName() : name);
    // Walks up the parents: the first group box adds its title. A tab page adds its tab's text,
    // because a page's parent is the tab widget's internal stack, whose parent is the QTabWidget.
    // Example: a box labelled "Senha" in group "Proxy" gives "\"Senha\" (Proxy)".
    for (const QWidget* w = box->parentWidget(); w; w = w->parentWidget()) {
        if (auto* group = qobject_cast<const QGroupBox*>(w)) return name + " (" + group->title() + ")";
        const QWidget* stack = w->parentWidget();
        if (auto* tabs = qobject_cast<const QTabWidget*>(stack ? stack->parentWidget() : nullptr))
            return name + " (" + tabs->tabText(tabs->indexOf(const_cast<QWidget*>(w))) + ")";
    }
    // No enclosing group or tab: the quoted name alone.
    return name;
}

std::string Typed(const QLineEdit* edit) {
    return TypedAnsi(edit->text(), BoxName(edit));
}

std::string Typed(const TPathEdit* edit) {
    return Typed(edit->Edit());
}

void Show(QLineEdit* edit, const std::string& value) {
    edit->setText(FromAnsi(value));
}

void Show(TPathEdit* edit, const std::string& value) {
    Show(edit->Edit(), value);
}

// Throws on the first failed condition, so the order of the checks decides which single message
// the operator sees.
void Check(bool failed, const char* message) {
    if (failed) throw Exception(message);
}

// The reader returns at most TIniFile::MaxValueLength characters of a value: a longer stored
// value would come back as another (a password cut short decrypts to another password).
void CheckStoredLength(const QLineEdit* box, const std::string& stored) {
    // The stored text is measured, not the typed one, so secrets count in their encrypted form.
    if (stored.size() > TIniFile::MaxValueLength)
        throw Exception(
            ToAnsi(QStringLiteral("O campo %1 é longo demais: no arquivo INI ficaria com %2 caracteres, "
                                  "e o máximo é %3.")
                       .arg(BoxName(box))
                       .arg(stored.size())
                       .arg(TIniFile::MaxValueLength)));
}

// The parsed value is discarded; only whether TryStrToInt accepts the text matters.
bool IsWholeNumber(const std::string& text) {
    int32_t value;
    return TryStrToInt(text, value);
}

}  // namespace

// The program folder is converted before the controls are built. FormCreate must run last because
// it reads programFolder_ and folderProblem_ and fills the boxes that BuildControls creates.
TQVPontraConfigMainForm::TQVPontraConfigMainForm(std::vector<std::string> args, std::string programFolder,
                                                 TMessageDisplay display, QWidget* parent)
    : QDialog(parent), args_(std::move(args)), display_(std::move(display)) {
    ProgramFolderToAnsi(programFolder, programFolder_, folderProblem_);
    BuildControls();
    BindHandlers();
    FormCreate();
}

std::string TQVPontraConfigMainForm::RunningProgramFolder() {
    return ExtractFilePath(ProgramFileName());
}

bool TQVPontraConfigMainForm::ServiceMode() const {
    return FindCmdLineSwitch(args_, kServiceSwitch);
}

// Every error shown goes through ErrorBoxText before the display.
void TQVPontraConfigMainForm::ShowError(const std::exception& e) {
    display_(this, TMessageKind::Error, FromAnsi(ErrorBoxText(e.what())));
}

void TQVPontraConfigMainForm::FormCreate() {
    // The QV key file dialog opens in the program folder.
    edtChaveQV->InitialDir = FromAnsi(programFolder_);
    // With an unusable program folder nothing is loaded and the instance box stays disabled;
    // btnOkClick and CreateDefaultFolders check folderProblem_ again.
    if (!folderProblem_.isEmpty()) {
        // Not a folder of its own: its files would be looked for under another name.
        setWindowTitle(FromAnsi(std::string("QVPontra2 Config ") + BuildId));
        display_(this, TMessageKind::Error, folderProblem_);
        edtInstanceName->setEnabled(false);
        return;
    }
    // A load failure is only shown: the form stays open with whatever boxes were filled before it.
    try {
        LoadConfiguration();
    } catch (const std::exception& e) {
        ShowError(e);
    }
    // The instance name can be edited only for a new configuration; an existing one keeps the name
    // from its file.
    edtInstanceName->setEnabled(NewConfiguration);
}

// Root's folders in the account's installation, and a save that keeps the account as the owner,
// would stop the account's next pass.
void TQVPontraConfigMainForm::RefuseForRoot() {
    // Kept in iniRefusal_ so that later saves and folder creation refuse as well; each load clears
    // it first.
    iniRefusal_ = IniRootWriteRefusal(IniFileName);
    if (!iniRefusal_.empty()) throw Exception(iniRefusal_);
}

void TQVPontraConfigMainForm::LoadConfiguration() {
    setWindowTitle(FromAnsi(std::string("QVPontra2 Config ") + BuildId));
    // Reset first, so a load that fails partway leaves the form treating the file as an existing
    // configuration.
    NewConfiguration = false;
    iniRefusal_.clear();

    const std::string serviceIni = programFolder_ + ServiceIniName;
    const std::string clientIni = programFolder_ + ClientIniName;
    // Service mode always uses the service file, even when missing (then a new configuration with
    // empty boxes). Otherwise the service file wins over the client file when both exist.
    if (ServiceMode()) {
        IniFileName = serviceIni;
        rbServico->setChecked(true);
        rgTipoAplicativo->setEnabled(false);
        RefuseForRoot();
        if (!FileExists(IniFileName)) {
            NewConfiguration = true;
            return;
        }
    } else if (FileExists(serviceIni)) {
        IniFileName = serviceIni;
        rbServico->setChecked(true);
    } else if (FileExists(clientIni)) {
        IniFileName = clientIni;
        rbAplicacaoNormal->setChecked(true);
    } else {
        NewConfiguration = true;
        return;
    }

    RefuseForRoot();
    TQVPontra2Config config;
    config.IniFileName = IniFileName;
    // Without validation an incomplete file still loads; a missing or unreadable file still
    // throws.
    config.ReadIni(false);

    // config keeps only PasswordHash, so the password and confirmation boxes stay empty and every
    // save needs the password typed again.
    Show(edtUsuario, config.Login);
    chkDuplaCustodia->setChecked(config.DualCustody);
    // ReadIni gives seconds and the box shows minutes: 300 shows "5", and 90 shows "1" because the
    // division drops the remainder.
    Show(edtIntervalo, IntToStr(config.Interval / 60));
    chkCompactacao->setChecked(config.Compress);
    chkRoteiaArquivos->setChecked(config.RouteFiles);
    chkOKIMaiusculo->setChecked(config.OkiUpperCase);
    chkProcessarSemOKI->setChecked(config.ProcessWithoutOki);
    Show(edtURL, config.Url);
    Show(edtDirEntrada, config.InputDir);
    Show(edtDirSaida, config.OutputDir);
    Show(edtDirLogs, config.LogDir);
    Show(edtDirErros, config.ErrorDir);
    Show(edtProxyServer, config.ProxyServer);
    Show(edtProxyPort, IntToStr(config.ProxyPort));
    Show(edtProxyUser, config.ProxyUser);
    Show(edtProxyPassword, config.ProxyPassword);
    Show(edtInstanceName, config.InstanceName);
    // Checked means WinInet is not used.
    chkIndy->setChecked(!config.UseWinInet);
    chkIEProxySettings->setChecked(config.UseIEProxySettings);
    Show(edtFtpServer, config.FtpServer);
    Show(edtFtpPort, IntToStr(config.FtpPort));
    Show(edtFtpEntrada, config.FtpInputDir);
    Show(edtFtpSaida, config.FtpOutputDir);
    Show(edtFtpUsuario, config.FtpUser);
    Show(edtFtpSenha, config.FtpPassword);
    Show(edtQVPontraBOrgCode, config.BOrgCode);
    Show(edtTamanhoArquivoMaximo, IntToStr(config.MaxFileSizeKB));
    Show(edtEMailsAvisoTamanhoArquivo, config.SizeWarningEmails);

    // The open tab page records the local method: the FTP page for lmFtp, the folders page
    // otherwise.
    pcConexaoLocal->setCurrentWidget(config.LocalMethod == lmFtp ? tsFtp : tsDiretorios);
}

// When SaveConfiguration returns false (the operator declined), the form stays open without a
// message. After a save, service mode closes the dialog and the other mode confirms.
void TQVPontraConfigMainForm::btnOkClick() {
    if (!folderProblem_.isEmpty()) {
        display_(this, TMessageKind::Error, folderProblem_);
        return;
    }
    try {
        if (!SaveConfiguration()) return;
    } catch (const std::exception& e) {
        ShowError(e);
        return;
    }
    if (ServiceMode())
        close();
    else
        display_(this, TMessageKind::Information, FromAnsi("Configura\xe7\xe3o atualizada com sucesso."));
}

bool TQVPontraConfigMainForm::SaveConfiguration() {
    // Repeats the guards of creation and loading, since the button stays available after a
    // refusal.
    Check(!folderProblem_.isEmpty(), "A pasta do programa n\xe3o pode ser usada.");
    if (!iniRefusal_.empty()) throw Exception(iniRefusal_);
    const bool dualCustody = chkDuplaCustodia->isChecked();
    Check(Trim(Typed(edtUsuario)).empty(), "Informe o login do usu\xe1rio.");
    const std::string password = Typed(edtSenha);
    Check(Trim(password).empty(), "Informe a senha do usu\xe1rio.");
    Check(Trim(Typed(edtConfSenha)).empty(), "Informe a confirma\xe7\xe3o senha do usu\xe1rio.");
    Check(Trim(password) != Trim(Typed(edtConfSenha)),
          "A senha informada \xe9 diferente da confirma\xe7\xe3o da senha.");
    Check(Trim(Typed(edtURL)).empty(), "A URL deve ser informada");
    if (dualCustody) {
        Check(Trim(Typed(edtIDUsuario)).empty(), "Informe o ID do usu\xe1rio.");
        Check(!IsWholeNumber(Typed(edtIDUsuario)), "ID do usu\xe1rio inv\xe1lido.");
        Check(!FileExists(Typed(edtChaveQV)), "A chave do QV informada n\xe3o existe.");
        Check(Trim(Typed(edtChaveCriptoCliente)).empty(),
              "A chave de criptografia do cliente n\xe3o foi informada.");
        Check(Typed(edtChaveCriptoCliente).size() < 6,
              "A chave de criptografia do cliente deve ter no m\xednimo 6 caracteres.");
    }
    Check(!IsWholeNumber(Typed(edtIntervalo)), "Intervalo inv\xe1lido.");
    // The instance name is checked only when it will be written, that is, for a new configuration.
    if (NewConfiguration)
        Check(Trim(Typed(edtInstanceName)).size() < 3,
              "O identificador da inst\xe2ncia deve ter no m\xednimo 3 caracteres.");
    // A blank maximum size is allowed and is saved as 0.
    Check(!Trim(Typed(edtTamanhoArquivoMaximo)).empty() && !IsWholeNumber(Typed(edtTamanhoArquivoMaximo)),
          "O Tamanho M\xe1ximo deve conter apenas n\xfameros.");

    // The radio buttons choose the file, which can differ from the one loaded: switching to client
    // mode writes the client INI.
    IniFileName = programFolder_ + (rbServico->isChecked() ? ServiceIniName : ClientIniName);
    // Without dual custody the crypto object stays as constructed, and its StoredPassword and
    // MachineClientKey are still copied into config.
    TPontraCrypto crypto;
    TQVPontra2Config config;
    config.IniFileName = IniFileName;

    if (dualCustody) {
        crypto.KeyFileName = Trim(Typed(edtChaveQV));
        // The key file is loaded, then parsed; only after parsing does UserId hold the key's user,
        // which must equal the typed ID.
        crypto.LoadBrokerKeyFile();
        crypto.ParseBrokerKey();
        Check(StrToInt(Typed(edtIDUsuario)) != crypto.UserId,
              "A chave informada n\xe3o corresponde ao usu\xe1rio informado.");
        crypto.UserPassword = Trim(password);
        crypto.ClientKey = Trim(Typed(edtChaveCriptoCliente));
        // WrapPassword produces StoredPassword and MakeMachineClientKey produces MachineClientKey,
        // which config takes below.
        crypto.WrapPassword();
        crypto.MakeMachineClientKey();
    }

    config.DualCustody = dualCustody;
    config.StoredPassword = crypto.StoredPassword;
    config.StoredClientKey = crypto.MachineClientKey;
    config.Url = Trim(Typed(edtURL));
    config.InputDir = Typed(edtDirEntrada);
    config.OutputDir = Typed(edtDirSaida);
    config.LogDir = Typed(edtDirLogs);
    config.ErrorDir = Typed(edtDirErros);
    config.Compress = chkCompactacao->isChecked();
    config.RouteFiles = chkRoteiaArquivos->isChecked();
    config.OkiUpperCase = chkOKIMaiusculo->isChecked();
    config.ProcessWithoutOki = chkProcessarSemOKI->isChecked();
    config.Interval = StrToInt(Typed(edtIntervalo));  // minutes, as WriteIni writes them
    config.Login = Typed(edtUsuario);
    // Md5HexText gives 32 upper-case hex digits of the password's ANSI bytes.
    config.PasswordHash = Md5HexText(password);
    config.ProxyServer = Typed(edtProxyServer);
    config.BOrgCode = Trim(Typed(edtQVPontraBOrgCode));
    const std::string maxSize = Trim(Typed(edtTamanhoArquivoMaximo));
    config.MaxFileSizeKB = maxSize.empty() ? 0 : StrToInt(maxSize);
    config.SizeWarningEmails = Trim(Typed(edtEMailsAvisoTamanhoArquivo));
    const std::string proxyPort = Typed(edtProxyPort);
    // A blank proxy port means 0; any other text must parse, or the save stops with a proxy-port
    // message.
    if (Trim(proxyPort).empty()) {
        config.ProxyPort = 0;
    } else if (!TryStrToInt(proxyPort, config.ProxyPort)) {
        throw Exception("Porta do proxy inv\xe1lida");
    }
    config.ProxyUser = Typed(edtProxyUser);
    config.ProxyPassword = Typed(edtProxyPassword);
    config.UseIEProxySettings = chkIEProxySettings->isChecked();
    config.FtpServer = Typed(edtFtpServer);
    config.FtpPort = StrToInt(Typed(edtFtpPort));
    config.FtpUser = Typed(edtFtpUsuario);
    config.FtpPassword = Typed(edtFtpSenha);
    config.FtpInputDir = Typed(edtFtpEntrada);
    config.FtpOutputDir = Typed(edtFtpSaida);
    config.LocalMethod = pcConexaoLocal->currentWidget() == tsFtp ? lmFtp : lmArquivo;
    config.UseWinInet = !chkIndy->isChecked();
    // Only a new configuration writes its instance name, through WriteInstance.
    if (NewConfiguration) {
        config.WriteInstance = true;
        config.InstanceName = Typed(edtInstanceName);
    }

    // What the file would hold, box by box, before anything is written.
    const auto encrypted = [&crypto](const std::string& secret) {
        return secret.empty() ? std::string() : crypto.EncryptFixed(secret);
    };
    const std::pair<const QLineEdit*, std::string> stored[] = {
        {edtUsuario, config.Login},
        {edtSenha, config.StoredPassword},
        {edtChaveCriptoCliente, config.StoredClientKey},
        {edtURL, config.Url},
        {edtQVPontraBOrgCode, config.BOrgCode},
        {edtEMailsAvisoTamanhoArquivo, config.SizeWarningEmails},
        {edtDirEntrada->Edit(), config.InputDir},
        {edtDirSaida->Edit(), config.OutputDir},
        {edtDirLogs->Edit(), config.LogDir},
        {edtDirErros->Edit(), config.ErrorDir},
        {edtProxyServer, config.ProxyServer},
        {edtProxyUser, config.ProxyUser},
        {edtProxyPassword, encrypted(config.ProxyPassword)},
        {edtFtpServer, config.FtpServer},
        {edtFtpEntrada, config.FtpInputDir},
        {edtFtpSaida, config.FtpOutputDir},
        {edtFtpUsuario, config.FtpUser},
        {edtFtpSenha, encrypted(config.FtpPassword)},
        {edtInstanceName, config.InstanceName},
    };
    // Every box is measured before anything is written: the first value over the limit throws and
    // the file stays untouched.
    for (const auto& [box, value] : stored) CheckStoredLength(box, value);
    // The folders the service checks at its start, of the mode saved: it would stop on each.
    std::vector<std::string> missing;
    for (const std::string* folder :
         {&config.InputDir, &config.OutputDir, &config.LogDir, &config.ErrorDir}) {
        // In FTP mode the input and output folders are not local, so only the log and error
        // folders are checked; blank folders are skipped.
        const bool used =
            config.LocalMethod == lmArquivo || folder == &config.LogDir || folder == &config.ErrorDir;
        if (used && !Trim(*folder).empty() && !DirectoryExists(Trim(*folder)))
            missing.push_back(Trim(*folder));
    }
    // A No answer returns false with nothing written.
    if (!ConfirmMissingFolders(missing)) return false;
    // A write failure throws to btnOkClick, which shows it.
    config.WriteIni();
    return true;
}

// Lists one missing folder per line and asks; an empty list needs no question.
bool TQVPontraConfigMainForm::ConfirmMissingFolders(const std::vector<std::string>& folders) {
    if (folders.empty()) return true;
    std::string text =
        "Os diret\xf3rios abaixo n\xe3o existem; sem eles o servi\xe7o n\xe3o processa nada:\n";
    for (const std::string& folder : folders) text += folder + "\n";
    return display_(this, TMessageKind::Question, FromAnsi(text + "\nSalvar assim mesmo?"));
}

void TQVPontraConfigMainForm::btnFecharClick() {
    close();
}

// The user ID, QV key and client key boxes, with their labels, are usable only under dual custody.
void TQVPontraConfigMainForm::chkDuplaCustodiaClick() {
    const bool on = chkDuplaCustodia->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{lblID, edtIDUsuario, lblChaveQV, edtChaveQV,
                                                      lblChaveCliente, edtChaveCriptoCliente})
        w->setEnabled(on);
}

// Taking the proxy from the IE settings disables the manual server and port; the proxy user and
// password stay editable.
void TQVPontraConfigMainForm::chkIEProxySettingsClick() {
    const bool on = chkIEProxySettings->isChecked();
    edtProxyServer->setEnabled(!on);
    edtProxyPort->setEnabled(!on);
}

// While the Indy box is checked, the IE proxy option is cleared and locked.
void TQVPontraConfigMainForm::chkIndyClick() {
    if (chkIndy->isChecked()) {
        chkIEProxySettings->setChecked(false);
        chkIEProxySettings->setEnabled(false);
    } else {
        chkIEProxySettings->setEnabled(true);
    }
}

void TQVPontraConfigMainForm::btnDefaultDirStructClick() {
    CreateDefaultFolders();
}

// Fills the four folder boxes with Dados/Vem, Vai, Logs and Erros under the program folder, then
// creates the folders. Example: folder "/opt/qv/" gives "/opt/qv/Dados/Vem/".
void TQVPontraConfigMainForm::CreateDefaultFolders() {
    if (!folderProblem_.isEmpty()) return;
    if (!iniRefusal_.empty()) {
        display_(this, TMessageKind::Error, FromAnsi(ErrorBoxText(iniRefusal_)));
        return;
    }
    const std::string base = programFolder_ + "Dados";
    const std::pair<TPathEdit*, const char*> folders[] = {
        {edtDirEntrada, "Vem"}, {edtDirSaida, "Vai"}, {edtDirLogs, "Logs"}, {edtDirErros, "Erros"}};
    // The base folder comes first, so that it exists before its subfolders are made.
    std::vector<std::string> made{base};
    for (const auto& [box, name] : folders) {
        Show(box, base + PathDelim + name + PathDelim);
        // The path is read back through the box, so what is created is exactly what the box shows.
        made.push_back(Typed(box));
    }
    for (const std::string& folder : made) {
        // A folder that already exists counts as made.
        if (CreateDir(folder) || errno == EEXIST) continue;
        // errno is saved before display_ runs, since the display can change it.
        const int error = errno;
        display_(this, TMessageKind::Error,
                 FromAnsi("N\xe3o foi poss\xedvel criar o diret\xf3rio " + folder + ": " +
                          SysErrorMessage(error)));
        // Creation stops at the first failure; the boxes keep the paths already filled in.
        return;
    }
}

void TQVPontraConfigMainForm::SetPreset(const char* host) {
    Show(edtURL, std::string("https://") + host + kPresetPath);
}

void TQVPontraConfigMainForm::btnEnvProdClick() {
    SetPreset(QVSettings::EnvHostProd);
}

void TQVPontraConfigMainForm::btnEnvStgClick() {
    SetPreset(QVSettings::EnvHostStg);
}

void TQVPontraConfigMainForm::btnEnvUATClick() {
    SetPreset(QVSettings::EnvHostUat);
}

void TQVPontraConfigMainForm::btnEnvTrunkClick() {
    SetPreset(QVSettings::EnvHostTrunk);
}

void TQVPontraConfigMainForm::btnEnvQAClick() {
    SetPreset(QVSettings::EnvHostQa);
}
