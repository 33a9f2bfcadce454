/*
 * Moves the program's settings between its INI file and TQVPontra2Config. ReadIni loads the file
 * once and fills the fields from the Config, Diretorios, Proxy and Ftp sections, decrypting
 * secrets through one TPontraCrypto; with Validate, missing required values and folders raise the
 * configuration error message. It opens the error subfolders in every case. WriteIni writes the
 * fields back in one update, encrypting plain passwords under the fixed pass phrase.
 * ApplyDefaultIniFile, which both readers call first, resolves a blank IniFileName to the
 * program's path with ".ini".
 */
#include "core/QVPontra2Config.h"

#include <cerrno>

#include "core/PontraCrypto.h"
#include "platform/fs/Folder.h"
#include "platform/inifile/IniFile.h"
#include "platform/sysutils/SysUtils.h"

namespace {

const char* const kConfig = "Config";
const char* const kDirs = "Diretorios";
const char* const kProxy = "Proxy";
const char* const kFtp = "Ftp";

const std::string kConfigError = "Erro na configura\xe7\xe3o: ";
const std::string kNotFound = "O arquivo INI n\xe3o foi encontrado: ";
// Split after the \xf4 escape, since a hex escape would otherwise swallow the following "de".
const std::string kUnreadable =
    "O arquivo INI n\xe3o p\xf4"
    "de ser lido: ";

// Never returns, so each failed check ends ReadIni at once.
[[noreturn]] void ConfigError(const std::string& text) {
    throw Exception(kConfigError + text);
}

// A folder setting: trimmed, required with validation, "/" appended, must exist with validation.
// The field holds each value before its check, so a failed check leaves the value it failed on.
void ReadFolder(const TIniFile& ini, const char* key, bool validate, const std::string& missing,
                std::string& dir) {
    // Trimmed before the empty check, so a value of spaces counts as missing.
    dir = Trim(ini.ReadString(kDirs, key, ""));
    if (validate && dir.empty()) ConfigError(missing);
    dir = IncludeTrailingPathDelimiter(dir);
    // The message shows the path with its delimiter appended.
    if (validate && !DirectoryExists(dir)) ConfigError("O diret\xf3rio " + dir + " n\xe3o existe");
}

std::string DecryptIfNotBlank(TPontraCrypto& crypto, const std::string& value) {
    // A blank value comes back as read, untrimmed and undecrypted; decryption failures propagate.
    return Trim(value).empty() ? value : crypto.DecryptFixed(value);
}

}  // namespace

std::string IniNotFoundMessage(const std::string& fileName) {
    return kNotFound + fileName;
}

bool IsYes(const std::string& text) {
    // Case-insensitive: "s" counts, "Sim" does not.
    return UpperCase(text) == "S";
}

std::string YesNoText(bool flag) {
    return flag ? "S" : "N";
}

void TQVPontra2Config::ApplyDefaultIniFile() {
    // An explicit name is kept as given, untrimmed.
    if (Trim(IniFileName).empty()) IniFileName = ChangeFileExt(ProgramPath(), ".ini");
}

void TQVPontra2Config::ReadInstanceName(bool failUnreadable) {
    ApplyDefaultIniFile();
    TIniFile ini(IniFileName);
    const int error = ini.Load();
    // Errors meaning the file is absent (ENOENT, ENOTDIR, EISDIR) never raise here; others raise
    // only with failUnreadable.
    if (failUnreadable && error != 0 && error != ENOENT && error != ENOTDIR && error != EISDIR)
        throw Exception(kUnreadable + IniFileName + " (" + ini.ReadFailure() + ")");
    InstanceName = ini.ReadString(kConfig, "Instance", "default");
}

int TQVPontra2Config::OpenErrorSubDir(const std::string& name, TFolder& folder, bool create) const {
    TFolder errors;
    int err = TFolder::Open(ErrorDir, errors);
    // The folders above it are the administrator's; Erros itself is made by its path only when
    // missing, and then opened without following a link like any other time.
    if (err == ENOENT && create && ForceDirectories(ErrorDir)) err = TFolder::Open(ErrorDir, errors);
    // Returns the first nonzero error, of the Erros folder or of the subfolder.
    return err != 0 ? err : errors.OpenFolder(name, folder, create, 0777);
}

