// libcurl keeps the control connection inside its easy handle, so one handle per session gives
// one connection for all commands; every operation names its target by URL (login folder,
// then the current folder's components, then the file for a transfer); the other commands
// about a file go as commands sent after the CWDs, so a name reaches the server as its bytes.
// libcurl reconnects on its own when the connection was lost, and the URL brings it back to
// the current folder.
#include "platform/ftp/FtpClient.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <ctime>
#include <istream>
#include <mutex>
#include <ostream>
#include <random>

#include "platform/net/StallRule.h"
#include "platform/sysutils/SysUtils.h"

namespace {

// A connection is made within this time (never longer than the stall time).
constexpr long kConnectSeconds = 30;

// A reply in a message: its first lines, up to so many characters.
constexpr int kReplyLinesKept = 3;
constexpr size_t kReplyCharsKept = 300;

const char* const kTemporaryPrefix = ".qvpontra2-";
const char* const kTemporarySuffix = ".part";

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Percent-encodes a path component byte for byte (no conversion of the code page).
std::string EncodeComponent(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A byte that would end or split a command on the control connection.
void CheckText(const std::string& s) {
    if (s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw Exception("Invalid character in FTP name");
}

void CheckName(const std::string& name) {
    if (name.empty()) throw Exception("A file name is required");
    CheckText(name);
}

// A name of the client's own for a file while it is stored: hidden, and unique among the
// sessions that may store into the same folder at once.
std::string TemporaryName() {
    static std::atomic<unsigned> counter{0};
    static const unsigned seed = std::random_device{}();
    return kTemporaryPrefix + std::to_string(getpid()) + "-" + std::to_string(seed) + "-" +
           std::to_string(++counter) + kTemporarySuffix;
}

// A size as a server writes it (leading zeros allowed); false for anything but decimal digits.
bool ReadSize(const std::string& text, uint64_t& size) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    return std::from_chars(text.data(), text.data() + text.size(), size).ec == std::errc();
}

// The time of an MDTM answer ("213 YYYYMMDDHHMMSS", perhaps with a fraction) as the server
// wrote it, up to a blank; empty for any other answer.
std::string MdtmTime(int code, const std::string& reply) {
    if (code != 213 || reply.size() < 4) return "";
    std::string time = Trim(reply.substr(4));
    time = time.substr(0, time.find(' '));
    if (time.size() < 14 || time.find_first_not_of("0123456789") < 14) return "";
    return time;
}

// The lines of a names-only listing, empty lines left out.
std::vector<std::string> ListingLines(const std::string& data) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = std::min(data.find('\n', start), data.size());
        std::string line = data.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names.push_back(line);
        start = end + 1;
    }
    return names;
}

// The command as a message may name it: the first line, a password left out. Anything that
// is no FTP command (a proxy's CONNECT request) gives an empty text.
std::string CommandOf(const char* data, size_t size) {
    std::string line(data, size);
    line = line.substr(0, line.find_first_of("\r\n"));
    size_t verb = 0;
    while (verb < line.size() && isupper(static_cast<unsigned char>(line[verb]))) ++verb;
    if (verb < 3 || verb > 4 || (verb < line.size() && line[verb] != ' ')) return "";
    if (line.starts_with("PASS") || line.starts_with("ACCT")) line.resize(4);
    return line;
}

size_t Discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

// The callbacks run inside libcurl: nothing may be thrown through it, so a failure ends the
// transfer by the result instead.
size_t AppendToString(char* data, size_t size, size_t n, void* target) try {
    static_cast<std::string*>(target)->append(data, size * n);
    return size * n;
} catch (...) {
    return 0;
}

size_t WriteToStream(char* data, size_t size, size_t n, void* target) try {
    auto& out = *static_cast<std::ostream*>(target);
    out.write(data, static_cast<std::streamsize>(size * n));
    return out ? size * n : 0;
} catch (...) {
    return 0;
}

struct TMemorySource {
    const std::string& content;
    size_t pos = 0;
};

size_t ReadFromMemory(char* buffer, size_t size, size_t n, void* source) {
    auto& src = *static_cast<TMemorySource*>(source);
    size_t count = std::min(size * n, src.content.size() - src.pos);
    src.content.copy(buffer, count, src.pos);
    src.pos += count;
    return count;
}

