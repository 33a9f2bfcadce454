#include "service/LogFile.h"

#include "platform/fs/Folder.h"
#include "platform/sysutils/SysUtils.h"
#include "service/UDPNotify.h"

void TLogFile::Log(const std::string& text) {
    std::lock_guard<std::mutex> guard(Lock);
    if (SendUDP) SendUDPNotification("Log Entry", text, nlDebug);
    std::string line = FormatDateTime("dd/mm/yyyy hh:nn:ss", LocalNow()) + "  " + text;
    if (OnLog) OnLog(line);
    // Append only: an existing log is never emptied, not even when it is busy elsewhere. The
    // name is reached through its folder: a link or a pipe planted there is never followed.
    const std::string path = GetLogFileName(LocalNow());
    const std::string name = ExtractFileName(path);
    TFolder folder;
    int err = TFolder::Open(ExtractFilePath(path), folder);
    const int fd = err == 0 ? folder.OpenAppend(name, 0666, err) : -1;
    if (fd < 0) RaiseInOutError(err, path);
    AppendToFile(fd, path, line + "\r\n");
}

std::string TLogFile::GetLogFileName(const struct tm& at) {
    std::string base = BaseName.empty() ? ProgramPath() : BaseName;
    std::string folder = Directory.empty() ? ExtractFilePath(ProgramPath()) + "Log/" : Directory;
    if (!DirectoryExists(folder)) ForceDirectories(folder);
    return folder + ChangeFileExt(ExtractFileName(base), "") + "_" + FormatDateTime("yyyymmdd", at) + ".log";
}
