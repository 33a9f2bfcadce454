#include "service/LogFile.h"

#include "platform/sysutils/SysUtils.h"
#include "service/UDPNotify.h"

void TLogFile::Log(const std::string& text) {
    std::lock_guard<std::mutex> guard(Lock);
    if (SendUDP) SendUDPNotification("Log Entry", text, nlDebug);
    std::string line = FormatDateTime("dd/mm/yyyy hh:nn:ss", LocalNow()) + "  " + text;
    if (OnLog) OnLog(line);
    // Append only: an existing log is never emptied, not even when it is busy elsewhere.
    AppendToFile(GetLogFileName(LocalNow()), line + "\r\n");
}

std::string TLogFile::GetLogFileName(const struct tm& at) {
    std::string base = BaseName.empty() ? ProgramPath() : BaseName;
    std::string folder = Directory.empty() ? ExtractFilePath(ProgramPath()) + "Log/" : Directory;
    if (!DirectoryExists(folder)) ForceDirectories(folder);
    return folder + ChangeFileExt(ExtractFileName(base), "") + "_" + FormatDateTime("yyyymmdd", at) + ".log";
}
