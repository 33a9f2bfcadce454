// Send phase: released file groups to the broker.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/QVPontra2Config.h"
#include "platform/deflate/Deflate.h"
#include "platform/fs/AtomicFileWriter.h"
#include "platform/fs/FindFiles.h"
#include "platform/fs/SetAsideFile.h"
#include "platform/ftp/FtpClient.h"
#include "platform/http/MultipartForm.h"
#include "platform/sysutils/Streams.h"
#include "platform/sysutils/SysUtils.h"
#include "service/QVPontra2Thread.h"
#include "service/QV_Utils_NoDeps.h"

struct TQVPontra2Thread::TSendPhase {
    std::vector<std::string> deletionList;                    // every file of the group, in collection order
    std::vector<TFileIdentity> readIdentities;                // local mode: of each, as it was read
    // Local mode: each file of the group as it was read (a release file as it was looked at),
    // held open until it is deleted, so that its inode cannot be given to a newer version
    // meanwhile; null for one that could not be opened.
    std::vector<std::unique_ptr<TFileStream>> held;
    std::vector<TFtpFileStamp> fetchedStamps;                 // FTP mode: of each, as it was fetched
    std::vector<std::unique_ptr<TMemoryStream>> partBuffers;  // the form refers to them
    int32_t partCount = 0;
    bool withheld = false;
    std::unique_ptr<TMultipartForm> form;
    std::string triggerName;
    std::string groupName;
    std::string confirmation;
    // Local mode: the output folder, opened once for the phase (every name in it is reached
    // through it), and its names as read at the start of the phase, once for all groups.
    TFolder outgoingFolder;
    TFolderSnapshot outgoing;
    // Local mode: files are deleted only through the set-aside folder, which is looked for once
    // for the phase and made with the first group; without it no group goes.
    TSetAsideFolder aside;
    bool asideReported = false;
    // FTP mode: the names-only listing; an entry deleted on the server is marked gone, so the
    // walk keeps its place.
    struct TListingEntry {
        std::string name;
        bool gone = false;
    };
    std::vector<TListingEntry> listing;
};

namespace {

// The group of a trigger: the trigger name without its extension, the members being that stem
// and every name that begins with it and ".".
std::string GroupStem(const std::string& triggerName) {
    return ChangeFileExt(triggerName, "");
}

std::string RoutingRefusal(const std::string& triggerName) {
    return "O QVPontra est\xe1 configurado para rotear arquivos e o arquivo n\xe3o est\xe1 prefixado com o "
           "ID "
           "do usu\xe1rio destino. " +
           triggerName;
}

// The system's reason of a failure, or its message when it carries none.
std::string ReasonOf(const std::exception& e) {
    if (const auto* os = dynamic_cast<const EOSError*>(&e)) return SysErrorMessage(os->ErrorCode);
    if (const auto* io = dynamic_cast<const EInOutError*>(&e)) return SysErrorMessage(io->ErrorCode);
    return e.what();
}

// A listing entry's name without its extension: the group it belongs to.
std::string FtpStem(const std::string& entry) {
    return ChangeFileExt(ExtractFileName(entry), "");
}

bool IsReleaseFile(const std::string& name) {
    return LowerCase(ExtractFileExt(name)) == ".oki";
}

// The indexes of names with the release files last: they go only once the rest of the group has.
std::vector<size_t> ReleaseFilesLast(const std::vector<std::string>& names) {
    std::vector<size_t> order;
    for (bool releases : {false, true})
        for (size_t i = 0; i < names.size(); ++i)
            if (IsReleaseFile(names[i]) == releases) order.push_back(i);
    return order;
}

std::string ChangedAfterRead(const std::string& name) {
    return "Arquivo alterado depois de lido, n\xe3o exclu\xed"
           "do (vai na pr\xf3xima passagem): \"" +
           name + "\"";
}

}  // namespace

