// Receive phase: waiting files from the broker, release files and confirmations.
#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "core/QVPontra2Config.h"
#include "core/md5.h"
#include "platform/ansi/Ansi.h"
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

// The list names every waiting file in its headers: 50,000 files take some 5 MB.
constexpr uint32_t kListHeaderLimit = 64 * 1024 * 1024;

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
    // batch: the local batch the file joins, in the incoming folder; unused in FTP mode.
    TIncomingFile(TQVPontra2Thread& thread, const TFolder& incoming, TAtomicFileBatch& batch,
                  const std::string& name)
        : ftp_(thread.Config->LocalMethod == lmFtp ? thread.Ftp.get() : nullptr), batch_(batch), name_(name) {
        if (!ftp_) batch_.Begin(incoming, name, 0644);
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
void ReceiveFile(TQVPontra2Thread& thread, const TFolder& incoming, TAtomicFileBatch& batch,
                 const std::string& remoteName, const std::string& localName) {
    const TQVPontra2Config& config = *thread.Config;
    const std::string url = config.Url + "/pegararquivo?NomeArquivo=" + URLEncode(remoteName, false) +
                            CompressionQueryParam(config);
    TIncomingFile file(thread, incoming, batch, localName);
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
void WriteReleaseFile(TQVPontra2Thread& thread, const TFolder& incoming, const std::string& name) {
    if (thread.Config->LocalMethod == lmFtp) {
        thread.Ftp->Put("ok\r\n", name);
        return;
    }
    TAtomicFileWriter file(incoming, name, 0644);
    file.Write("ok\r\n");
    file.Commit();
}

// A digest of the whole name, so that one remote name always gives the same local name.
std::string DigestMark(const std::string& name) {
    TMd5Digest digest;
    Md5OfString(name, digest);
    return "~" + Md5DigestToHex(digest).substr(0, 8);
}

// Every other name stays inside the incoming folder; these would name the folder or its parent,
// and are stored under a name made from the remote one.
std::string StorableName(const std::string& localName, const std::string& remoteName) {
    if (!localName.empty() && localName != "." && localName != "..") return localName;
    return "arquivo" + DigestMark(remoteName);
}

// Bytes of a name on the file systems this runs on.
constexpr size_t kNameLimit = 255;
constexpr size_t kLongestKeptExtension = 32;

size_t SystemLength(const std::string& name) {
    return AnsiToUtf8(name).size();
}

// A name the file system can hold. A longer one keeps its start and its extension around a
// digest of the whole name, so one remote name always gives the same local name. first: the
// batch's release file (the name without its extension, and ".oki") must fit as well.
std::string FittedName(const std::string& name, bool first) {
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    if (SystemLength(name) <= kNameLimit && (!first || SystemLength(stem) + 4 <= kNameLimit)) return name;
    std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    if (SystemLength(extension) > kLongestKeptExtension) extension.clear();
    const std::string mark = DigestMark(name);
    const size_t room = kNameLimit - mark.size() - std::max<size_t>(SystemLength(extension), 4);
    std::string start;
    size_t used = 0;
    for (char c : extension.empty() ? name : stem) {
        const size_t n = SystemLength(std::string(1, c));
        if (used + n > room) break;
        start += c;
        used += n;
    }
    return start + mark + extension;
}

struct TListedFile {
    std::string remoteName;
    std::string localName;
};

// Every file has a place on disk or an error line: the batch's "Recebido" lines came before its
// files were put in place together.
void CommitBatch(TQVPontra2Thread& thread, TAtomicFileBatch& batch, const std::vector<TListedFile>& files) {
    try {
        batch.Commit();
    } catch (const std::exception&) {
        for (const std::string& path : batch.LeftOut()) {
            std::string remoteName;
            for (const TListedFile& f : files)
                if (thread.Config->InputDir + f.localName == path) remoteName = f.remoteName;
            thread.WriteLog("N\xe3o foi poss\xedvel gravar: \"" + path + "\" (" + remoteName + ")");
        }
        throw;
    }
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
        RemoveStaleFtpTemporaryFiles(Config->FtpInputDir);
    }
    // The incoming folder is reached through this one opening for the whole phase.
    TFolder incoming;
    if (!disconnect.ftp) {
        incoming = TFolder(Config->InputDir);
        RemoveStaleTemporaryFiles(incoming);
    }
    const std::string releaseExtension = Config->OkiUpperCase ? ".OKI" : ".oki";
    std::set<std::string> confirmed;  // remote names received and confirmed in this call
    // Local name -> remote name of every file stored in this call.
    std::map<std::string, std::string> placed;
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
                WinInetClient->MaxResponseHeaderSize = kListHeaderLimit;
                struct Detach {
                    TWIHTTPClient& client;
                    ~Detach() {
                        client.OnAfterRequest = nullptr;
                        client.MaxResponseHeaderSize = 0;
                    }
                } detach{*WinInetClient};
                WinInetClient->Post(url, body);
                headers = *ResponseHeaders;
            } else {
                std::vector<std::string> fields;
                if (!Config->BOrgCode.empty())
                    fields.push_back("QVPontraBOrgCode=" + URLEncode(Config->BOrgCode, false));
                TForwardStream reply([](const char*, size_t) {});  // never used: dropped as it comes
                Http->MaxHeaderSize = kListHeaderLimit;
                struct Restore {
                    THttpClient& http;
                    ~Restore() { http.MaxHeaderSize = 0; }
                } restore{*Http};
                Http->Post(url, fields, reply);
                headers = Http->RawHeaders();
            }
        } catch (const std::exception& e) {
            throw Exception(std::string("Exception ao pegar lista de arquivos a baixar: ") + e.what());
        }

        const bool brokerNames = headers.Values("QVPontra2-QVBroker") == "true";
        std::vector<TListedFile> listed;
        for (int i = 1;; ++i) {
            const std::string entry = "QVPontra2-Arquivo" + IntToStr(i);
            const std::string remoteName = headers.Values(entry);
            if (remoteName.empty()) break;
            // A broker that lists a confirmed file again would be asked for it without end.
            if (confirmed.count(remoteName))
                throw Exception("Exception ao pegar lista de arquivos a baixar: o arquivo " + remoteName +
                                " j\xe1 foi recebido e confirmado e est\xe1 na lista novamente");
            listed.push_back(
                {remoteName,
                 LastPathComponent(brokerNames ? SanitizeFileName(headers.Values(entry + "-FileName"))
                                               : StripRoutingPrefix(remoteName))});
        }
        if (listed.empty()) break;

        // The batch ends before a file that would replace one of its own files (the broker then
        // lists it first in the next batch). A release file is not written over a file received
        // in this call: that file, named as a release file, stands for it; a first file named as
        // its own batch's release file comes alone.
        std::string releaseFile;
        std::string clash;  // the log line of a name clash, which ends the phase for this pass
        std::vector<TListedFile> batchFiles;
        TAtomicFileBatch batch;  // the batch's local files, put in place together
        for (TListedFile& file : listed) {
            const bool first = batchFiles.empty();
            if (const std::string given = file.localName;
                (file.localName = StorableName(given, file.remoteName)) != given)
                WriteLog("Nome local inv\xe1lido (\"" + given + "\") para o arquivo " + file.remoteName +
                         ": gravado como \"" + file.localName + "\"");
            const std::string fullName = file.localName;
            file.localName = FittedName(fullName, first);
            if (file.localName != fullName)
                WriteLog("Nome longo demais para o sistema de arquivos: \"" + fullName +
                         "\" gravado como \"" + file.localName + "\" (" + file.remoteName + ")");
            if (first) releaseFile = WithoutLastExtension(file.localName) + releaseExtension;
            // Not even across batches: the consumer gets a pass's interval to take the first.
            if (auto earlier = placed.find(file.localName); earlier != placed.end()) {
                clash = "Arquivos com o mesmo nome local \"" + file.localName + "\": " + earlier->second +
                        " e " + file.remoteName + "; " + file.remoteName + " fica para a pr\xf3xima passagem";
                break;
            }
            if (!first && !Config->ProcessWithoutOki && file.localName == releaseFile) break;
            try {
                ReceiveFile(*this, incoming, batch, file.remoteName, file.localName);
            } catch (const std::exception& e) {
                const std::string message = std::string("Exception ao baixar arquivo: ") + e.what();
                // The batch's earlier files stay, complete; when even that fails, the broker
                // still holds them.
                try {
                    CommitBatch(*this, batch, batchFiles);
                } catch (const std::exception&) {
                }
                throw Exception(message);
            }
            placed[file.localName] = file.remoteName;
            batchFiles.push_back(file);
            if (first && file.localName == releaseFile) break;
        }
        if (batchFiles.empty()) {  // its first file clashed with one of an earlier batch
            WriteLog(clash);
            return;
        }

        // Every file of the batch is in place before its release file, and both before the
        // confirmation.
        try {
            CommitBatch(*this, batch, batchFiles);
        } catch (const std::exception& e) {
            throw Exception(std::string("Exception ao baixar arquivo: ") + e.what());
        }
        if (!Config->ProcessWithoutOki && !placed.count(releaseFile)) WriteReleaseFile(*this, incoming, releaseFile);
        const std::string& remoteName = batchFiles.back().remoteName;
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
        for (const TListedFile& f : batchFiles) confirmed.insert(f.remoteName);
        if (!clash.empty()) {
            WriteLog(clash);
            return;
        }
    }
    WriteLog("Nada a receber");
}