size_t ReadFromStream(char* buffer, size_t size, size_t n, void* source) try {
    auto& in = *static_cast<std::istream*>(source);
    in.read(buffer, static_cast<std::streamsize>(size * n));
    if (in.bad()) return CURL_READFUNC_ABORT;
    return static_cast<size_t>(in.gcount());
} catch (...) {
    return CURL_READFUNC_ABORT;
}

}  // namespace

struct TFtpClient::TSession {
    CURL* curl = nullptr;
    std::string baseUrl;              // "ftp://host:port/", the login folder
    std::vector<std::string> folder;  // components of the current folder; "/" first when absolute
    bool loggedIn = false;
    char errorText[CURL_ERROR_SIZE] = {};
    // The server's replies of the running operation, as libcurl hands their lines over.
    std::string replyLines;  // the kept lines of the reply being read
    int replyLineCount = 0;
    bool replyLinesLost = false;  // libcurl gave up inside the reply (it takes some 300 KB)
    int replyCode = 0;            // code of the reply being read, 0 between replies
    struct TReply {
        int code;
        std::string text;  // bounded as messages give it
    };
    std::vector<TReply> replies;  // the complete replies of the running operation, in order
    // The last command sent on the control connection, and whether its final reply came.
    std::string lastCommand;
    bool lastAnswered = true;
    curl_socket_t controlSocket = CURL_SOCKET_BAD;
    bool performing = false;

    ~TSession() {
        if (curl) curl_easy_cleanup(curl);  // sends QUIT on a live connection
    }

    static size_t OnReplyLine(char* data, size_t size, size_t n, void* self) try {
        static_cast<TSession*>(self)->AddReplyLine(std::string(data, size * n));
        return size * n;
    } catch (...) {
        return 0;
    }

    // Lines that are no FTP reply (the proxy's answer, libcurl's own header lines) are skipped.
    void AddReplyLine(std::string line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        bool coded = line.size() >= 4 && isdigit(static_cast<unsigned char>(line[0])) &&
                     isdigit(static_cast<unsigned char>(line[1])) &&
                     isdigit(static_cast<unsigned char>(line[2])) && (line[3] == ' ' || line[3] == '-');
        int code = coded ? std::stoi(line.substr(0, 3)) : 0;
        if (replyCode == 0) {
            if (!coded) return;
            replyCode = code;
            replyLines.clear();
            replyLineCount = 0;
            replyLinesLost = false;
        }
        if (++replyLineCount <= kReplyLinesKept && replyLines.size() <= kReplyCharsKept)
            replyLines += (replyLineCount > 1 ? " " : "") + line.substr(0, kReplyCharsKept + 1);
        if (coded && code == replyCode && line[3] == ' ') {
            std::string text = replyLines;
            if (replyLineCount > kReplyLinesKept || text.size() > kReplyCharsKept) {
                text.resize(std::min(text.size(), kReplyCharsKept));
                text += std::string(" ... (") + (replyLinesLost ? "more than " : "") +
                        std::to_string(replyLineCount) + (replyLineCount == 1 ? " line)" : " lines)");
            }
            replies.push_back({replyCode, text});
            if (replyCode >= 200) lastAnswered = true;
            replyCode = 0;
        }
    }

