// The worker thread of the transfer service: repeats the transfer pass (login, send phase,
// receive phase) on the configured interval until it is asked to stop.
// The class is spread over one file per phase: QVPontra2Thread.cpp (loop, stop, log, events),
// QVPontra2Thread_Components.cpp (per-pass components and login), QVPontra2Thread_Posting.cpp,
// QVPontra2Thread_SizeCheck.cpp, QVPontra2Thread_Send.cpp and QVPontra2Thread_Receive.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ftp/FtpClient.h"
#include "platform/internet/Internet.h"
#include "platform/sysutils/SysUtils.h"
#include "platform/thread/Thread.h"

class TLogFile;
class TQVPontra2Config;
class THttpClient;
class TCookieManager;
class TWIHTTPClient;
class THeaderList;
class TMultipartForm;
class TStream;
class TSetAsideFile;
class TFolder;

enum TRunMode : uint8_t { rmNone = 0, rmService = 1, rmClient = 2, rmConsole = 3 };

// Receives transfer-progress events; no program of this system sets one.
class ITransferProgress {
public:
    virtual ~ITransferProgress() = default;
    virtual void UploadBegin(int32_t total) = 0;
    virtual void UploadProgress(int32_t position) = 0;
    virtual void UploadEnd() = 0;
    virtual void DownloadBegin(int32_t total) = 0;
    virtual void DownloadProgress(int32_t position) = 0;
    virtual void DownloadEnd() = 0;
};

// Raised when the routing rule refuses an outgoing group.
class EErroArquivoSaida : public Exception {
public:
    using Exception::Exception;
};

class TQVPontra2Thread : public TThread {
public:
    explicit TQVPontra2Thread(bool createSuspended);
    ~TQVPontra2Thread() override;

    uint8_t Mode = rmNone;
    TLogFile* LogWriter = nullptr;       // not owned; may be absent
    TQVPontra2Config* Config = nullptr;  // not owned; required
    // The pass's components: present only between CreateComponents and DestroyComponents.
    std::unique_ptr<THttpClient> Http;
    std::unique_ptr<TFtpClient> Ftp;
    std::unique_ptr<TCookieManager> CookieManager;
    std::unique_ptr<TWIHTTPClient> WinInetClient;
    // Shared with the owner's thread, hence atomic.
    std::atomic<bool> Busy{false};
    std::shared_ptr<ITransferProgress> Progress;
    std::unique_ptr<THeaderList> ResponseHeaders;  // lives as long as the thread

    // Waits while a pass runs, then sets the stop request.
    void StopAndTerminate();
    // "QVPontra2Thread terminada com erro: " + the message of the error that ended the thread;
    // empty when none did.
    std::string FatalEndMessage() const;
    void WriteLog(const std::string& text);
    std::string ClientTypeName() const;

    // Work events of Http (work mode: read 0, write 1).
    void UploadWorkBegin(int workMode, int64_t total);
    void UploadWork(int workMode, int64_t position);
    void UploadWorkEnd(int workMode);
    void DownloadWorkBegin(int workMode, int64_t total);
    void DownloadWork(int workMode, int64_t position);
    void DownloadWorkEnd(int workMode);

protected:
    void Execute() override;

    // The loop's clock (days, fraction included) and sleep (also StopAndTerminate's, from the
    // owner's thread); tests replace them.
    virtual double CurrentTime();
    virtual void SleepMs(int ms);
    void WaitInterruptible(int ms);

    // The steps of a pass; virtual so that tests can watch the loop alone.
    virtual void CreateComponents();
    virtual void DestroyComponents();
    virtual void LoginToBroker();
    virtual void SendFiles();
    virtual void ReceiveFiles();

    // Posting (shared by the send phase, the size warning and the receive phase).
    std::string PostFiles(TMultipartForm& form);
    void CollectResponseHeaders(TWIHTTPClient& client, internet::HINTERNET request);

    // Size limit and warning.
    // The content is read from its start and left at its start.
    bool CheckFileSize(TStream& content, const std::string& path);
    void SendSizeWarning(TStream& content, const std::string& path);
    // The content into the error subfolder under the file name of path (Keep: never replacing).
    void CopyToErrorFolder(TStream& content, const std::string& path, const char* subfolder);

    // Receive phase: its own temporary files that a killed pass left behind, removed.
    void RemoveStaleTemporaryFiles(const TFolder& incoming);

