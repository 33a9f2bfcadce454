// The stand-in broker (QVBroker) run for one test: its own folder, an ephemeral port on
// 127.0.0.1, optional TLS, files waiting to be fetched, files it received, the record of every
// request it answered, and faults switched on for the following requests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace testsupport {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart body as the broker parsed it.
struct RecordedPart {
    std::string name;
    std::string filename;
    bool hasFilename = false;
    std::string contentType;
    HeaderPairs headers;  // in the order sent
    long long size = 0;
    std::string data;  // the first MiB
};

// One request as it went over the wire, with the broker's answer.
struct RecordedRequest {
    int seq = 0;
    std::string method, target, path, version;
    int remotePort = 0;   // the client's port: equal ports mean one kept-alive connection
    HeaderPairs headers;  // names as sent, sorted without regard to case
    long long bodySize = 0;
    std::string body;    // the first MiB of the raw body
    HeaderPairs fields;  // query, form or multipart text fields, decoded, in order
    std::vector<RecordedPart> parts;
    int status = 0;
    HeaderPairs responseHeaders;  // those the broker set (not Content-Length and the like)
    std::string note;

    bool HasHeader(const std::string& name) const;
    std::string Header(const std::string& name) const;  // first of that name, without regard to case
    std::string Field(const std::string& name) const;   // first of that name, exact
    std::string ResponseHeader(const std::string& name) const;
};

// Server certificate and key for the TLS variant.
struct BrokerTls {
    std::string certFile;
    std::string keyFile;
};

class Broker {
public:
    Broker();
    explicit Broker(const BrokerTls& tls);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int Port() const { return port_; }
    // "http://127.0.0.1:N" or "https://127.0.0.1:N", without a trailing "/".
    std::string Url() const;
    const std::string& Root() const { return root_; }

    // A file listed by "/enviararquivos" under remoteName; fileName, when given, is sent as its
    // "-FileName" header.
    void AddWaitingFile(const std::string& remoteName, const std::string& content);
    void AddWaitingFile(const std::string& remoteName, const std::string& content,
                        const std::string& fileName);
    // count small files named "<n>_<n>" and a padding to 240 characters, n being 1000 + i: a
    // list of them carries some 260 bytes of headers per file. Their names, in listing order.
    std::vector<std::string> AddLongNamedWaitingFiles(int count);
    std::vector<std::string> WaitingFiles() const;   // sorted
    std::vector<std::string> ReceivedFiles() const;  // sorted
    bool HasReceivedFile(const std::string& name) const;
    std::string ReceivedFile(const std::string& name) const;
    void ClearReceivedFiles();  // so that a later run's files are told apart

    // Faults and settings of the broker (see tools/broker), for the requests that follow:
    // SetFault replaces every value of the key, AddFault adds one more (for "header:" keys).
    void SetFault(const std::string& key, const std::string& value);
    void AddFault(const std::string& key, const std::string& value);
    void ClearFault(const std::string& key);
    void ClearFaults();

    std::vector<RecordedRequest> Requests() const;
    std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
    void ClearRecord();

private:
    void Start(const BrokerTls* tls);
    void WriteFaults();

    std::unique_ptr<TempDir> dir_;
    std::string root_;
    int port_ = 0;
    int pid_ = -1;
    int stdoutFd_ = -1;
    bool tls_ = false;
    HeaderPairs faults_;
};

}  // namespace testsupport
