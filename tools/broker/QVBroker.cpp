// QVBroker: a stand-in for the broker web service, serving the requests the transfer service
// sends (login, posting of forms, list, fetch, confirmation) on 127.0.0.1 over HTTP or HTTPS.
//
//   QVBroker --root DIR [--port N] [--cert FILE --key FILE] [--fault KEY=VALUE]...
//
// Port 0 (the default) takes an ephemeral port; the first line on stdout is "port N".
// DIR/waiting holds the files to list (DIR/waiting/.names/NAME: the "-FileName" of NAME),
// DIR/received the files posted to it, DIR/record.jsonl one JSON line per request answered
// (method, target, path, version, remote_port, headers, body, fields, parts, status,
// response_headers; bytes outside printable ASCII as \u00XX). DIR/faults holds KEY=VALUE lines,
// read again for every request; a key there replaces the same key given with --fault:
//   session=off                  no login cookie needed
//   login-user=L, login-hash=H   only that login (and password hash, any case) is accepted
//   status:PATH=CODE             PATH (or * for every path) answers CODE and does nothing
//   conf=missing|wrong|value:T|suffix:T   the confirmation header left out or altered
//   body:PATH=short|nolength|length:D    body cut short, no Content-Length, or one off by D
//   body:PATH=stall              half the body, then nothing more (the connection stays open
//                                until the client gives up or the broker stops)
//   body:PATH=trickle:MS         the body one byte every MS milliseconds
//   confirm=keep                 a confirmation is answered, but its files stay listed
//   qvbroker=T                   "QVPontra2-QVBroker: T" and "-FileName" headers in the list
//   total=omit|T                 "QVPontra2-TotalArquivos" left out or set to T
//   batch=N                      at most N files per list
//   header:PATH=NAME: VALUE      one more response header (the key may repeat)
//   drop:PATH=NAME               a response header of PATH left out
//   delay:PATH=MS                the answer of PATH held back MS milliseconds after the request
//                                is recorded (other requests are not held); a broker that
//                                stops ends the wait
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "BrokerWire.h"

namespace fs = std::filesystem;
using broker::EqualsNoCase;
using broker::JsonPairs;
using broker::JsonString;
using broker::Pairs;