void TQVPontra2Thread::SendFiles() {
    try {
        if (Config->LocalMethod == lmFtp)
            SendFtpFiles();
        else
            SendLocalFiles();
    } catch (const EErroArquivoSaida& e) {
        throw EErroArquivoSaida("Envio de arquivo: " + e.Message());
    } catch (const std::exception& e) {
        throw Exception(std::string("Envio de arquivo: ") + e.what());
    }
}

void TQVPontra2Thread::SendLocalFiles() {
    TSendPhase phase;
    const std::string pattern = Config->ProcessWithoutOki ? "*.*" : "*.oki";
    const TSearchFilter filter =
        Config->ProcessWithoutOki ? TSearchFilter::PlainFiles : TSearchFilter::Everything;
    // One reading of the folder serves the triggers and every group's members; files that
    // arrive during the phase wait for the next pass.
    // A missing folder has nothing to send; any other failure to open it is the phase's.
    if (const int err = TFolder::Open(Config->OutputDir, phase.outgoingFolder)) {
        if (err == ENOENT) return;
        TFolder::Fail(Config->OutputDir, err);
    }
    // What a pass killed during a deletion left aside goes back before the folder is read.
    RecoverSetAsideFiles(phase);
    struct RemoveAside {
        TSendPhase& phase;
        ~RemoveAside() { RemoveSetAsideFolder(phase.outgoingFolder, phase.aside); }
    } removeAside{phase};
    phase.outgoing = TFolderSnapshot(phase.outgoingFolder);
    for (const std::string& name : phase.outgoing.Find(pattern, filter)) {
        // The search is taken at its start: a trigger that an earlier group has taken along
        // (a.xml after a.txt without release files) is gone, as a lazy search would skip it.
        struct stat st;
        if (phase.outgoingFolder.Stat(name, st) != 0) continue;
        phase.triggerName = name;
        phase.groupName = Trim(ChangeFileExt(name, ""));
        phase.confirmation.clear();
        try {
            SendLocalGroup(phase);
        } catch (const std::exception& e) {
            FreeFileStreams(phase);
            groupFailed_ = true;
            WriteLog(std::string("Erro no envio de arquivo: ") + e.what());
        }
    }
}

void TQVPontra2Thread::SendLocalGroup(TSendPhase& phase) {
    phase.form = std::make_unique<TMultipartForm>();
    struct FreeForm {
        TSendPhase& phase;
        ~FreeForm() { phase.form.reset(); }
    } freeForm{phase};
    if (Config->Compress) phase.form->AddFormField("Compactacao", "S");
    if (Config->RouteFiles) {
        int32_t ownerId = 0;
        if (!RoutingOwnerId(phase.triggerName, ownerId)) {
            MoveLocalGroupToErrors(phase);
            throw EErroArquivoSaida(RoutingRefusal(phase.triggerName));
        }
        phase.form->AddFormField("IDOwner", IntToStr(ownerId));
    }
    // A group that could not be deleted after its confirmation would be sent again at every pass.
    for (const std::string& name : phase.outgoing.Group(GroupStem(phase.triggerName)))
        if (const int err = DeletionDenied(phase.outgoingFolder, name))
            throw Exception("Grupo n\xe3o enviado: \"" + Config->OutputDir + name +
                            "\" n\xe3o poderia ser exclu\xed"
                            "do depois do envio (" +
                            SysErrorMessage(err) + ")");
    if (!SetAsideFolderReady(phase)) return;
    phase.deletionList.clear();
    phase.readIdentities.clear();
    phase.held.clear();
    phase.withheld = false;
    CollectLocalGroup(phase);
    if (phase.partCount > 0) {
        phase.confirmation = Trim(PostFiles(*phase.form));
        if (AnsiUpperCase(phase.confirmation) != AnsiUpperCase(phase.groupName))
            throw Exception("Header de confirma\xe7\xe3o inv\xe1lido. Deveria ser \"" + phase.groupName +
                            "\" mas \xe9 \"" + phase.confirmation + "\".");
    } else if (!phase.withheld) {
        WriteLog("Arquivo .OKI encontrado sem arquivos correspondentes: " + phase.groupName);
    }
    DeleteSentLocalFiles(phase);
    FreeFileStreams(phase);
}

