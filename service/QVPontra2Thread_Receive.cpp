// Receive phase: waiting files from the broker, release files and confirmations.
#include <functional>

#include "core/QVPontra2Config.h"
#include "platform/deflate/Deflate.h"
#include "platform/fs/AtomicFileBatch.h"
#include "platform/fs/AtomicFileWriter.h"
#include "platform/ftp/FtpClient.h"
#include "platform/http/HeaderList.h"
#include "platform/http/HttpClient.h"
#include "platform/sysutils/Streams.h"
#include "service/QVPontra2Thread.h"
#include "service/QV_Utils_NoDeps.h"
#include "service/WIHTTPClient.h"

namespace {

const char* const kPartialFile =
    "Arquivo recebido parcialmente, prov\xe1vel problema de conex\xe3o. Tentando novamente.";

std::string CompressionQueryParam(const TQVPontra2Config& config) {
    return config.Compress ? "&Compactacao=S" : "";
}

// One file stored on the incoming side. Locally the bytes go to a temporary file in the incoming
// folder, which joins the batch's files: the batch puts them under their names together, once
// their content is durable, so a failed transfer (or a crash, or a full disk) leaves no part under
// a name and no existing file changed. In FTP mode the content is held until Commit puts it on the
// server, for the same reason: nothing reaches the server before the file is whole.
class TIncomingFile {
public:
    // batch: the local batch the file joins; unused in FTP mode.
    TIncomingFile(TQVPontra2Thread& thread, TAtomicFileBatch& batch, const std::string& name)
        : ftp_(thread.Config->LocalMethod == lmFtp ? thread.Ftp.get() : nullptr), batch_(batch), name_(name) {
        if (!ftp_) batch_.Begin(thread.Config->InputDir + name);
    }
    void Write(const char* data, size_t size) {
        if (ftp_)
            content_.append(data, size);
        else
            batch_.Write(data, size);
    }
    void Commit() {
        if (ftp_)
            ftp_->Put(content_, name_);
        else
            batch_.End();
    }

private:
    TFtpClient* ftp_;
    TAtomicFileBatch& batch_;
    std::string name_;
    std::string content_;
};

// Hands a reply body on as it arrives, counting its bytes; it cannot be read back.
class TForwardStream : public TStream {
public:
    explicit TForwardStream(TByteSink sink) : sink_(std::move(sink)) {}
    size_t Read(void*, size_t) override { return 0; }
    size_t Write(const void* buffer, size_t count) override {
        sink_(static_cast<const char*>(buffer), count);
        size_ += static_cast<int64_t>(count);
        return count;
    }
    int64_t Size() const override { return size_; }
    int64_t Position() const override { return size_; }
    void SetPosition(int64_t) override { throw EStreamError("Stream seek error"); }

private:
    TByteSink sink_;
    int64_t size_ = 0;
};

// The name after the last "\" or "/", so that a file lands in the incoming folder itself.
std::string LastPathComponent(const std::string& name) {
    const size_t p = name.find_last_of("\\/");
    return p == std::string::npos ? name : name.substr(p + 1);
}

std::string WithoutLastExtension(const std::string& name) {
    const size_t p = name.rfind('.');
    return p == std::string::npos ? name : name.substr(0, p);
}

// Fetches one listed file, checks its length, inflates it when compression is on and stores it.
void ReceiveFile(TQVPontra2Thread& thread, TAtomicFileBatch& batch, const std::string& remoteName,
                 const std::string& localName) {
    const TQVPontra2Config& config = *thread.Config;
    // Any other name stays inside the incoming folder; these would name the folder or its parent.
    if (localName.empty() || localName == "." || localName == "..")
        throw Exception("nome local inv\xe1lido (\"" + localName + "\") para o arquivo " + remoteName);
    const std::string url = config.Url + "/pegararquivo?NomeArquivo=" + URLEncode(remoteName, false) +
                            CompressionQueryParam(config);
    TIncomingFile file(thread, batch, localName);
    std::string body;  // the received bytes, where they are held whole
    int64_t received = 0;
    if (config.UseWinInet) {
        thread.WinInetClient->Get(url, body);
        received = static_cast<int64_t>(body.size());
        if (received != thread.WinInetClient->ContentLength) throw Exception(kPartialFile);
    } else {
        // Uncompressed content goes straight into the file as it arrives; a compressed body is
        // held until its length has been checked.
        TForwardStream stream(config.Compress
                                  ? TByteSink([&](const char* d, size_t n) { body.append(d, n); })
                                  : TByteSink([&](const char* d, size_t n) { file.Write(d, n); }));
        THttpClient& http = *thread.Http;
        TAttachedWorkEvents events(thread, TAttachedWorkEvents::Download);
        http.Get(url, stream);
        received = stream.Size();
        if (received != http.ContentLength()) throw Exception(kPartialFile);
    }
    if (config.Compress)
        InflateRaw(body.data(), body.size(), [&](const char* d, size_t n) { file.Write(d, n); });
    else if (config.UseWinInet)
        file.Write(body.data(), body.size());
    file.Commit();
    // In FTP mode the line names the file alone.
    const std::string folder = config.LocalMethod == lmFtp ? "" : config.InputDir;
    thread.WriteLog("Recebido: \"" + folder + localName + "\" " +
                    FormatFileSize(static_cast<int32_t>(received)) + " (" + remoteName + ")");
}

// Written once the batch's files are in place, and durable itself before the confirmation.
void WriteReleaseFile(TQVPontra2Thread& thread, const std::string& releaseName) {
    const std::string name = releaseName + (thread.Config->OkiUpperCase ? ".OKI" : ".oki");
    if (thread.Config->LocalMethod == lmFtp)
        thread.Ftp->Put("ok\r\n", name);
    else
        WriteFileAtomically(thread.Config->InputDir + name, "ok\r\n");
}

}  // namespace