    static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
        if (type != CURLINFO_HEADER_OUT) return 0;
        auto& s = *static_cast<TSession*>(self);
        std::string command = CommandOf(data, size);
        if (!command.empty()) {
            s.lastCommand = std::move(command);
            s.lastAnswered = false;
        }
        return 0;
    }

    // The server began the transfer of the running operation (a 1xx reply).
    bool TransferStarted() const {
        return std::any_of(replies.begin(), replies.end(), [](const TReply& r) { return r.code < 200; });
    }

    int LastCode() const { return replies.empty() ? 0 : replies.back().code; }

    // The first connection of a session, and the first after it was closed, is the control
    // connection; the others carry data.
    static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
        curl_socket_t fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        auto& s = *static_cast<TSession*>(self);
        if (fd != CURL_SOCKET_BAD && s.controlSocket == CURL_SOCKET_BAD) s.controlSocket = fd;
        return fd;
    }

    // libcurl drops the control connection after a failed transfer without reading the reply
    // that tells why (a store cut off by a full disk: 452 after the data connection closed), and
    // in the middle of a reply too long for it; within an operation that reply is read here
    // first, waiting a moment for each part of it.
    static int OnCloseSocket(void* self, curl_socket_t fd) {
        auto& s = *static_cast<TSession*>(self);
        if (fd == s.controlSocket) {
            s.controlSocket = CURL_SOCKET_BAD;
            if (s.performing) s.ReadLastReply(fd);
        }
        return close(fd);
    }

    void ReadLastReply(curl_socket_t fd) {
        constexpr int kWaitMs = 1000;
        constexpr size_t kMostBytes = 64 << 20;  // a reply without end is not read for ever
        if (replyCode != 0) replyLinesLost = true;
        const size_t known = replies.size();
        std::string pending;  // the start of a line not yet ended
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        for (size_t total = 0; replies.size() == known && total < kMostBytes && poll(&p, 1, kWaitMs) == 1;) {
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
            pending.append(buffer, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
                AddReplyLine(pending.substr(start, end - start));
            pending.erase(0, start);
        }
        if (replies.size() == known && !pending.empty()) AddReplyLine(pending);
    }

    void SetOption(CURLoption option, long value) { curl_easy_setopt(curl, option, value); }
    void SetOption(CURLoption option, const std::string& value) {
        curl_easy_setopt(curl, option, value.c_str());
    }

    std::string FolderUrl(const std::vector<std::string>& components) const {
        std::string url = baseUrl;
        for (const auto& c : components) url += EncodeComponent(c) + "/";
        return url;
    }

    // Runs one operation on url with the options the caller set, then puts the options of an
    // operation back to their defaults. Raises the server's refusal, or the transfer's own
    // failure with the server's last reply; before any reply, libcurl's account of the
    // connection.
    void Perform(const std::string& url, const std::vector<std::string>& commands = {}) {
        curl_slist* list = nullptr;
        for (const auto& c : commands) {
            curl_slist* more = curl_slist_append(list, c.c_str());
            if (!more) {
                curl_slist_free_all(list);
                throw Exception("Out of memory");
            }
            list = more;
        }
        SetOption(CURLOPT_URL, url);
        curl_easy_setopt(curl, CURLOPT_PREQUOTE, list);
        errorText[0] = 0;
        replyCode = 0;
        replies.clear();
        performing = true;
        CURLcode rc = curl_easy_perform(curl);
        performing = false;
        curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 0L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(curl, CURLOPT_PREQUOTE, nullptr);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
        curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
        curl_slist_free_all(list);
        if (rc == CURLE_OK) return;
        if (LastCode() >= 400) throw Exception(replies.back().text);
        // Before any reply libcurl's account names the peer; later its buffer may hold an
        // earlier note of no weight (active mode records one), so the result speaks.
        if (replies.empty() && errorText[0]) throw Exception(errorText);
        std::string message = curl_easy_strerror(rc);
        // What a time-out waited for is the command's answer, not the reply before it.
        if (rc == CURLE_OPERATION_TIMEDOUT && !lastAnswered && !lastCommand.empty())
            message += "; the command left unanswered: " + lastCommand;
        else if (!replies.empty())
            message += "; the server's last reply: " + replies.back().text;
        throw Exception(message);
    }

    // Commands sent after the CWDs into the current folder, in a request that transfers
    // nothing; their replies, in order. The "*" keeps libcurl from dropping the connection on a
    // refusal.
    std::vector<TReply> Ask(const std::vector<std::string>& commands) {
        std::vector<std::string> quoted;
        for (const auto& c : commands) quoted.push_back("*" + c);
        SetOption(CURLOPT_NOBODY, 1L);
        Perform(FolderUrl(folder), quoted);
        if (replies.size() < commands.size()) throw Exception("No reply to " + commands.front().substr(0, 4));
        return {replies.end() - static_cast<std::ptrdiff_t>(commands.size()), replies.end()};
    }

    // As Ask; the first refusal among the replies is raised.
    void Commands(const std::vector<std::string>& commands) {
        for (const TReply& r : Ask(commands))
            if (r.code >= 400) throw Exception(r.text);
    }

    // A names-only listing of the current folder: NLST, or the listing command given.
    std::vector<std::string> List(const std::string& command = "") {
        std::string data;
        SetOption(CURLOPT_DIRLISTONLY, 1L);
        if (!command.empty()) SetOption(CURLOPT_CUSTOMREQUEST, command);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &data);
        Perform(FolderUrl(folder));
        return ListingLines(data);
    }

    // DELE where the server allows it; a refusal leaves the file.
    void Forget(const std::string& name) {
        try {
            Ask({"DELE " + name});
        } catch (...) {  // the failure that matters is the caller's
        }
    }

    // RETR of the data connection to its end, whatever the size libcurl could have learnt;
    // SIZE before it, whose answer, when there is one, the byte count must meet.
    void Receive(const std::string& name, curl_write_callback sink, void* target) {
        CheckName(name);
        if (!TFtpClient::CanGet(name))
            throw Exception("A name with a control character cannot be fetched: " + name);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, target);
        Perform(FolderUrl(folder) + EncodeComponent(name), {"*SIZE " + name});
        curl_off_t received = 0;
        curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received);
        for (const auto& r : replies) {
            if (r.code != 213) continue;
            const std::string announced = Trim(r.text.substr(3));
            uint64_t size = 0;
            if (!ReadSize(announced, size) || size != static_cast<uint64_t>(received))
                throw Exception("The data connection brought " + std::to_string(received) +
                                " bytes where the server's SIZE gave " + announced + ": " + name);
            break;
        }
    }

    // STOR onto target in the current folder; the bytes sent.
    curl_off_t Upload(const std::string& target, TUpload& upload);

    // A server may answer 226 to a store it cut short: where it gives the SIZE of what it kept,
    // that must be what was sent.
    void CheckStored(const std::string& target, curl_off_t sent, const std::string& name) {
        const TReply reply = Ask({"SIZE " + target}).front();
        if (reply.code != 213) return;
        const std::string given = Trim(reply.text.substr(3));
        uint64_t size = 0;
        if (!ReadSize(given, size) || size != static_cast<uint64_t>(sent))
            throw Exception("The server kept " + given + " bytes of the " + std::to_string(sent) +
                            " sent: " + name);
    }

    // RNFR/RNTO of temporary onto name. Empty when done; else the permanent refusal that
    // leaves the server only a store in place. A temporary refusal is raised. A rename that
    // does not replace an existing file is tried again once that file is deleted.
    std::string Rename(const std::string& temporary, const std::string& name) {
        for (bool again = false;; again = true) {
            const std::vector<TReply> r = Ask({"RNFR " + temporary, "RNTO " + name});
            const bool fromRefused = r[0].code >= 400;
            const TReply& refused = fromRefused ? r[0] : r[1];
            if (refused.code < 400) return "";
            if (refused.code < 500) throw Exception(refused.text);
            const std::string refusal =
                (fromRefused ? "RNFR " + temporary : "RNTO " + name) + ": " + refused.text;
            if (fromRefused || again) return refusal;
            const TReply deleted = Ask({"DELE " + name}).front();
            if (deleted.code >= 400 && deleted.code < 500) throw Exception(deleted.text);
            if (deleted.code >= 400) return refusal;
        }
    }

    // A plain STOR onto the name. What a failed transfer left under it is deleted.
    void PlainStore(const std::string& name, TUpload& upload) {
        if (!TFtpClient::CanGet(name))
            throw Exception("A name with a control character cannot be stored under itself: " + name);
        bool begun = false;
        try {
            curl_off_t sent = 0;
            try {
                sent = Upload(name, upload);
            } catch (...) {
                begun = TransferStarted();
                throw;
            }
            begun = true;
            CheckStored(name, sent, name);
        } catch (...) {
            if (begun) Forget(name);
            throw;
        }
    }
};