void TQVPontra2Thread::CollectLocalGroup(TSendPhase& phase) {
    phase.partCount = 0;
    for (const std::string& name : phase.outgoing.Group(GroupStem(phase.triggerName)))
        AddLocalFile(phase, Config->OutputDir + name);
}

void TQVPontra2Thread::AddLocalFile(TSendPhase& phase, const std::string& path) {
    phase.deletionList.push_back(path);
    const std::string name = ExtractFileName(path);
    const bool release = IsReleaseFile(path);  // release files are never posted
    // A link is not read: it could lead anywhere the service may read. A release file is only
    // looked at, whatever it is.
    int err = 0;
    const int fd = release ? phase.outgoingFolder.OpenPath(name, err)
                           : phase.outgoingFolder.OpenRead(name, LOCK_EX, err);
    phase.held.push_back(fd >= 0 ? std::make_unique<TFileStream>(fd) : nullptr);
    phase.readIdentities.push_back(fd >= 0 ? phase.held.back()->Identity() : TFileIdentity{});
    if (release) return;
    if (fd < 0) throw EFOpenError("Cannot open file \"" + path + "\". " + SysErrorMessage(err));
    AddFilePart(phase, *phase.held.back(), path);
}

void TQVPontra2Thread::AddFilePart(TSendPhase& phase, TStream& content, const std::string& name) {
    // A withheld file stays in the deletion list: it goes with its group.
    if (!CheckFileSize(content, name)) {
        phase.withheld = true;
        return;
    }
    ++phase.partCount;
    phase.partBuffers.push_back(std::make_unique<TMemoryStream>());
    TMemoryStream& buffer = *phase.partBuffers.back();
    content.SetPosition(0);
    if (Config->Compress) {
        DeflateRaw([&content](char* data, size_t size) { return content.Read(data, size); },
                   [&buffer](const char* data, size_t size) { buffer.WriteBuffer(data, size); });
    } else {
        buffer.Reserve(static_cast<size_t>(std::max<int64_t>(0, content.Size())));
        // Left uninitialised: zeroing it would cost more than reading a small file.
        constexpr size_t kChunk = 256 * 1024;
        std::unique_ptr<char[]> chunk(new char[kChunk]);
        for (size_t n; (n = content.Read(chunk.get(), kChunk)) > 0;) buffer.WriteBuffer(chunk.get(), n);
    }
    buffer.SetPosition(0);
    phase.form->AddFile("Arquivo" + IntToStr(phase.partCount), "application/octet-stream", name, buffer);
    WriteLog("Enviando: \"" + name + "\" " + FormatFileSize(static_cast<int32_t>(buffer.Size())));
}

// The release files go last, and only once every member went: a move that fails part-way
// leaves a released group in the output folder, which the next pass moves on.
void TQVPontra2Thread::MoveLocalGroupToErrors(TSendPhase& phase) {
    const std::vector<std::string> group = phase.outgoing.Group(GroupStem(phase.triggerName));
    std::vector<std::string> order;
    for (const size_t i : ReleaseFilesLast(group)) order.push_back(group[i]);
    const std::string target = Config->ErrorSubDir(ErrorSubDirOutput) + PathDelim;
    TFolder errors;
    try {
        if (const int err = Config->OpenErrorSubDir(ErrorSubDirOutput, errors))
            throw EOSError("N\xe3o foi poss\xedvel criar o arquivo: " + target + order.front(), err);
        for (const std::string& name : order) {
            const std::string taken = MoveFileByCopy(phase.outgoingFolder, name, errors);
            phase.outgoing.Forget(name);
            LogErrorCopyName(phase.outgoingFolder.PathOf(name), errors, name, taken);
        }
    } catch (const std::exception& e) {
        WriteLog("Grupo recusado \"" + phase.groupName + "\" n\xe3o movido por inteiro para " + target + " (" +
                 ReasonOf(e) + "); o que ficou continua liberado em " + Config->OutputDir +
                 " para a pr\xf3xima passagem");
        throw;
    }
}