void TQVPontra2Config::ReadIni(bool Validate, int descriptor) {
    ApplyDefaultIniFile();
    // One reading: what the checks saw is what the settings come from.
    TIniFile ini(IniFileName);
    const int error = ini.Load(descriptor);
    // Absence gets the not-found message; any other load error reports its reason below.
    if (error == ENOENT || error == ENOTDIR || error == EISDIR)
        throw Exception(IniNotFoundMessage(IniFileName));
    // Read as empty, it would fail as a wrong setting and send the operator the wrong way.
    if (error != 0) throw Exception(kUnreadable + IniFileName + " (" + ini.ReadFailure() + ")");
    InstanceName = ini.ReadString(kConfig, "Instance", "default");
    // One crypto object serves every decryption of this read.
    TPontraCrypto crypto;

    Login = Trim(ini.ReadString(kConfig, "Login", ""));
    if (Validate && Login.empty()) ConfigError("Login n\xe3o informado");
    BOrgCode = ini.ReadString(kConfig, "QVPontraBOrgCode", "");
    MaxFileSizeKB = ini.ReadInteger(kConfig, "TamanhoMaximoArquivo", 0);
    SizeWarningEmails = ini.ReadString(kConfig, "EMailsAvisoTamanhoMaximo", "");
    // Defaults to "", so only an explicit S turns dual custody on.
    DualCustody = IsYes(ini.ReadString(kConfig, "DuplaCustodia", ""));

    if (DualCustody) {
        // Taken untrimmed; a blank Chave raises in RecoverClientKeyHash even without Validate.
        StoredPassword = ini.ReadString(kConfig, "Senha", "");
        StoredClientKey = ini.ReadString(kConfig, "Chave", "");
        crypto.StoredPassword = StoredPassword;
        crypto.MachineClientKey = StoredClientKey;
        crypto.RecoverClientKeyHash();
        crypto.UnwrapPassword();
        // PasswordHash holds the broker password value in both modes.
        PasswordHash = crypto.BrokerPassword;
    } else {
        std::string s = Trim(ini.ReadString(kConfig, "Senha", ""));
        // A blank setting is not decrypted, so Validate rejects it next.
        PasswordHash = s.empty() ? std::string() : crypto.DecryptFixed(s);
        if (Validate && PasswordHash.empty()) ConfigError("Senha n\xe3o informada");
    }

    Url = Trim(ini.ReadString(kConfig, "URL", ""));
    if (Validate && Url.empty()) ConfigError("URL n\xe3o informada");
    ReadFolder(ini, "Log", Validate, "Diret\xf3rio dos Logs n\xe3o informado", LogDir);
    ReadFolder(ini, "Erros", Validate, "Diret\xf3rio de erros n\xe3o informado", ErrorDir);

    // Anything but FTP, in any case, including no entry, selects the file method.
    LocalMethod = UpperCase(ini.ReadString(kConfig, "MetodoConexaoLocal", "")) == "FTP" ? lmFtp : lmArquivo;
    if (LocalMethod == lmArquivo) {
        ReadFolder(ini, "Entrada", Validate, "Diret\xf3rio de entrada n\xe3o informado", InputDir);
        ReadFolder(ini, "Saida", Validate,
                   "Diret\xf3rio de sa\xed"
                   "da n\xe3o informado",
                   OutputDir);
    } else {
        // Read here only for the check; it is read again below for both modes.
        FtpServer = ini.ReadString(kFtp, "FtpServer", "");
        if (Validate && FtpServer.empty()) ConfigError("Ftp Server n\xe3o informado");
    }
    // In both modes: refused and withheld outgoing files are written into them locally.
    for (const char* name : {ErrorSubDirInput, ErrorSubDirOutput, ErrorSubDirLargeFiles}) {
        TFolder made;
        // Opened whether or not Validate is set; a failure raises even without it.
        if (OpenErrorSubDir(name, made) != 0)
            ConfigError("n\xe3o foi poss\xedvel criar: " + ErrorSubDir(name));
    }

    // Minutes in the file; 32 bits, wrapping as the original arithmetic does.
    Interval = static_cast<int32_t>(static_cast<uint32_t>(ini.ReadInteger(kConfig, "Intervalo", 1)) * 60u);
    if (!Url.empty() && Url.back() == '/') Url.pop_back();
    // Compression and routing default to yes, the OKI options to no.
    Compress = IsYes(ini.ReadString(kConfig, "Compactacao", "S"));
    RouteFiles = IsYes(ini.ReadString(kConfig, "RoteiaArquivos", "S"));
    OkiUpperCase = IsYes(ini.ReadString(kConfig, "OKIMaiusculo", "N"));
    ProcessWithoutOki = IsYes(ini.ReadString(kConfig, "ProcessarSemOKI", "N"));

    ProxyServer = ini.ReadString(kProxy, "Server", "");
    ProxyPort = ini.ReadInteger(kProxy, "Port", 0);
    ProxyUser = ini.ReadString(kProxy, "User", "");
    ProxyPassword = DecryptIfNotBlank(crypto, ini.ReadString(kProxy, "Password", ""));

    FtpServer = ini.ReadString(kFtp, "FtpServer", "");
    // Port 21 when the entry is missing.
    FtpPort = ini.ReadInteger(kFtp, "FtpPort", 21);
    FtpOutputDir = ini.ReadString(kFtp, "FtpSaida", "");
    FtpInputDir = ini.ReadString(kFtp, "FtpEntrada", "");
    FtpUser = ini.ReadString(kFtp, "FtpUserName", "");
    FtpPassword = DecryptIfNotBlank(crypto, ini.ReadString(kFtp, "FtpPassword", ""));

    // Any method but INDY, in any case, uses WinInet; the IE setting, by contrast, must be exactly
    // upper-case S.
    UseWinInet = UpperCase(ini.ReadString(kConfig, "MetodoConexao", "")) != "INDY";
    UseIEProxySettings = ini.ReadString(kConfig, "UsaConfiguracoesIE", "") == "S";
}