// A pass killed while it wrote leaves its temporary files; one hour is far beyond any transfer
// that still moves.
constexpr int64_t kStaleAfterSeconds = 3600;

void TQVPontra2Thread::RemoveStaleTemporaryFiles(const TFolder& incoming) {
    // Only the folder this phase writes into: a refused group's file in the error folders may
    // bear such a name.
    for (const std::string& name : ::RemoveStaleTemporaryFiles(incoming, kStaleAfterSeconds))
        WriteLog("Arquivo tempor\xe1rio abandonado removido: \"" + Config->InputDir + name + "\"");
}

// By the server's clock where it gives the time; a file without one is left. A drop box may not
// list its folder: then there is nothing to sweep.
void TQVPontra2Thread::RemoveStaleFtpTemporaryFiles(const std::string& folder) {
    std::vector<std::string> names;
    try {
        names = Ftp->ListAllNames();
    } catch (const std::exception&) {
        return;
    }
    const int64_t now = static_cast<int64_t>(time(nullptr));
    for (const std::string& name : names) {
        if (!TFtpClient::IsTemporaryName(name)) continue;
        try {
            int64_t modified = 0;
            if (!Ftp->ModificationTime(name, modified) || now - modified <= kStaleAfterSeconds) continue;
            Ftp->Delete(name);
        } catch (const std::exception&) {
            continue;  // tried again at the next pass
        }
        WriteLog("Arquivo tempor\xe1rio abandonado removido: \"" + (folder.empty() ? "" : folder + "/") +
                 name + "\"");
    }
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