struct TFtpClient::TUpload {
    curl_read_callback read;
    void* data;
    curl_off_t size;               // -1 when not known
    std::function<bool()> rewind;  // back to the first byte; false when it cannot go back
};

curl_off_t TFtpClient::TSession::Upload(const std::string& target, TUpload& upload) {
    SetOption(CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, upload.read);
    curl_easy_setopt(curl, CURLOPT_READDATA, upload.data);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, upload.size);
    Perform(FolderUrl(folder) + EncodeComponent(target));
    curl_off_t sent = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent);
    return sent;
}

// Under a temporary name, renamed onto the name once complete: the name never holds a part,
// and a failure leaves what it held. The temporary file is removed after a failure. A server
// that refuses the temporary name or the rename for good gets the file under its own name, as
// does every later store of this client.
void TFtpClient::Store(const std::string& name, TUpload& upload) {
    TSession& s = Session();
    CheckName(name);
    if (StoreInPlace) {
        s.PlainStore(name, upload);
        return;
    }
    const std::string temporary = TemporaryName();
    std::string refusal;
    try {
        curl_off_t sent = 0;
        try {
            sent = s.Upload(temporary, upload);
        } catch (const Exception& e) {
            // Refused before any byte moved (a server that takes no name beginning with ".").
            if (s.LastCode() < 500 || s.TransferStarted()) throw;
            refusal = "STOR " + temporary + ": " + e.Message();
        }
        if (refusal.empty()) {
            s.CheckStored(temporary, sent, name);
            refusal = s.Rename(temporary, name);
            if (refusal.empty()) return;
        }
    } catch (...) {
        s.Forget(temporary);
        throw;
    }
    s.Forget(temporary);
    if (!upload.rewind()) throw Exception(refusal);
    s.PlainStore(name, upload);
    StoreInPlace = true;
    if (OnStoreInPlace) OnStoreInPlace(refusal);
}

