// FTP client of a transfer pass (RFC 959): one session with one control connection, binary
// transfers, data connections active unless passive is asked for or a proxy is used.
//
// Texts (host, user, password, folders, file names) are Windows-1252 byte strings and go to the
// server as they are. Every failure raises Exception: its message is the server's reply (code
// and text, lines joined by a blank) when the server refused; otherwise the reason the
// connection failed when no reply had come, else the transfer's own failure followed by
// "; the server's last reply: " and that reply (a time-out names instead the command left
// unanswered). A reply of many lines is given by its first lines, at most a few hundred
// characters, then " ... (" and its line count. No message ever holds a password.
//
// Stalls: the transports' stall rule (platform/net/StallRule.h) as it stands at Connect: an
// operation whose data connection moves under its rate for its time fails, and so does one
// whose greeting or reply is awaited that long; a connection is made within 30 s (never longer
// than the stall time).
//
// Sessions: Connect prepares one from the settings; Login opens the control connection and logs
// in (the connection cannot be opened without the login, so an unreachable server fails there);
// the operations reuse that connection; Disconnect sends QUIT and closes it. Should the
// connection break, the next operation opens a new one, logs in again and goes back to the
// current folder before it works. A client is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

// What a server's SIZE and MDTM give of a file: enough to tell a file that was replaced or
// written since from the one seen before. A server may give both, one or neither.
struct TFtpFileStamp {
    bool HasSize = false;
    uint64_t Size = 0;
    // MDTM's time as the server writes it (YYYYMMDDHHMMSS, perhaps with a fraction); empty when
    // it gives none.
    std::string Time;
    bool Known() const { return HasSize || !Time.empty(); }
    // later is this file unchanged as far as this stamp tells: each part this one holds, later
    // holds and equals. A stamp that holds nothing matches anything.
    bool Matches(const TFtpFileStamp& later) const {
        return (!HasSize || (later.HasSize && later.Size == Size)) && (Time.empty() || later.Time == Time);
    }
};

class TFtpClient {
public:
    TFtpClient();
    ~TFtpClient();  // disconnects
    TFtpClient(const TFtpClient&) = delete;
    TFtpClient& operator=(const TFtpClient&) = delete;

    // Settings, taken by Connect.
    std::string Host;
    int Port = 21;
    std::string Username;
    std::string Password;
    // Data connections: active (the server connects to us) unless Passive is set. Through a
    // proxy they are always passive.
    bool Passive = false;
    // HTTP proxy: when ProxyHost is not empty, the control connection and every data connection
    // are tunnelled through it with CONNECT; ProxyUsername, when not empty, switches on basic
    // proxy authentication. When ProxyHost is empty the connection is direct (the environment's
    // proxy variables are ignored).
    std::string ProxyHost;
    int ProxyPort = 0;
    std::string ProxyUsername;
    std::string ProxyPassword;
    // Stores go straight under the file's own name (a plain STOR) instead of under a temporary
    // name renamed onto it. Put sets it itself on a server that refuses the temporary name or
    // the rename, and then calls OnStoreInPlace with that refusal.
    bool StoreInPlace = false;
    std::function<void(const std::string& refusal)> OnStoreInPlace;

    // Starts a session from the settings, ending one still open. Raises when Host is empty or
    // not a valid host name. Sends nothing.
    void Connect();
    // Opens the control connection and logs in with Username and Password; the current folder is
    // then the one the login starts in. Raises when the session was not started, when the server
    // cannot be reached or refuses the login; the session can then log in again.
    void Login();
    bool LoggedIn() const;
    // Ends the session with QUIT; the settings stay. Does nothing without a session.
    void Disconnect();

    // The operations below need a logged-in session ("Not connected." otherwise). Names and
    // folders may hold any byte but NUL, CR and LF; a name is taken relative to the current
    // folder. A name with another control character (a byte under 0x20, TAB included) can be
    // listed, stored, renamed onto and deleted, but not fetched, nor can such a folder be
    // entered: libcurl takes them only as URL parts, where it refuses control characters.
    static bool CanGet(const std::string& name);

    // CWD: folder is relative to the current folder, or absolute when it begins with "/". The
    // current folder changes only when the server accepted it. An empty folder changes nothing.
    void ChangeDir(const std::string& folder);
    // NLST of the current folder: the names in the server's order, empty lines left out.
    std::vector<std::string> ListNames();
    // As ListNames, with the names beginning with "." that many servers leave out of a plain
    // NLST (vsftpd and ProFTPD in their default set-ups): "NLST -a" where the server takes it;
    // where it refuses that, the plain NLST.
    std::vector<std::string> ListAllNames();
    // RETR into memory: every byte the data connection brings. Raises when their count differs
    // from the size the server gives for the file (SIZE); a server that gives none is taken at
    // its data.
    std::string Get(const std::string& name);
    // RETR into out, as above; after a failure out may hold part of the file.
    void Get(const std::string& name, std::ostream& out);
    // STOR under a hidden temporary name in the current folder, then RNFR/RNTO onto name: the
    // file is created or replaced only once complete. Where the server gives the stored file's
    // SIZE, it must meet the bytes sent. A rename that does not replace an existing file is
    // repeated once that file is deleted. After a failure the temporary file is deleted and a
    // file of that name is as it was.
    // A permanent refusal (5xx) of the temporary name or of the rename stores the file again
    // under its own name (StoreInPlace); a temporary one (4xx) fails the store. A store in
    // place that fails once the transfer began deletes what it left under the name.
    void Put(const std::string& content, const std::string& name);
    // STOR of everything left in the stream; a store in place needs a stream that can go back.
    void Put(std::istream& in, const std::string& name);
    // DELE.
    void Delete(const std::string& name);
    // MDTM: the time of the file's last change, in seconds since 1970 (UTC); false when the
    // server gives none.
    bool ModificationTime(const std::string& name, int64_t& seconds);
    // SIZE and MDTM of the file in one request, after a TYPE I (a server may refuse SIZE in
    // ASCII mode, which a listing leaves it in); what the server does not give stays empty,
    // a missing file gives an empty stamp. Raises only when the request itself fails.
    TFtpFileStamp Stamp(const std::string& name);
    // Names of the form Put stores under while a file is incomplete.
    static bool IsTemporaryName(const std::string& name);

private:
    struct TSession;
    struct TUpload;
    TSession& Session();  // the logged-in session, or "Not connected."
    void Store(const std::string& name, TUpload& upload);
    std::unique_ptr<TSession> session_;
};