// A producer may release a new version while the old one is posted: only the files that are
// still the ones read go. Each in turn is taken out of the producer's way, checked there and
// deleted or put back before the next one, so that a crash leaves at most one file aside, which
// the next phase puts back. A version renamed over a member is either the one taken, and put
// back, or stays beside it. A changed file stays, and so do the group's release files, which go
// last, so that it goes out at the next pass.
void TQVPontra2Thread::DeleteSentLocalFiles(TSendPhase& phase) {
    bool anyChanged = false;
    for (const size_t i : ReleaseFilesLast(phase.deletionList)) {
        const std::string& path = phase.deletionList[i];
        TSetAsideFile file;
        // The first file that cannot be deleted stays, and so do the ones after it.
        if (file.Take(phase.outgoingFolder, phase.aside.Folder, ExtractFileName(path)) != 0)
            throw Exception("N\xe3o foi poss\xedvel excluir \"" + path + "\"");
        // What was read is still held open, so an inode equal to the one read is that file,
        // whatever the file system's times can tell.
        bool changed = !phase.held[i] || !(file.Identity() == phase.readIdentities[i]);
        if (!changed && !(anyChanged && IsReleaseFile(path))) {
            const int err = file.Delete();
            if (err == 0) {
                phase.outgoing.Forget(ExtractFileName(path));
                continue;
            }
            if (err != ECANCELED) {
                PutBackSetAsideFile(file);
                throw Exception("N\xe3o foi poss\xedvel excluir \"" + path + "\"");
            }
            changed = true;  // still being written
        }
        if (changed) WriteLog(ChangedAfterRead(path));
        anyChanged |= changed;
        PutBackSetAsideFile(file);
    }
}

void TQVPontra2Thread::PutBackSetAsideFile(TSetAsideFile& file) {
    const int err = file.PutBack();
    if (err == 0) return;
    // Another file has taken the name meanwhile: a newer one, which stands for this one.
    if (err == EEXIST && file.Delete() == 0) {
        WriteLog("Outro arquivo tomou o nome \"" + file.Path() +
                 "\" depois de lido; este foi exclu\xed"
                 "do");
        return;
    }
    WriteLog("N\xe3o foi poss\xedvel devolver \"" + file.Path() + "\"; ficou como \"" + file.PrivatePath() +
             "\" at\xe9 a pr\xf3xima passagem");
}

void TQVPontra2Thread::RecoverSetAsideFiles(TSendPhase& phase) {
    OpenSetAsideFolder(phase, false);
    for (const TRecoveredFile& f : ::RecoverSetAsideFiles(phase.outgoingFolder, phase.aside)) {
        if (f.Outcome == TRecoveredFile::PutBack)
            WriteLog("Arquivo deixado de lado por uma passagem interrompida devolvido: \"" + f.Path + "\"");
        else if (f.Outcome == TRecoveredFile::Removed)
            WriteLog("Arquivo deixado de lado por uma passagem interrompida exclu\xed"
                     "do, o nome tem um arquivo mais novo: \"" +
                     f.Path + "\"");
        else
            WriteLog("Arquivo deixado de lado por uma passagem interrompida n\xe3o p\xf4""de ser devolvido: \"" +
                     f.Path + "\" (" + SysErrorMessage(f.Error) + ")");
    }
}

