// One syslog notification per call: the RFC 3164 datagram sent over UDP to the fixed receiver.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Level of a notification; any value above 2 counts as nlInfo.
enum TNotifyLevel : uint8_t { nlDebug = 0, nlError = 1, nlInfo = 2 };

// One instance carries one notification.
class TUDPNotify {
public:
    std::string Text;
    std::string Title;
    TNotifyLevel Level = nlDebug;

    // Sends "<PRI>Mmm dd hh:nn:ss HOSTNAME TAG[0]:NAME: Title - Text", cut at 1024 bytes, as one
    // datagram (facility user). Never reports a failure: resolution and socket errors are dropped.
    void Send();
};

// Creates a notification with these fields, sends it and frees it.
void SendUDPNotification(const std::string& title, const std::string& text, TNotifyLevel level);

// The receiver of every datagram: the built-in host on port 516. Tests point it elsewhere.
struct TSyslogReceiver {
    std::string Host;
    int Port;
};
TSyslogReceiver SyslogReceiver();
void SetSyslogReceiver(const std::string& host, int port);

// The RFC 3164 time stamp: English month, day padded with a space, hh:nn:ss.
std::string SyslogTimeStamp(const struct tm& at);