void TQVPontra2Thread::ReceiveFiles() {
    // FTP mode: one session for the whole phase, ended in every case.
    struct Disconnect {
        TFtpClient* ftp;
        ~Disconnect() {
            if (ftp) ftp->Disconnect();
        }
    } disconnect{Config->LocalMethod == lmFtp ? Ftp.get() : nullptr};
    if (disconnect.ftp) {
        try {
            Ftp->Connect();
            Ftp->Login();
        } catch (const std::exception& e) {
            throw Exception(std::string("Erro ao Conectar no Servidor FTP: ") + e.what());
        }
        if (!Config->FtpInputDir.empty()) Ftp->ChangeDir(Config->FtpInputDir);
    }
    THeaderList headers;  // of the last list response
    for (;;) {
        try {
            const std::string url = Config->Url + "/enviararquivos";
            if (Config->UseWinInet) {
                const std::string body =
                    Config->BOrgCode.empty() ? "" : "QVPontraBOrgCode=" + Config->BOrgCode + "\r\n";
                ResponseHeaders->Clear();
                WinInetClient->OnAfterRequest = [this](TWIHTTPClient& client, internet::HINTERNET request) {
                    CollectResponseHeaders(client, request);
                };
                struct Detach {
                    TWIHTTPClient& client;
                    ~Detach() { client.OnAfterRequest = nullptr; }
                } detach{*WinInetClient};
                WinInetClient->Post(url, body);
                headers = *ResponseHeaders;
            } else {
                std::vector<std::string> fields;
                if (!Config->BOrgCode.empty())
                    fields.push_back("QVPontraBOrgCode=" + URLEncode(Config->BOrgCode, false));
                TMemoryStream reply;
                Http->Post(url, fields, reply);
                headers = Http->RawHeaders();
            }
        } catch (const std::exception& e) {
            throw Exception(std::string("Exception ao pegar lista de arquivos a baixar: ") + e.what());
        }

        const bool brokerNames = headers.Values("QVPontra2-QVBroker") == "true";
        std::string remoteName, releaseName;
        bool received = false;
        TAtomicFileBatch batch;  // the batch's local files, put in place together
        for (int i = 1;; ++i) {
            const std::string entry = "QVPontra2-Arquivo" + IntToStr(i);
            const std::string value = headers.Values(entry);
            if (value.empty()) break;
            remoteName = value;
            const std::string localName =
                LastPathComponent(brokerNames ? SanitizeFileName(headers.Values(entry + "-FileName"))
                                              : StripRoutingPrefix(remoteName));
            if (i == 1) releaseName = WithoutLastExtension(localName);
            try {
                ReceiveFile(*this, batch, remoteName, localName);
            } catch (const std::exception& e) {
                const std::string message = std::string("Exception ao baixar arquivo: ") + e.what();
                // The batch's earlier files stay, complete; when even that fails, the broker
                // still holds them.
                try {
                    batch.Commit();
                } catch (const std::exception&) {
                }
                throw Exception(message);
            }
            received = true;
        }
        if (!received) break;

        // Every file of the batch is in place before its release file, and both before the
        // confirmation.
        try {
            batch.Commit();
        } catch (const std::exception& e) {
            throw Exception(std::string("Exception ao baixar arquivo: ") + e.what());
        }
        if (!Config->ProcessWithoutOki) WriteReleaseFile(*this, releaseName);
        try {
            const std::string url = Config->Url + "/confirmararquivo";
            const std::string field = "NomeArquivo=" + URLEncode(remoteName, false);
            if (Config->UseWinInet) {
                WinInetClient->Post(url, field + "\r\n");
            } else {
                TMemoryStream reply;
                Http->Post(url, std::vector<std::string>{field}, reply);
            }
        } catch (const std::exception& e) {
            throw Exception(std::string("Exception ao confirmar arquivo: ") + e.what());
        }
    }
    WriteLog("Nada a receber");
}

std::string StripRoutingPrefix(const std::string& remoteName) {
    const size_t p = remoteName.find('_');
    return p == std::string::npos ? remoteName : remoteName.substr(p + 1);
}

std::string SanitizeFileName(const std::string& name) {
    std::string kept;
    for (char c : name) {
        const bool letterOrDigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letterOrDigit || c == '-' || c == '.' || c == '_') kept += c;
    }
    return kept;
}