void TQVPontra2Thread::OpenSetAsideFolder(TSendPhase& phase, bool create) {
    phase.aside = ::OpenSetAsideFolder(phase.outgoingFolder, create);
    const TSetAsideFolder& aside = phase.aside;
    if (aside.Removed != 0) {
        const mode_t kind = aside.Removed;
        const std::string what = S_ISLNK(kind)  ? "um link simb\xf3lico"
                                 : S_ISREG(kind) ? "um arquivo"
                                 : S_ISFIFO(kind) ? "um pipe"
                                 : S_ISSOCK(kind) ? "um socket"
                                                  : "um dispositivo";
        WriteLog("Havia " + what + " no lugar da pasta \"" + aside.Path + "\"; foi removido");
    }
    if (phase.asideReported) return;
    if (aside.State == TSetAsideFolder::Foreign) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(aside.Mode));
        WriteLog("Erro no envio de arquivo: A pasta \"" + aside.Path + "\" n\xe3o \xe9 do usu\xe1rio do servi\xe7o "
                 "ou outros podem entrar nela (dono " + IntToStr(static_cast<int64_t>(aside.Owner)) + ", modo " +
                 mode + "); nenhum grupo \xe9 enviado enquanto ela estiver l\xe1");
    } else if (aside.State == TSetAsideFolder::Failed) {
        WriteLog("Erro no envio de arquivo: N\xe3o foi poss\xedvel criar a pasta \"" + aside.Path + "\" (" +
                 SysErrorMessage(aside.Error) + "); nenhum grupo \xe9 enviado nesta passagem");
    } else {
        return;
    }
    phase.asideReported = true;
    groupFailed_ = true;
}

bool TQVPontra2Thread::SetAsideFolderReady(TSendPhase& phase) {
    if (phase.aside.State == TSetAsideFolder::Missing) OpenSetAsideFolder(phase, true);
    return phase.aside.State == TSetAsideFolder::Ready;
}

void TQVPontra2Thread::FreeFileStreams(TSendPhase& phase) {
    phase.partBuffers.clear();
    phase.held.clear();
}

bool TQVPontra2Thread::RoutingOwnerId(const std::string& triggerName, int32_t& ownerId) {
    const size_t underscore = triggerName.find('_');
    if (underscore == std::string::npos) return false;
    if (!TryStrToInt(triggerName.substr(0, underscore), ownerId))
        throw Exception("ID inv\xe1lido prefixado no arquivo " + triggerName);
    return true;
}

void TQVPontra2Thread::SendFtpFiles() {
    TSendPhase phase;
    struct Disconnect {
        TFtpClient& ftp;
        ~Disconnect() { ftp.Disconnect(); }
    } disconnect{*Ftp};
    try {
        Ftp->Connect();
        Ftp->Login();
    } catch (const std::exception& e) {
        throw Exception(std::string("Erro ao Conectar no Servidor FTP: ") + e.what());
    }
    if (!Config->FtpOutputDir.empty()) Ftp->ChangeDir(Config->FtpOutputDir);
    // The client's temporary files are no outgoing files: another installation may be storing
    // into this folder.
    for (std::string& name : Ftp->ListNames())
        if (!TFtpClient::IsTemporaryName(name)) phase.listing.push_back({std::move(name)});
    RemoveStaleFtpTemporaryFiles(Config->FtpOutputDir);
    // A group left undeleted that is no longer on the server is forgotten.
    if (const auto folder = ftpGroupsUndeleted_.find(FtpOutgoingKey()); folder != ftpGroupsUndeleted_.end()) {
        std::erase_if(folder->second, [&phase](const auto& group) {
            return std::none_of(phase.listing.begin(), phase.listing.end(),
                                [&group](const auto& e) { return FtpStem(e.name) == group.first; });
        });
        if (folder->second.empty()) ftpGroupsUndeleted_.erase(folder);
    }
    // From the last entry to the first; entries that a group has deleted are passed over.
    for (size_t i = phase.listing.size(); i-- > 0;) {
        if (phase.listing[i].gone) continue;
        const std::string entry = phase.listing[i].name;
        // Exactly ".oki": a release file in capitals starts no group, it only goes with one.
        if (!Config->ProcessWithoutOki && ExtractFileExt(entry) != ".oki") continue;
        phase.triggerName = entry;
        phase.groupName = FtpStem(entry);
        phase.confirmation.clear();
        if (FtpGroupSetAside(phase)) continue;
        try {
            if (!DeliveredFtpGroupWaits(phase)) SendFtpGroup(phase);
        } catch (const std::exception& e) {
            FreeFileStreams(phase);
            groupFailed_ = true;
            WriteLog(std::string("Erro no envio de arquivo (ftp): ") + e.what());
        }
    }
}