TFtpClient::TFtpClient() = default;
TFtpClient::~TFtpClient() = default;

bool TFtpClient::CanGet(const std::string& name) {
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

void TFtpClient::Connect() {
    Disconnect();
    if (Host.empty()) throw Exception("A host is required");
    GlobalInit();
    // The URL parser checks the host and writes it in URL form (an IPv6 address in brackets).
    CURLU* url = curl_url();
    std::string host = Host.find(':') != std::string::npos && Host.front() != '[' ? "[" + Host + "]" : Host;
    bool hostValid = curl_url_set(url, CURLUPART_SCHEME, "ftp", 0) == CURLUE_OK &&
                     curl_url_set(url, CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK;
    bool portValid = curl_url_set(url, CURLUPART_PORT, std::to_string(Port).c_str(), 0) == CURLUE_OK;
    char* text = nullptr;
    std::string base;
    if (hostValid && portValid && curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) base = text;
    curl_free(text);
    curl_url_cleanup(url);
    if (!hostValid) throw Exception("Invalid FTP host: " + Host);
    if (base.empty()) throw Exception("Invalid FTP port: " + std::to_string(Port));

    auto s = std::make_unique<TSession>();
    s->curl = curl_easy_init();
    if (!s->curl) throw Exception("Out of memory");
    s->baseUrl = base;
    if (s->baseUrl.back() != '/') s->baseUrl += '/';
    CURL* c = s->curl;
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s->errorText);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, TSession::OnReplyLine);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, s.get());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, TSession::OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, s.get());
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, TSession::OnCloseSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, s.get());
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, TSession::OnDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, s.get());
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // the commands sent, seen by OnDebug alone
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // "." and ".." go to the server as written
    // A RETR reads to the end of its data connection: libcurl would stop at the size the server
    // announced. The size is checked after the transfer instead.
    curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_MULTICWD));
    // The stall rule on the control and the data connections: the connect and the greeting,
    // every answer awaited, and the data moving.
    const TStallLimits stall = StallLimits();
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min(kConnectSeconds, stall.Seconds));
    curl_easy_setopt(c, CURLOPT_ACCEPTTIMEOUT_MS, std::min(kConnectSeconds, stall.Seconds) * 1000);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall.Seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, stall.MinimumRate);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall.Seconds);
    s->SetOption(CURLOPT_USERNAME, Username);
    s->SetOption(CURLOPT_PASSWORD, Password);
    if (ProxyHost.empty()) {
        s->SetOption(CURLOPT_PROXY, std::string());  // direct, whatever the environment says
        if (!Passive) s->SetOption(CURLOPT_FTPPORT, std::string("-"));
    } else {
        s->SetOption(CURLOPT_PROXY, ProxyHost);
        s->SetOption(CURLOPT_PROXYPORT, static_cast<long>(ProxyPort));
        s->SetOption(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        s->SetOption(CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (!ProxyUsername.empty()) {
            s->SetOption(CURLOPT_PROXYUSERNAME, ProxyUsername);
            s->SetOption(CURLOPT_PROXYPASSWORD, ProxyPassword);
            s->SetOption(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        }
    }
    session_ = std::move(s);
}

void TFtpClient::Login() {
    if (!session_) throw Exception("Not connected.");
    session_->loggedIn = false;
    session_->folder.clear();
    // A request without transfer on the login folder: connect, greeting, USER, PASS, PWD.
    session_->SetOption(CURLOPT_NOBODY, 1L);
    session_->Perform(session_->baseUrl);
    session_->loggedIn = true;
}

bool TFtpClient::LoggedIn() const {
    return session_ && session_->loggedIn;
}

void TFtpClient::Disconnect() {
    session_.reset();
}

TFtpClient::TSession& TFtpClient::Session() {
    if (!LoggedIn()) throw Exception("Not connected.");
    return *session_;
}

void TFtpClient::ChangeDir(const std::string& folder) {
    TSession& s = Session();
    CheckText(folder);
    bool absolute = folder.starts_with('/');
    std::vector<std::string> target = absolute ? std::vector<std::string>{"/"} : s.folder;
    bool changed = absolute;
    size_t start = 0;
    while (start < folder.size()) {
        size_t end = std::min(folder.find('/', start), folder.size());
        if (end > start) {
            target.push_back(folder.substr(start, end - start));
            changed = true;
        }
        start = end + 1;
    }
    if (!changed) return;
    s.SetOption(CURLOPT_NOBODY, 1L);
    s.Perform(s.FolderUrl(target));
    s.folder = std::move(target);
}

std::vector<std::string> TFtpClient::ListNames() {
    return Session().List();
}

std::vector<std::string> TFtpClient::ListAllNames() {
    TSession& s = Session();
    try {
        return s.List("NLST -a");
    } catch (const Exception&) {
        // A server that takes no option may read it as a name, and refuse it as missing.
        if (s.LastCode() < 400) throw;
    }
    return s.List();
}

std::string TFtpClient::Get(const std::string& name) {
    std::string content;
    Session().Receive(name, AppendToString, &content);
    return content;
}

void TFtpClient::Get(const std::string& name, std::ostream& out) {
    Session().Receive(name, WriteToStream, &out);
}

void TFtpClient::Put(const std::string& content, const std::string& name) {
    TMemorySource source{content};
    TUpload upload{ReadFromMemory, &source, static_cast<curl_off_t>(content.size()), [&source] {
                       source.pos = 0;
                       return true;
                   }};
    Store(name, upload);
}

void TFtpClient::Put(std::istream& in, const std::string& name) {
    const std::istream::pos_type start = in.tellg();
    TUpload upload{ReadFromStream, &in, -1, [&in, start] {
                       if (start == std::istream::pos_type(-1)) return false;
                       in.clear();
                       return static_cast<bool>(in.seekg(start));
                   }};
    Store(name, upload);
}

void TFtpClient::Delete(const std::string& name) {
    TSession& s = Session();
    CheckName(name);
    s.Commands({"DELE " + name});
}

bool TFtpClient::ModificationTime(const std::string& name, int64_t& seconds) {
    TSession& s = Session();
    CheckName(name);
    const auto reply = s.Ask({"MDTM " + name}).front();
    const std::string text = MdtmTime(reply.code, reply.text);  // YYYYMMDDHHMMSS, perhaps a fraction
    if (text.empty()) return false;
    std::tm t{};
    t.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(text.substr(4, 2)) - 1;
    t.tm_mday = std::stoi(text.substr(6, 2));
    t.tm_hour = std::stoi(text.substr(8, 2));
    t.tm_min = std::stoi(text.substr(10, 2));
    t.tm_sec = std::stoi(text.substr(12, 2));
    seconds = static_cast<int64_t>(timegm(&t));
    return true;
}

TFtpFileStamp TFtpClient::Stamp(const std::string& name) {
    TSession& s = Session();
    CheckName(name);
    const auto replies = s.Ask({"TYPE I", "SIZE " + name, "MDTM " + name});
    TFtpFileStamp stamp;
    if (replies[1].code == 213) stamp.HasSize = ReadSize(Trim(replies[1].text.substr(3)), stamp.Size);
    stamp.Time = MdtmTime(replies[2].code, replies[2].text);
    return stamp;
}

bool TFtpClient::IsTemporaryName(const std::string& name) {
    return name.size() > std::string(kTemporaryPrefix).size() + std::string(kTemporarySuffix).size() &&
           name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix);
}
