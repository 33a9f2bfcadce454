/*
 * Runs the QVBroker program as a child process serving from a fresh temporary directory, and gives
 * tests access to that directory. The port comes from the first line the broker prints, and the
 * destructor ends the broker with SIGTERM. Tests place files under waiting, read what lands under
 * received, steer behaviour through a faults file of key=value lines, and read record.jsonl, one
 * JSON object per request. A small JsonReader parses those lines into RecordedRequest. The fault
 * setters keep faults_ in memory and rewrite the whole file on each change.
 */
#include "support/Broker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Compares byte by byte ignoring ASCII case; differing lengths never match.
bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Just enough JSON for the broker's record lines: strings whose \u escapes stand for bytes.
class JsonReader {
public:
    // Only a reference is kept, so the text must outlive the reader, as ParseRecord's line does.
    explicit JsonReader(const std::string& text) : s_(text) {}

    // Skips whitespace first; a missing character throws runtime_error naming the position.
    void Expect(char c) {
        Skip();
        if (pos_ >= s_.size() || s_[pos_] != c) Fail(std::string("expected ") + c);
        ++pos_;
    }
    bool Peek(char c) {
        Skip();
        return pos_ < s_.size() && s_[pos_] == c;
    }
    std::string String() {
        Expect('"');
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            // at() throws out_of_range if the text ends right after a backslash.
            char e = s_.at(pos_++);
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    out += static_cast<char>(std::stoi(s_.substr(pos_, 4), nullptr, 16));
                    pos_ += 4;
                    break;
                default:
                    out += e;
            }
        }
        Expect('"');
        return out;
    }
    long long Number() {
        Skip();
        size_t used = 0;
        // stoll throws invalid_argument when no digits follow.
        long long v = std::stoll(s_.substr(pos_), &used);
        pos_ += used;
        return v;
    }
    bool Bool() {
        Skip();
        // Anything other than "true" is taken as false and five characters are skipped, assuming
        // "false".
        bool v = s_.compare(pos_, 4, "true") == 0;
        pos_ += v ? 4 : 5;
        return v;
    }
    // Reads an array of two-string arrays, keeping order and duplicates.
    HeaderPairs Pairs() {
        HeaderPairs out;
        Expect('[');
        while (!Peek(']')) {
            Expect('[');
            std::string n = String();
            Expect(',');
            out.emplace_back(n, String());
            Expect(']');
            if (Peek(',')) Expect(',');
        }
        Expect(']');
        return out;
    }
    // Walks the members of an object, calling member(key) for each.
    template <class F>
    void Object(F member) {
        // Commas between members are optional, and the callback must consume exactly one value or
        // the next Expect throws.
        Expect('{');
        while (!Peek('}')) {
            std::string key = String();
            Expect(':');
            member(key);
            if (Peek(',')) Expect(',');
        }
        Expect('}');
    }
    template <class F>
    void Array(F item) {
        Expect('[');
        while (!Peek(']')) {
            item();
            if (Peek(',')) Expect(',');
        }
        Expect(']');
    }

private:
    void Skip() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    [[noreturn]] void Fail(const std::string& what) {
        throw std::runtime_error("broker record: " + what + " at " + std::to_string(pos_));
    }
    const std::string& s_;
    size_t pos_ = 0;
};

// Unknown keys throw, so a record carrying a field this parser does not know fails loudly instead
// of being dropped.
RecordedRequest ParseRecord(const std::string& line) {
    RecordedRequest r;
    JsonReader j(line);
    j.Object([&](const std::string& key) {
        if (key == "seq")
            r.seq = static_cast<int>(j.Number());
        else if (key == "method")
            r.method = j.String();
        else if (key == "target")
            r.target = j.String();
        else if (key == "path")
            r.path = j.String();
        else if (key == "version")
            r.version = j.String();
        else if (key == "remote_port")
            r.remotePort = static_cast<int>(j.Number());
        else if (key == "headers")
            r.headers = j.Pairs();
        else if (key == "body_size")
            r.bodySize = j.Number();
        else if (key == "body")
            r.body = j.String();
        else if (key == "fields")
            r.fields = j.Pairs();
        else if (key == "status")
            r.status = static_cast<int>(j.Number());
        else if (key == "response_headers")
            r.responseHeaders = j.Pairs();
        else if (key == "note")
            r.note = j.String();
        else if (key == "parts") {
            j.Array([&] {
                RecordedPart p;
                j.Object([&](const std::string& k) {
                    if (k == "name")
                        p.name = j.String();
                    else if (k == "filename")
                        p.filename = j.String();
                    else if (k == "has_filename")
                        p.hasFilename = j.Bool();
                    else if (k == "content_type")
                        p.contentType = j.String();
                    else if (k == "headers")
                        p.headers = j.Pairs();
                    else if (k == "size")
                        p.size = j.Number();
                    else if (k == "data")
                        p.data = j.String();
                    else
                        throw std::runtime_error("broker record: unknown part key " + k);
                });
                r.parts.push_back(std::move(p));
            });
        } else {
            throw std::runtime_error("broker record: unknown key " + key);
        }
    });
    return r;
}

// Returns the first match; found tells a present empty value apart from a missing one, since both
// return "".
std::string FindPair(const HeaderPairs& pairs, const std::string& name, bool anyCase, bool* found = nullptr) {
    for (auto& [n, v] : pairs)
        if (anyCase ? SameName(n, name) : n == name) {
            if (found) *found = true;
            return v;
        }
    if (found) *found = false;
    return "";
}