// The client takes a fetched name only in a URL, where control characters are refused: such a
// group would fail at every pass, so it stays on the server and is named once.
bool TQVPontra2Thread::FtpGroupSetAside(TSendPhase& phase) {
    for (const auto& e : phase.listing) {
        if (e.gone || FtpStem(e.name) != phase.groupName || TFtpClient::CanGet(e.name)) continue;
        if (ftpGroupsSetAside_.insert(phase.groupName).second) {
            groupFailed_ = true;
            WriteLog(
                "Erro no envio de arquivo (ftp): O nome \"" + e.name +
                "\" cont\xe9m um caractere de controle e n\xe3o pode ser baixado do servidor FTP; o grupo "
                "fica no servidor");
        }
        return true;
    }
    return false;
}

void TQVPontra2Thread::SendFtpGroup(TSendPhase& phase) {
    phase.form = std::make_unique<TMultipartForm>();
    struct FreeForm {
        TSendPhase& phase;
        ~FreeForm() { phase.form.reset(); }
    } freeForm{phase};
    phase.deletionList.clear();
    phase.fetchedStamps.clear();
    if (Config->Compress) phase.form->AddFormField("Compactacao", "S");
    if (Config->RouteFiles) {
        int32_t ownerId = 0;
        if (!RoutingOwnerId(phase.triggerName, ownerId)) {
            MoveFtpGroupToErrors(phase);
            throw EErroArquivoSaida(RoutingRefusal(phase.triggerName));
        }
        phase.form->AddFormField("IDOwner", IntToStr(ownerId));
    }
    phase.withheld = false;
    CollectFtpGroup(phase);
    if (phase.partCount > 0) {
        phase.confirmation = PostFiles(*phase.form);
        // Checked before anything is deleted: a wrong answer leaves the group on the server. The
        // header arrives trimmed, so the name is compared trimmed, as in local mode.
        if (AnsiUpperCase(phase.confirmation) != AnsiUpperCase(Trim(phase.groupName)))
            throw Exception("Header de confirma\xe7\xe3o inv\xe1lido.");
    } else if (!phase.withheld) {
        WriteLog("Arquivo .OKI encontrado sem arquivos correspondentes: " + phase.groupName);
    }
    std::string entry;
    const std::string failure = DeleteSentFtpFiles(phase, entry);
    FreeFileStreams(phase);
    if (failure.empty()) return;
    if (phase.partCount == 0) throw Exception(failure);
    // The broker has the group: posted again at every pass it would reach the broker without
    // end. Where the server gives no stamps a replaced file could not be told from it, so it is
    // posted again rather than lost.
    const bool stamped = std::all_of(phase.fetchedStamps.begin(), phase.fetchedStamps.end(),
                                     [](const TFtpFileStamp& s) { return s.Known(); });
    if (stamped) {
        TFtpUndeletedGroup& group = ftpGroupsUndeleted_[FtpOutgoingKey()][phase.groupName];
        group.clear();
        for (size_t i = 0; i < phase.deletionList.size(); ++i)
            group.emplace_back(phase.deletionList[i], phase.fetchedStamps[i]);
    }
    throw Exception(
        "Grupo \"" + phase.groupName + "\" entregue e confirmado pelo QVBroker, mas \"" + entry +
        "\" n\xe3o p\xf4"
        "de ser exclu\xed"
        "do do servidor FTP (" +
        failure + "); " +
        (stamped ? "o grupo n\xe3o \xe9 enviado de novo enquanto n\xe3o mudar, at\xe9 o servi\xe7o reiniciar"
                 : "o grupo vai de novo na pr\xf3xima passagem"));
}

