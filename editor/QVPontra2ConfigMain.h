// The configuration editor's dialog: loads an installation's INI file (the service's or the
// client's) from the program folder into its controls, checks what was typed and writes the file
// back with its secrets encrypted. Every control carries its own name as its object name.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "editor/MessageDisplay.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QWidget;
class TPathEdit;

// The program's application title: the title of every message box.
inline constexpr const char* ApplicationTitle = "QVPontra2 - INI Config";
inline constexpr const char* ServiceIniName = "QVPontra2Service.ini";
inline constexpr const char* ClientIniName = "QVPontra2Client.ini";

class TQVPontraConfigMainForm : public QDialog {
    Q_OBJECT
public:
    // args: the command line after the program name (Windows-1252); programFolder: where the
    // INI files lie, with a trailing "/", as the system spells it (UTF-8). The load runs here, its
    // failure shown through display; a folder Windows-1252 cannot spell is shown instead of a load,
    // and no save writes.
    TQVPontraConfigMainForm(std::vector<std::string> args, std::string programFolder,
                            TMessageDisplay display = ShowMessageBox, QWidget* parent = nullptr);

    // The running program's folder, with a trailing "/", as the system spells it.
    static std::string RunningProgramFolder();

    std::string IniFileName;  // Windows-1252
    bool NewConfiguration = false;

    QGroupBox* rgTipoAplicativo;
    QRadioButton* rbServico;          // item 0
    QRadioButton* rbAplicacaoNormal;  // item 1
    QGroupBox* gbIdentific;
    QLineEdit* edtUsuario;
    QLineEdit* edtSenha;
    QLineEdit* edtConfSenha;
    QGroupBox* gbDuplaCustodia;
    QCheckBox* chkDuplaCustodia;
    QLabel* lblID;
    QLineEdit* edtIDUsuario;
    QLabel* lblChaveQV;
    TPathEdit* edtChaveQV;
    QLabel* lblChaveCliente;
    QLineEdit* edtChaveCriptoCliente;
    QGroupBox* gbOutras;
    QLineEdit* edtIntervalo;
    QLineEdit* edtInstanceName;
    QCheckBox* chkCompactacao;
    QCheckBox* chkOKIMaiusculo;
    QCheckBox* chkProcessarSemOKI;
    QCheckBox* chkRoteiaArquivos;
    QGroupBox* gbBuscaBOrg;
    QLineEdit* edtQVPontraBOrgCode;
    QGroupBox* gbEndereco;
    QLineEdit* edtURL;
    QPushButton* btnEnvProd;
    QPushButton* btnEnvStg;
    QPushButton* btnEnvUAT;
    QPushButton* btnEnvTrunk;
    QPushButton* btnEnvQA;
    QLineEdit* edtProxyServer;
    QLineEdit* edtProxyPort;
    QLineEdit* edtProxyUser;
    QLineEdit* edtProxyPassword;
    QCheckBox* chkIndy;
    QCheckBox* chkIEProxySettings;
    QGroupBox* gbTamanhoArquivos;
    QLineEdit* edtTamanhoArquivoMaximo;
    QLineEdit* edtEMailsAvisoTamanhoArquivo;
    QTabWidget* pcConexaoLocal;
    QWidget* tsDiretorios;
    QWidget* tsFtp;
    TPathEdit* edtDirEntrada;
    TPathEdit* edtDirSaida;
    TPathEdit* edtDirLogs;
    TPathEdit* edtDirErros;
    QPushButton* btnDefaultDirStruct;
    QLineEdit* edtFtpServer;
    QLineEdit* edtFtpPort;
    QLineEdit* edtFtpEntrada;
    QLineEdit* edtFtpSaida;
    QLineEdit* edtFtpUsuario;
    QLineEdit* edtFtpSenha;
    QPushButton* btnOk;

public slots:
    void FormCreate();
    void btnOkClick();
    void btnFecharClick();
    void chkDuplaCustodiaClick();
    void chkIEProxySettingsClick();
    void chkIndyClick();
    void btnDefaultDirStructClick();
    void btnEnvProdClick();
    void btnEnvStgClick();
    void btnEnvUATClick();
    void btnEnvTrunkClick();
    void btnEnvQAClick();

public:
    // Run as root, a file that is a link or another user's is refused (IniRootWriteRefusal) before
    // anything is read or made; the folders and the save then stay refused too.
    void LoadConfiguration();
    // Fills the folder boxes and makes the folders; one that cannot be made is named, with the
    // system's reason, and the rest are not tried.
    void CreateDefaultFolders();
    // The save proper: checks, fills and writes; raises on the first failure. Folders the file
    // would name that do not exist are asked about first: false, nothing written, when the answer
    // is no.
    bool SaveConfiguration();

private:
    void BuildControls();
    void BindHandlers();
    bool ServiceMode() const;
    void ShowError(const std::exception& e);
    void SetPreset(const char* host);
    void RefuseForRoot();
    bool ConfirmMissingFolders(const std::vector<std::string>& folders);

    std::vector<std::string> args_;
    std::string programFolder_;  // Windows-1252
    QString folderProblem_;      // why the program's folder cannot be used; empty when it can
    std::string iniRefusal_;     // why root does not edit the INI file; empty when it may
    TMessageDisplay display_;
};