void TQVPontra2Config::WriteIni() {
    // Uses IniFileName as it stands; the readers are what resolve a blank name.
    TIniFile ini(IniFileName);
    TPontraCrypto crypto;
    // One replacement of the file: a failure leaves no half of a configuration.
    ini.BeginUpdate();

    ini.WriteString(kConfig, "Login", Login);
    ini.WriteString(kConfig, "DuplaCustodia", YesNoText(DualCustody));
    // In dual custody Senha is written back as read; otherwise PasswordHash is encrypted afresh.
    ini.WriteString(kConfig, "Senha", DualCustody ? StoredPassword : crypto.EncryptFixed(PasswordHash));
    if (DualCustody) ini.WriteString(kConfig, "Chave", StoredClientKey);
    ini.WriteString(kConfig, "URL", Trim(Url));
    ini.WriteString(kConfig, "Compactacao", YesNoText(Compress));
    ini.WriteString(kConfig, "RoteiaArquivos", YesNoText(RouteFiles));
    ini.WriteString(kConfig, "OKIMaiusculo", YesNoText(OkiUpperCase));
    ini.WriteString(kConfig, "ProcessarSemOKI", YesNoText(ProcessWithoutOki));
    ini.WriteInteger(kConfig, "Intervalo", Interval);
    ini.WriteString(kConfig, "QVPontraBOrgCode", BOrgCode);
    ini.WriteInteger(kConfig, "TamanhoMaximoArquivo", MaxFileSizeKB);
    ini.WriteString(kConfig, "EMailsAvisoTamanhoMaximo", SizeWarningEmails);

    // Folders go back with the trailing delimiter ReadFolder appended.
    ini.WriteString(kDirs, "Entrada", InputDir);
    ini.WriteString(kDirs, "Saida", OutputDir);
    ini.WriteString(kDirs, "Log", LogDir);
    ini.WriteString(kDirs, "Erros", ErrorDir);

    ini.WriteString(kProxy, "Server", ProxyServer);
    ini.WriteInteger(kProxy, "Port", ProxyPort);
    ini.WriteString(kProxy, "User", ProxyUser);
    if (!ProxyPassword.empty()) ini.WriteString(kProxy, "Password", crypto.EncryptFixed(ProxyPassword));

    ini.WriteString(kFtp, "FtpServer", FtpServer);
    ini.WriteInteger(kFtp, "FtpPort", FtpPort);
    ini.WriteString(kFtp, "FtpEntrada", FtpInputDir);
    ini.WriteString(kFtp, "FtpSaida", FtpOutputDir);
    ini.WriteString(kFtp, "FtpUserName", FtpUser);
    if (!FtpPassword.empty()) ini.WriteString(kFtp, "FtpPassword", crypto.EncryptFixed(FtpPassword));

    // Written as "Ftp"; ReadIni compares upper-case, so it reads back as the FTP method.
    ini.WriteString(kConfig, "MetodoConexaoLocal", LocalMethod == lmFtp ? "Ftp" : "Arquivo");
    ini.WriteString(kConfig, "MetodoConexao", UseWinInet ? "WININET" : "INDY");
    // YesNoText writes upper-case S, the exact form ReadIni's comparison needs.
    ini.WriteString(kConfig, "UsaConfiguracoesIE", YesNoText(UseIEProxySettings));
    if (WriteInstance && !InstanceName.empty()) ini.WriteString(kConfig, "Instance", InstanceName);
    ini.UpdateFile();
}
