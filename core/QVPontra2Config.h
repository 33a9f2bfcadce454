// The configuration of one installation and its INI file (sections Config, Diretorios,
// Proxy, Ftp). Secrets are encrypted in the file and plain in memory.
#pragma once

#include <cstdint>
#include <string>

class TFolder;

enum TLocalMethod : uint8_t {
    lmArquivo,  // local folders, written "Arquivo"
    lmFtp,      // an FTP server, written "Ftp"
};

// Names of the error subfolders under ErrorDir.
inline constexpr const char* ErrorSubDirInput = "Entrada";
inline constexpr const char* ErrorSubDirOutput = "Saida";
inline constexpr const char* ErrorSubDirLargeFiles = "SaidaArquivosGrandes";

// "O arquivo INI n\xe3o foi encontrado: " + fileName.
std::string IniNotFoundMessage(const std::string& fileName);

// True when the text upper-cased (ASCII letters) is "S".
bool IsYes(const std::string& text);
// "S" or "N".
std::string YesNoText(bool flag);

// Used by one thread; every failure is an Exception carrying the system's message.
class TQVPontra2Config {
public:
    std::string InstanceName;
    std::string Login;
    std::string PasswordHash;  // the value sent at login
    std::string Url;
    std::string LogDir;  // after ReadIni: with a trailing "/"
    std::string OutputDir;
    std::string InputDir;
    std::string ErrorDir;
    int32_t Interval = 0;  // seconds after ReadIni; minutes for WriteIni
    bool Compress = false;
    bool RouteFiles = false;
    bool OkiUpperCase = false;
    bool DualCustody = false;
    std::string IniFileName;      // blank: the default INI file (ReadIni, ReadInstanceName)
    std::string StoredPassword;   // Config/Senha in dual custody
    std::string StoredClientKey;  // Config/Chave in dual custody
    std::string ProxyServer;
    int32_t ProxyPort = 0;
    std::string ProxyUser;
    std::string ProxyPassword;
    bool UseWinInet = false;
    bool UseIEProxySettings = false;
    bool WriteInstance = false;  // only the editor sets it, for a new configuration
    bool ProcessWithoutOki = false;
    int32_t FtpPort = 0;
    std::string FtpUser;
    std::string FtpServer;
    std::string FtpOutputDir;
    std::string FtpInputDir;
    std::string FtpPassword;
    TLocalMethod LocalMethod = lmArquivo;
    std::string BOrgCode;
    int32_t MaxFileSizeKB = 0;
    std::string SizeWarningEmails;

    // Config/Instance, "default" when missing (also when the file is missing, and when it cannot
    // be read unless failUnreadable: then that fails as ReadIni says).
    void ReadInstanceName(bool failUnreadable = false);
    // Every setting, from one reading of the file: of descriptor when it is not -1 (a file the
    // caller opened and checked; left open), else of IniFileName. A missing file, or one that
    // cannot be read, always fails; with Validate, a missing or wrong setting fails with "Erro na
    // configura\xe7\xe3o: ...". The error subfolders are created (in both modes). Steps
    // before a failure keep what they assigned.
    void ReadIni(bool Validate, int descriptor = -1);
    // Every setting into IniFileName as held, secrets encrypted; other keys and lines of the
    // file stay. One replacement of the file: fails with "Unable to write to <file> (<reason>)"
    // and leaves the file as it was.
    void WriteIni();

    // ErrorDir + name, without a trailing "/".
    std::string ErrorSubDir(const std::string& name) const { return ErrorDir + name; }
    // The error subfolder name opened through ErrorDir's descriptor, with create each made when
    // missing (ErrorDir with its missing parents, the subfolder inside it); a link as either is
    // never followed. 0, or the errno. Every subfolder is made and opened this way.
    int OpenErrorSubDir(const std::string& name, TFolder& folder, bool create = true) const;
    // A blank IniFileName becomes the default INI file: the program's path with ".ini".
    void ApplyDefaultIniFile();
};