    // Send phase.
    void SendLocalFiles();
    void SendFtpFiles();

private:
    // The state that one call of SendLocalFiles or SendFtpFiles shares with its steps.
    struct TSendPhase;
    void SendLocalGroup(TSendPhase& phase);
    void CollectLocalGroup(TSendPhase& phase);
    void AddLocalFile(TSendPhase& phase, const std::string& path);
    void MoveLocalGroupToErrors(TSendPhase& phase);
    void DeleteSentLocalFiles(TSendPhase& phase);
    void PutBackSetAsideFile(TSetAsideFile& file);
    void RecoverSetAsideFiles(TSendPhase& phase);
    // The output folder's set-aside folder, found (or made, with create) once for the phase;
    // whatever keeps it from use is logged once.
    void OpenSetAsideFolder(TSendPhase& phase, bool create);
    bool SetAsideFolderReady(TSendPhase& phase);
    void SendFtpGroup(TSendPhase& phase);
    void CollectFtpGroup(TSendPhase& phase);
    void AddFtpFile(TSendPhase& phase, const std::string& entry);
    void MoveFtpGroupToErrors(TSendPhase& phase);
    // Deletes the group's names on the server that are still as they were fetched, data files
    // first; the names left stay in the deletion list. Returns why the first name that could not
    // be deleted stayed (named in failedEntry), empty when none failed.
    std::string DeleteSentFtpFiles(TSendPhase& phase, std::string& failedEntry);
    // A group delivered at an earlier pass whose deletion the server refused: true when it is
    // still there unchanged, not to be posted again (its deletion is tried once more).
    bool DeliveredFtpGroupWaits(TSendPhase& phase);
    // The key of the server's outgoing folder among the groups left undeleted.
    std::string FtpOutgoingKey() const;
    // A group with a member that the FTP client cannot fetch: said and failed once, passed
    // over from then on.
    bool FtpGroupSetAside(TSendPhase& phase);
    // DELE of one listing entry, which then leaves the listing.
    void DeleteFtpEntry(TSendPhase& phase, const std::string& entry);
    // The FTP client's temporary files in its current folder (folder, for the log) that a store
    // cut off left more than an hour ago, deleted; found by a listing with the names beginning
    // with "." that a plain one may leave out. A folder that cannot be listed is left.
    void RemoveStaleFtpTemporaryFiles(const std::string& folder);
    // Shared by both modes.
    // A copy into an error folder that found its name taken (and took taken instead), logged.
    void LogErrorCopyName(const std::string& source, const TFolder& folder, const std::string& name,
                          const std::string& taken);
    void AddFilePart(TSendPhase& phase, TStream& content, const std::string& name);
    void FreeFileStreams(TSendPhase& phase);
    // The routing rule: false when the trigger name holds no "_" (the group is refused);
    // raises "ID inválido ..." when the text before it is no whole number.
    static bool RoutingOwnerId(const std::string& triggerName, int32_t& ownerId);

private:
    void RunPass(bool& errorFlag, double& lastPass);
    // A group of the pass failed (logged, the phase went on): the console run reports it, the
    // timing of the next pass does not change.
    bool groupFailed_ = false;
    // The FTP groups set aside, by group name, for the worker's life.
    std::set<std::string> ftpGroupsSetAside_;
    // FTP servers (user, host, port) that refused the temporary name or the rename of a store:
    // stored on under the files' own names for the worker's life.
    std::set<std::string> ftpServersStoringInPlace_;
    // FTP groups delivered and confirmed that the server would not let the worker delete, for
    // the worker's life: by server and outgoing folder, then by group, the names left on the
    // server with their stamps as they were fetched. Not posted again while they stand so.
    using TFtpUndeletedGroup = std::vector<std::pair<std::string, TFtpFileStamp>>;
    std::map<std::string, std::map<std::string, TFtpUndeletedGroup>> ftpGroupsUndeleted_;
};

// Points the Http client's work events at the thread's upload or download handlers while it
// lives (the phases attach them around a post or a fetch and detach them in every case).
class TAttachedWorkEvents {
public:
    enum TDirection { Upload, Download };
    TAttachedWorkEvents(TQVPontra2Thread& thread, TDirection direction);
    ~TAttachedWorkEvents();
    TAttachedWorkEvents(const TAttachedWorkEvents&) = delete;
    TAttachedWorkEvents& operator=(const TAttachedWorkEvents&) = delete;

private:
    THttpClient& http_;
};

// Download routines.
std::string StripRoutingPrefix(const std::string& remoteName);
std::string SanitizeFileName(const std::string& name);