void TQVPontra2Thread::CollectFtpGroup(TSendPhase& phase) {
    phase.partCount = 0;
    for (size_t i = phase.listing.size(); i-- > 0;) {
        const auto& entry = phase.listing[i];
        if (!entry.gone && FtpStem(entry.name) == phase.groupName) AddFtpFile(phase, entry.name);
    }
}

void TQVPontra2Thread::AddFtpFile(TSendPhase& phase, const std::string& entry) {
    phase.deletionList.push_back(entry);
    // Before the fetch: a file replaced after it is then told from the bytes sent.
    phase.fetchedStamps.push_back(Ftp->Stamp(entry));
    if (IsReleaseFile(entry)) return;  // the release file is not fetched
    TMemoryStream content;
    {
        const std::string bytes = Ftp->Get(entry);
        content.WriteBuffer(bytes.data(), bytes.size());
    }
    AddFilePart(phase, content, entry);
}

// A refused group is fetched whole into the error folder's "Saida" under its listing names and
// each member that was written completely is deleted on the server. A local file of the same
// name is never replaced: the copy takes the name with the time. The trigger stays on the server
// whenever a member could not be set aside, so that the group comes back at the next pass with
// what is left of it. Without the folder nothing is touched.
void TQVPontra2Thread::MoveFtpGroupToErrors(TSendPhase& phase) {
    const std::string target = Config->ErrorSubDir(ErrorSubDirOutput);
    TFolder errors;
    if (const int err = Config->OpenErrorSubDir(ErrorSubDirOutput, errors, false))
        throw Exception("N\xe3o foi poss\xedvel mover o grupo recusado \"" + phase.groupName + "\" para " +
                        target + ": " +
                        (err == ENOENT ? std::string("o diret\xf3rio n\xe3o existe") : SysErrorMessage(err)));
    std::vector<std::string> members;
    for (size_t i = phase.listing.size(); i-- > 0;) {
        const auto& entry = phase.listing[i];
        if (!entry.gone && entry.name != phase.triggerName && FtpStem(entry.name) == phase.groupName)
            members.push_back(entry.name);
    }
    members.push_back(phase.triggerName);

    std::string failure;  // the first member that stayed on the server
    for (const std::string& entry : members) {
        if (entry == phase.triggerName && !failure.empty()) break;
        try {
            const std::string name = ExtractFileName(entry);
            TAtomicFileWriter file(errors, name, 0644, TTakenName::Keep);
            file.Write(Ftp->Get(entry));
            file.Commit();
            LogErrorCopyName(entry, errors, name, file.Name());
            DeleteFtpEntry(phase, entry);
        } catch (const std::exception& e) {
            if (failure.empty())
                failure = "N\xe3o foi poss\xedvel mover \"" + entry + "\" do servidor FTP para " + target +
                          ": " + e.what();
        }
    }
    if (!failure.empty()) throw Exception(failure);
}