// Dotfiles and non-regular entries such as the .names directory are skipped, and names are sorted
// for a stable order. A missing directory makes directory_iterator throw.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.')
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Header names are matched without regard to case, and Field names exactly.
bool RecordedRequest::HasHeader(const std::string& name) const {
    bool found = false;
    FindPair(headers, name, true, &found);
    return found;
}
std::string RecordedRequest::Header(const std::string& name) const {
    return FindPair(headers, name, true);
}
std::string RecordedRequest::Field(const std::string& name) const {
    return FindPair(fields, name, false);
}
std::string RecordedRequest::ResponseHeader(const std::string& name) const {
    return FindPair(responseHeaders, name, true);
}

Broker::Broker() {
    Start(nullptr);
}
Broker::Broker(const BrokerTls& tls) {
    Start(&tls);
}

// Port 0 leaves the port to the broker; the real one is read from its output below.
void Broker::Start(const BrokerTls* tls) {
    dir_ = std::make_unique<TempDir>();
    root_ = dir_->Path() + "broker";
    fs::create_directories(root_);
    tls_ = tls != nullptr;
    std::vector<std::string> args = {QV_PROGRAM_QVBroker, "--root", root_, "--port", "0"};
    if (tls) args.insert(args.end(), {"--cert", tls->certFile, "--key", tls->keyFile});
    std::vector<char*> argv;
    // The char pointers point into args, which lives until execv replaces the child.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("broker: pipe failed");
    // The parent's id is taken before fork so the child can tell whether the parent already died
    // before prctl took effect, in which case the death signal would never come.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("broker: fork failed");
    if (pid_ == 0) {
        // The broker goes away with the test program, also when that one crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        // Only stdout goes to the pipe; stderr stays the test's.
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    stdoutFd_ = out[0];
    // The broker prints "port N" once it listens.
    std::string line;
    // Reads in 64-byte chunks until a newline arrives, giving up when a poll waits 10 s or the
    // pipe closes.
    while (line.find('\n') == std::string::npos) {
        pollfd p{stdoutFd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        char buf[64];
        ssize_t n = read(stdoutFd_, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    // A timeout or early exit leaves line empty or wrong, so sscanf fails. The broker is then
    // killed and reaped, and pid_ is set to -1 before throwing.
    if (std::sscanf(line.c_str(), "port %d", &port_) != 1 || port_ <= 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("broker did not start: " + line);
    }
}

Broker::~Broker() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Blocks until the broker has exited.
        waitpid(pid_, &status, 0);
    }
    if (stdoutFd_ >= 0) close(stdoutFd_);
}

std::string Broker::Url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void Broker::AddWaitingFile(const std::string& remoteName, const std::string& content) {
    WriteFile(root_ + "/waiting/" + remoteName, content);
}

// The .names entry is written before the content file it belongs to.
void Broker::AddWaitingFile(const std::string& remoteName, const std::string& content,
                            const std::string& fileName) {
    WriteFile(root_ + "/waiting/.names/" + remoteName, fileName);
    AddWaitingFile(remoteName, content);
}

// For i = 1, n is "1001" and name is "1001_1001" (9 characters), padded with 240 - 4 - 9 = 227 'x'
// plus ".txt", 240 characters in all.
std::vector<std::string> Broker::AddLongNamedWaitingFiles(int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(1000 + i);
        std::string name = n + "_" + n;
        name += std::string(240 - 4 - name.size(), 'x') + ".txt";
        AddWaitingFile(name, "conteudo " + std::to_string(i));
        names.push_back(name);
    }
    return names;
}

std::vector<std::string> Broker::WaitingFiles() const {
    return FilesIn(root_ + "/waiting");
}
std::vector<std::string> Broker::ReceivedFiles() const {
    return FilesIn(root_ + "/received");
}
bool Broker::HasReceivedFile(const std::string& name) const {
    return fs::is_regular_file(root_ + "/received/" + name);
}
std::string Broker::ReceivedFile(const std::string& name) const {
    return ReadFile(root_ + "/received/" + name);
}
void Broker::ClearReceivedFiles() {
    // Removes each entry, directories included, but keeps the received directory itself.
    for (const auto& entry : fs::directory_iterator(root_ + "/received")) fs::remove_all(entry.path());
}

// Replaces every entry with that key, whereas AddFault keeps duplicate keys in order.
void Broker::SetFault(const std::string& key, const std::string& value) {
    std::erase_if(faults_, [&](auto& p) { return p.first == key; });
    faults_.emplace_back(key, value);
    WriteFaults();
}

void Broker::AddFault(const std::string& key, const std::string& value) {
    faults_.emplace_back(key, value);
    WriteFaults();
}

void Broker::ClearFault(const std::string& key) {
    std::erase_if(faults_, [&](auto& p) { return p.first == key; });
    WriteFaults();
}

void Broker::ClearFaults() {
    faults_.clear();
    WriteFaults();
}

// The whole list is rewritten on each change; an empty list leaves an empty faults file.
void Broker::WriteFaults() {
    std::string text;
    for (auto& [k, v] : faults_) text += k + "=" + v + "\n";
    // Renamed into place, so the broker never reads half a file.
    WriteFile(root_ + "/faults.new", text);
    fs::rename(root_ + "/faults.new", root_ + "/faults");
}

// Rereads the whole file on each call; a line that throws in ParseRecord ends the call with that
// exception.
std::vector<RecordedRequest> Broker::Requests() const {
    std::vector<RecordedRequest> out;
    std::string text = ReadFile(root_ + "/record.jsonl");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) break;  // a line still being written
        out.push_back(ParseRecord(text.substr(pos, eol - pos)));
        pos = eol + 1;
    }
    return out;
}

// Matches path exactly, not target, so a query string in the target does not matter.
std::vector<RecordedRequest> Broker::RequestsTo(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : Requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

void Broker::ClearRecord() {
    // Truncates the record file to empty rather than removing it.
    WriteFile(root_ + "/record.jsonl", "");
}

}  // namespace testsupport