namespace {

constexpr size_t kRecordLimit = 1 << 20;  // bytes of a body or part kept in the record
const char* const kSessionCookie = "QVSession";

struct Options {
    std::string root, waiting, received, record, faultsFile, cert, key;
    int port = 0;
    Pairs faults;
};

// Set when the broker stops: answers held back or stalled end then.
std::atomic<bool> gStopping{false};

// Waits up to ms milliseconds, less when the broker stops.
void HoldBack(long ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!gStopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The request's headers as they arrived; saved before the server may rewrite the content type.
thread_local Pairs tRequestHeaders;

std::string ReadWholeFile(const std::string& path, bool* ok = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (ok) *ok = bool(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteWholeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return bool(out);
}

std::string BaseName(const std::string& path) {
    size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string StemOf(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string FirstValue(const Pairs& pairs, const std::string& name, bool* found = nullptr) {
    for (auto& [n, v] : pairs)
        if (EqualsNoCase(n, name)) {
            if (found) *found = true;
            return v;
        }
    if (found) *found = false;
    return "";
}

bool SafeName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
           name[0] != '.';
}

class Broker {
public:
    explicit Broker(Options opt) : opt_(std::move(opt)) {}

    void Handle(const httplib::Request& req, httplib::Response& res);

private:
    struct Exchange {
        std::string path;
        Pairs fields;
        std::vector<broker::Part> parts;
        std::string note;  // what the broker made of the request
    };

    std::string Fault(const std::string& key) const { return FirstValue(faults_, key); }
    std::vector<std::string> FaultsOf(const std::string& key) const;
    void LoadFaults();
    bool HasSession(const httplib::Request& req) const;
    void Login(Exchange& ex, httplib::Response& res);
    void Receive(const httplib::Request& req, Exchange& ex, httplib::Response& res);
    void List(Exchange& ex, httplib::Response& res);
    void Fetch(Exchange& ex, httplib::Response& res);
    void Confirm(Exchange& ex, httplib::Response& res);
    void ApplyBodyFault(const std::string& fault, httplib::Response& res);
    void Record(const httplib::Request& req, const Exchange& ex, const httplib::Response& res);

    Options opt_;
    std::mutex mutex_;
    Pairs faults_;
    std::set<std::string> sessions_;
    std::vector<std::string> lastListing_;
    int seq_ = 0;
    std::mt19937_64 random_{std::random_device{}()};
};

std::vector<std::string> Broker::FaultsOf(const std::string& key) const {
    std::vector<std::string> out;
    for (auto& [k, v] : faults_)
        if (k == key) out.push_back(v);
    return out;
}

void Broker::LoadFaults() {
    faults_ = opt_.faults;
    std::ifstream in(opt_.faultsFile);
    std::string line;
    Pairs fromFile;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        fromFile.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    // A key of the file replaces the same key given on the command line.
    for (auto& [k, v] : fromFile) std::erase_if(faults_, [&](auto& p) { return p.first == k; });
    faults_.insert(faults_.begin(), fromFile.begin(), fromFile.end());
}

bool Broker::HasSession(const httplib::Request& req) const {
    for (auto& [n, v] : tRequestHeaders) {
        if (!EqualsNoCase(n, "Cookie")) continue;
        std::stringstream items(v);
        std::string item;
        while (std::getline(items, item, ';')) {
            size_t b = item.find_first_not_of(' ');
            if (b == std::string::npos) continue;
            item = item.substr(b);
            std::string prefix = std::string(kSessionCookie) + "=";
            if (item.rfind(prefix, 0) == 0 && sessions_.count(item.substr(prefix.size()))) return true;
        }
    }
    (void)req;
    return false;
}

void Broker::Login(Exchange& ex, httplib::Response& res) {
    std::string user = Fault("login-user"), hash = Fault("login-hash");
    if ((!user.empty() && FirstValue(ex.fields, "Login") != user) ||
        (!hash.empty() && !EqualsNoCase(FirstValue(ex.fields, "Senha"), hash))) {
        res.status = 401;
        res.set_content("Login recusado", "text/plain");
        ex.note = "login refused";
        return;
    }
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(random_()));
    sessions_.insert(id);
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + id + "; Path=/");
    res.set_content("OK", "text/plain");
    ex.note = std::string("session ") + id;
}

void Broker::Receive(const httplib::Request& req, Exchange& ex, httplib::Response& res) {
    std::string boundary = broker::BoundaryFromContentType(FirstValue(tRequestHeaders, "Content-Type"));
    if (boundary.empty()) boundary = broker::BoundaryFromBody(req.body);
    std::string error;
    if (!broker::ParseMultipart(req.body, boundary, ex.parts, error)) {
        res.status = 400;
        res.set_content("Formulario invalido: " + error, "text/plain");
        ex.note = "bad multipart: " + error;
        return;
    }
    for (auto& p : ex.parts)
        if (!p.hasFilename) ex.fields.emplace_back(p.name, p.data);
    bool compressed = FirstValue(ex.fields, "Compactacao") == "S";
    bool warning = FirstValue(ex.fields, "EMailAviso") == "S";
    std::string conf;
    std::vector<std::pair<std::string, std::string>> files;
    for (auto& p : ex.parts) {
        if (!p.hasFilename) continue;
        std::string content = p.data;
        if (compressed && !warning && !broker::RawInflate(p.data, content)) {
            res.status = 400;
            res.set_content("Falha ao descompactar " + p.name, "text/plain");
            ex.note = "inflate failed: " + p.name;
            return;
        }
        std::string name = BaseName(p.filename);
        if (!SafeName(name)) name = p.name;
        files.emplace_back(name, content);
        std::string stem = StemOf(name);
        if (conf.empty() || stem.size() < conf.size()) conf = stem;
    }
    for (auto& [name, content] : files) WriteWholeFile(opt_.received + "/" + name, content);
    if (warning) conf = "EMailAviso";
    std::string mode = Fault("conf");
    if (mode == "missing") {
        conf.clear();
    } else if (mode == "wrong") {
        conf = "WRONG-" + conf;
    } else if (mode.rfind("value:", 0) == 0) {
        conf = mode.substr(6);
    } else if (mode.rfind("suffix:", 0) == 0) {
        conf += mode.substr(7);
    }
    if (mode != "missing") res.set_header("QVPontra2-Conf", conf);
    res.set_content("OK", "text/plain");
    ex.note = "stored " + std::to_string(files.size()) + " file(s)";
}

void Broker::List(Exchange& ex, httplib::Response& res) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(opt_.waiting, ec)) {
        std::string n = e.path().filename().string();
        if (e.is_regular_file() && n[0] != '.') names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::string batch = Fault("batch");
    if (!batch.empty() && names.size() > std::stoul(batch)) names.resize(std::stoul(batch));
    std::string total = Fault("total");
    if (total != "omit")
        res.set_header("QVPontra2-TotalArquivos", total.empty() ? std::to_string(names.size()) : total);
    std::string qvbroker = Fault("qvbroker");
    if (!qvbroker.empty()) res.set_header("QVPontra2-QVBroker", qvbroker);
    for (size_t i = 0; i < names.size(); ++i) {
        std::string key = "QVPontra2-Arquivo" + std::to_string(i + 1);
        res.set_header(key, names[i]);
        bool named = false;
        std::string fileName = ReadWholeFile(opt_.waiting + "/.names/" + names[i], &named);
        if (named || !qvbroker.empty()) res.set_header(key + "-FileName", named ? fileName : names[i]);
    }
    lastListing_ = names;
    res.set_content("OK", "text/plain");
    ex.note = "listed " + std::to_string(names.size()) + " file(s)";
}

void Broker::Fetch(Exchange& ex, httplib::Response& res) {
    std::string name = FirstValue(ex.fields, "NomeArquivo");
    bool ok = false;
    std::string content = SafeName(name) ? ReadWholeFile(opt_.waiting + "/" + name, &ok) : "";
    if (!ok) {
        res.status = 404;
        res.set_content("Arquivo nao encontrado", "text/plain");
        ex.note = "no such file";
        return;
    }
    if (FirstValue(ex.fields, "Compactacao") == "S") content = broker::RawDeflate(content);
    res.set_content(content, "application/octet-stream");
    ex.note = "sent " + std::to_string(content.size()) + " byte(s)";
}

void Broker::Confirm(Exchange& ex, httplib::Response& res) {
    std::string name = FirstValue(ex.fields, "NomeArquivo");
    std::vector<std::string> confirmed;
    auto it = std::find(lastListing_.begin(), lastListing_.end(), name);
    if (it != lastListing_.end()) {
        confirmed.assign(lastListing_.begin(), it + 1);
        lastListing_.erase(lastListing_.begin(), it + 1);
    } else if (SafeName(name) && fs::is_regular_file(opt_.waiting + "/" + name)) {
        confirmed.push_back(name);
    }
    if (confirmed.empty()) {
        res.status = 404;
        res.set_content("Arquivo nao encontrado", "text/plain");
        ex.note = "nothing confirmed";
        return;
    }
    std::error_code ec;
    if (Fault("confirm") == "keep") confirmed.clear();
    for (auto& n : confirmed) {
        fs::remove(opt_.waiting + "/" + n, ec);
        fs::remove(opt_.waiting + "/.names/" + n, ec);
    }
    res.set_content("OK", "text/plain");
    ex.note = "confirmed " + std::to_string(confirmed.size()) + " file(s)";
    if (Fault("confirm") == "keep") ex.note = "confirmation kept";
}

void Broker::ApplyBodyFault(const std::string& fault, httplib::Response& res) {
    auto body = std::make_shared<std::string>(res.body);
    std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    res.headers.erase("Content-Type");  // the content provider sets it again
    if (fault == "stall") {
        res.set_content_provider(body->size(), type, [body](size_t, size_t, httplib::DataSink& sink) {
            sink.write(body->data(), body->size() / 2);
            HoldBack(10 * 60 * 1000);
            return false;
        });
        return;
    }
    if (fault.rfind("trickle:", 0) == 0) {
        const long pause = std::stol(fault.substr(8));
        res.set_content_provider(body->size(), type,
                                 [body, pause](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (gStopping || !sink.write(body->data() + offset, 1)) return false;
                                     HoldBack(pause);
                                     return true;
                                 });
        return;
    }
    if (fault == "nolength") {
        // Without a length the end of the body is the end of the connection: the provider's
        // "failure" after the last byte makes the server close it.
        res.set_content_provider(type, [body](size_t, httplib::DataSink& sink) {
            sink.write(body->data(), body->size());
            return false;
        });
        return;
    }
    size_t declared = body->size(), sent = body->size();
    if (fault == "short") {
        sent = body->size() / 2;
        if (declared == 0) declared = 1;
    } else if (fault.rfind("length:", 0) == 0) {
        long delta = std::stol(fault.substr(7));
        declared = static_cast<size_t>(std::max(0L, static_cast<long>(body->size()) + delta));
    }
    // Fewer bytes than declared end the connection, as a broken peer would.
    res.set_content_provider(declared, type, [body, declared, sent](size_t, size_t, httplib::DataSink& sink) {
        sink.write(body->data(), sent);
        return sent >= declared;
    });
}

void Broker::Record(const httplib::Request& req, const Exchange& ex, const httplib::Response& res) {
    std::ostringstream o;
    Pairs headers;
    for (auto& h : tRequestHeaders)
        if (h.first != "REMOTE_ADDR" && h.first != "REMOTE_PORT" && h.first != "LOCAL_ADDR" &&
            h.first != "LOCAL_PORT")
            headers.push_back(h);
    Pairs responseHeaders(res.headers.begin(), res.headers.end());
    o << "{\"seq\":" << ++seq_ << ",\"method\":" << JsonString(req.method)
      << ",\"target\":" << JsonString(req.target) << ",\"path\":" << JsonString(ex.path)
      << ",\"version\":" << JsonString(req.version) << ",\"remote_port\":" << req.remote_port
      << ",\"headers\":" << JsonPairs(headers) << ",\"body_size\":" << req.body.size()
      << ",\"body\":" << JsonString(req.body.substr(0, kRecordLimit))
      << ",\"fields\":" << JsonPairs(ex.fields) << ",\"parts\":[";
    for (size_t i = 0; i < ex.parts.size(); ++i) {
        auto& p = ex.parts[i];
        o << (i ? "," : "") << "{\"name\":" << JsonString(p.name)
          << ",\"filename\":" << JsonString(p.filename)
          << ",\"has_filename\":" << (p.hasFilename ? "true" : "false")
          << ",\"content_type\":" << JsonString(p.contentType) << ",\"headers\":" << JsonPairs(p.headers)
          << ",\"size\":" << p.data.size() << ",\"data\":" << JsonString(p.data.substr(0, kRecordLimit))
          << "}";
    }
    o << "],\"status\":" << (res.status < 0 ? 200 : res.status)
      << ",\"response_headers\":" << JsonPairs(responseHeaders) << ",\"note\":" << JsonString(ex.note)
      << "}\n";
    std::string line = o.str();
    int fd = ::open(opt_.record.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    for (size_t off = 0; off < line.size();) {
        ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::close(fd);
}

void Broker::Handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mutex_);
    LoadFaults();
    Exchange ex;
    size_t q = req.target.find('?');
    ex.path = req.target.substr(0, q);
    if (q != std::string::npos) ex.fields = broker::ParseForm(req.target.substr(q + 1));
    bool post = req.method == "POST";
    if (post && ex.path != "/receberarquivos") {
        Pairs form = broker::ParseForm(req.body);
        ex.fields.insert(ex.fields.end(), form.begin(), form.end());
    }
    std::string status = Fault("status:" + ex.path);
    if (status.empty()) status = Fault("status:*");
    if (!status.empty()) {
        res.status = std::stoi(status);
        if (res.status != 204 && res.status != 304) res.set_content("Falha simulada", "text/plain");
        ex.note = "status fault";
    } else if (ex.path != "/login" && Fault("session") != "off" && !HasSession(req)) {
        res.status = 403;
        res.set_content("Sessao invalida", "text/plain");
        ex.note = "no session";
    } else if (post && ex.path == "/login") {
        Login(ex, res);
    } else if (post && ex.path == "/receberarquivos") {
        Receive(req, ex, res);
    } else if (post && ex.path == "/enviararquivos") {
        List(ex, res);
    } else if (req.method == "GET" && ex.path == "/pegararquivo") {
        Fetch(ex, res);
    } else if (post && ex.path == "/confirmararquivo") {
        Confirm(ex, res);
    } else {
        res.status = 404;
        res.set_content("Nao encontrado", "text/plain");
        ex.note = "unknown request";
    }
    for (auto& name : FaultsOf("drop:" + ex.path)) res.headers.erase(name);
    for (auto& line : FaultsOf("header:" + ex.path)) {
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            res.set_header(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    Record(req, ex, res);
    std::string bodyFault = Fault("body:" + ex.path);
    if (!bodyFault.empty()) ApplyBodyFault(bodyFault, res);
    std::string delay = Fault("delay:" + ex.path);
    lock.unlock();
    if (!delay.empty()) HoldBack(std::stol(delay));
}

[[noreturn]] void Usage(const std::string& why) {
    std::cerr << "QVBroker: " << why << "\n"
              << "usage: QVBroker --root DIR [--port N] [--cert FILE --key FILE] [--fault KEY=VALUE]...\n"
              << "       [--waiting DIR] [--received DIR] [--record FILE] [--faults FILE]\n";
    std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) Usage("missing value after " + a);
        std::string v = argv[++i];
        if (a == "--root")
            o.root = v;
        else if (a == "--port")
            o.port = std::stoi(v);
        else if (a == "--cert")
            o.cert = v;
        else if (a == "--key")
            o.key = v;
        else if (a == "--waiting")
            o.waiting = v;
        else if (a == "--received")
            o.received = v;
        else if (a == "--record")
            o.record = v;
        else if (a == "--faults")
            o.faultsFile = v;
        else if (a == "--fault") {
            size_t eq = v.find('=');
            if (eq == std::string::npos) Usage("a fault is KEY=VALUE: " + v);
            o.faults.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else {
            Usage("unknown option " + a);
        }
    }
    if (o.root.empty()) Usage("--root is required");
    if (o.waiting.empty()) o.waiting = o.root + "/waiting";
    if (o.received.empty()) o.received = o.root + "/received";
    if (o.record.empty()) o.record = o.root + "/record.jsonl";
    if (o.faultsFile.empty()) o.faultsFile = o.root + "/faults";
    if (o.cert.empty() != o.key.empty()) Usage("--cert and --key go together");
    std::error_code ec;
    fs::create_directories(o.waiting + "/.names", ec);
    fs::create_directories(o.received, ec);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = ParseArgs(argc, argv);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<httplib::Server> server;
    if (!opt.cert.empty())
        server = std::make_unique<httplib::SSLServer>(opt.cert.c_str(), opt.key.c_str());
    else
        server = std::make_unique<httplib::Server>();
    if (!server->is_valid()) {
        std::cerr << "QVBroker: cannot load the certificate or key\n";
        return 1;
    }
    Broker broker(opt);
    server->set_keep_alive_max_count(1000);
    // Headers and body go out in separate writes: without this, Nagle's algorithm and the
    // client's delayed ACK hold every kept-alive answer back by some 40 ms.
    server->set_tcp_nodelay(true);
    server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        tRequestHeaders.assign(req.headers.begin(), req.headers.end());
        // A multipart body is kept whole in the request instead of being split by the server.
        auto& headers = const_cast<httplib::Request&>(req).headers;
        for (auto& h : headers)
            if (EqualsNoCase(h.first, "Content-Type") && broker::StartsWithNoCase(h.second, "multipart/"))
                h.second = "application/x-qvbroker-multipart";
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [&broker](const httplib::Request& req, httplib::Response& res) {
        broker.Handle(req, res);
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Delete(".*", handler);

    int port = opt.port;
    if (port == 0) {
        port = server->bind_to_any_port("127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "QVBroker: cannot listen on 127.0.0.1\n";
        return 1;
    }
    std::printf("port %d\n", port);
    std::fflush(stdout);

    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        gStopping = true;
        server->stop();
    });
    bool ok = server->listen_after_bind();
    if (stopper.joinable()) {
        pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
    }
    return ok ? 0 : 1;
}
