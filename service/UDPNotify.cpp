/*
 * Formats one RFC 3164 syslog line from a notification's level, title and text, and sends it as a
 * single UDP datagram. The destination is one shared receiver behind a mutex. Send copies the
 * receiver while holding the lock, so no network work happens under it.
 */
#include "service/UDPNotify.h"

#include <mutex>

#include "QVSettings.h"
#include "platform/syslog/SysLogClient.h"
#include "platform/sysutils/SysUtils.h"

namespace {

constexpr int FacilityUser = 1;
// Datagrams longer than this are cut to exactly 1024 bytes, even in the middle of a multi-byte
// character.
constexpr size_t MaxDatagram = 1024;  // RFC 3164

// Guards every read and every replacement of the receiver made through SyslogReceiver and
// SetSyslogReceiver.
std::mutex receiverLock;

// Built on first use, so it is ready whenever a caller asks.
TSyslogReceiver& Receiver() {
    // A function-local static is initialised once, and that initialisation is thread-safe.
    static TSyslogReceiver receiver{QVSettings::SyslogHost, 516};
    return receiver;
}

}  // namespace

TSyslogReceiver SyslogReceiver() {
    std::lock_guard<std::mutex> guard(receiverLock);
    // Returns a copy, so a later SetSyslogReceiver does not change a send that is already under
    // way.
    return Receiver();
}

void SetSyslogReceiver(const std::string& host, int port) {
    std::lock_guard<std::mutex> guard(receiverLock);
    Receiver() = TSyslogReceiver{host, port};
}

std::string SyslogTimeStamp(const struct tm& at) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string day = std::to_string(at.tm_mday);
    // A one-digit day is padded with a space, as RFC 3164 requires: day 5 gives " 5", day 15 stays
    // "15".
    if (day.size() < 2) day.insert(day.begin(), ' ');
    return std::string(months[at.tm_mon % 12]) + " " + day + " " + FormatDateTime("hh:nn:ss", at);
}

void TUDPNotify::Send() {
    const char* name = "INFO";
    // These are the standard syslog severities: 6 informational, 7 debug, 3 error. Any level other
    // than nlDebug and nlError keeps 6.
    int severity = 6;
    if (Level == nlDebug) {
        name = "DEBUG";
        severity = 7;
    } else if (Level == nlError) {
        name = "ERROR";
        severity = 3;
    }
    std::string message = std::string(name) + ": " + Title + " - " + Text;
    try {
        TSyslogReceiver to = SyslogReceiver();
        TSysLogClient client;
        client.Host = to.Host;
        client.Port = to.Port;
        // PRI is facility times 8 plus severity: ERROR gives 1*8+3 = 11, so the datagram starts
        // "<11>".
        std::string datagram = "<" + std::to_string(FacilityUser * 8 + severity) + ">" +
                               SyslogTimeStamp(LocalNow()) + " " + LocalHostName() + " " +
                               QVSettings::SyslogTag + "[0]:" + message;
        if (datagram.size() > MaxDatagram) datagram.resize(MaxDatagram);
        client.Send(datagram);
    } catch (...) {
        // A lost notification must never disturb the caller.
    }
}

void SendUDPNotification(const std::string& title, const std::string& text, TNotifyLevel level) {
    TUDPNotify notify;
    notify.Title = title;
    notify.Text = text;
    notify.Level = level;
    notify.Send();
}