// As in local mode: the data files first, the release files last and only once every data file
// went, so that a group never stays on the server without its release file. A file whose SIZE
// or MDTM, asked right before its DELE, is no longer what it was when it was fetched has been
// replaced or written since: it stays, and so do the group's release files, so that it goes out
// at the next pass (a server that gives neither cannot be checked). The first file that cannot
// be deleted stays, and so do the ones after it.
std::string TQVPontra2Thread::DeleteSentFtpFiles(TSendPhase& phase, std::string& failedEntry) {
    std::vector<bool> deleted(phase.deletionList.size(), false);
    std::string failure;
    bool anyChanged = false;
    for (const size_t i : ReleaseFilesLast(phase.deletionList)) {
        const std::string& entry = phase.deletionList[i];
        const TFtpFileStamp& fetched = phase.fetchedStamps[i];
        try {
            const bool changed = fetched.Known() && !fetched.Matches(Ftp->Stamp(entry));
            if (!changed && !(anyChanged && IsReleaseFile(entry))) {
                DeleteFtpEntry(phase, entry);
                deleted[i] = true;
                continue;
            }
            if (changed) WriteLog(ChangedAfterRead(entry));
            anyChanged |= changed;
        } catch (const std::exception& e) {
            failedEntry = entry;
            failure = e.what();
            break;
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < phase.deletionList.size(); ++i) {
        if (deleted[i]) continue;
        if (kept != i) {
            phase.deletionList[kept] = std::move(phase.deletionList[i]);
            phase.fetchedStamps[kept] = std::move(phase.fetchedStamps[i]);
        }
        ++kept;
    }
    phase.deletionList.resize(kept);
    phase.fetchedStamps.resize(kept);
    return failure;
}

std::string TQVPontra2Thread::FtpOutgoingKey() const {
    return Config->FtpUser + "@" + Config->FtpServer + ":" + IntToStr(Config->FtpPort) + "/" +
           Config->FtpOutputDir;
}

// The group is taken as the one delivered while it holds the same names, each with the stamp it
// had when it was fetched; otherwise it has changed and goes as any other.
bool TQVPontra2Thread::DeliveredFtpGroupWaits(TSendPhase& phase) {
    const auto folder = ftpGroupsUndeleted_.find(FtpOutgoingKey());
    if (folder == ftpGroupsUndeleted_.end()) return false;
    const auto found = folder->second.find(phase.groupName);
    if (found == folder->second.end()) return false;
    const TFtpUndeletedGroup delivered = found->second;
    const auto changed = [&] {
        folder->second.erase(phase.groupName);
        return false;
    };
    size_t members = 0;
    for (const auto& e : phase.listing)
        if (!e.gone && FtpStem(e.name) == phase.groupName) ++members;
    if (members != delivered.size()) return changed();
    phase.deletionList.clear();
    phase.fetchedStamps.clear();
    for (const auto& [name, stamp] : delivered) {
        const bool listed = std::any_of(phase.listing.begin(), phase.listing.end(),
                                        [&name](const auto& e) { return !e.gone && e.name == name; });
        if (!listed || !stamp.Matches(Ftp->Stamp(name))) return changed();
        phase.deletionList.push_back(name);
        phase.fetchedStamps.push_back(stamp);
    }
    std::string entry;
    const std::string failure = DeleteSentFtpFiles(phase, entry);
    if (failure.empty()) {
        // Gone, or a member changed meanwhile: then the group goes at the next pass.
        folder->second.erase(phase.groupName);
        if (phase.deletionList.empty())
            WriteLog("Grupo \"" + phase.groupName +
                     "\" j\xe1 entregue e confirmado pelo QVBroker exclu\xed"
                     "do do servidor FTP");
        return true;
    }
    TFtpUndeletedGroup& group = folder->second[phase.groupName];
    group.clear();
    for (size_t i = 0; i < phase.deletionList.size(); ++i)
        group.emplace_back(phase.deletionList[i], phase.fetchedStamps[i]);
    WriteLog("Grupo \"" + phase.groupName +
             "\" j\xe1 entregue e confirmado pelo QVBroker, n\xe3o enviado de novo: aguarda a exclus\xe3o "
             "de \"" +
             entry + "\" do servidor FTP (" + failure + ")");
    return true;
}

void TQVPontra2Thread::DeleteFtpEntry(TSendPhase& phase, const std::string& entry) {
    Ftp->Delete(entry);
    const std::string key = AnsiUpperCase(entry);
    for (auto& e : phase.listing)
        if (!e.gone && AnsiUpperCase(e.name) == key) {
            e.gone = true;
            break;
        }
}
