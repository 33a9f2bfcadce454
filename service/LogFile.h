// The service's log writer: one timestamped line per entry, appended to a daily file, each entry
// also sent as a syslog notification before it is written.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>

class TLogFile {
public:
    TLogFile() = default;
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // Folder of the log files, used verbatim as the file name's prefix (give it a trailing "/");
    // empty means "Log/" in the running program's folder.
    std::string Directory;
    // Path whose file name without extension starts the log file's name; empty: the program's path.
    std::string BaseName;
    // Receives every formatted line, inside the lock, before the line is written.
    std::function<void(const std::string& line)> OnLog;
    // Serialises Log, the syslog datagram included.
    std::mutex Lock;
    bool SendUDP = true;

    // Sends the datagram, forms "DD/MM/YYYY HH:NN:SS  text", hands it to OnLog and appends it with
    // CR LF to the file of the current day. Raises EInOutError when the file cannot be opened or
    // written; the datagram and the OnLog line have gone out by then.
    void Log(const std::string& text);
    // The log file's path for that day: folder + base name + "_YYYYMMDD.log". Creates the folder
    // when missing; a failure shows only when the file is opened.
    std::string GetLogFileName(const struct tm& at);
};
