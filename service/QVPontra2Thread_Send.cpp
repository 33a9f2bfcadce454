// Send phase: released file groups to the broker.
#include <memory>
#include <string>
#include <vector>

#include "core/QVPontra2Config.h"
#include "platform/deflate/Deflate.h"
#include "platform/fs/FindFiles.h"
#include "platform/http/MultipartForm.h"
#include "platform/sysutils/Streams.h"
#include "platform/sysutils/SysUtils.h"
#include "service/QVPontra2Thread.h"
#include "service/QV_Utils_NoDeps.h"

struct TQVPontra2Thread::TSendPhase {
    std::vector<std::string> deletionList;                    // every file of the group, in collection order
    std::vector<std::unique_ptr<TMemoryStream>> partBuffers;  // the form refers to them
    int32_t partCount = 0;
    bool withheld = false;
    std::unique_ptr<TMultipartForm> form;
    std::string triggerName;
    std::string groupName;
    std::string confirmation;
};

namespace {

// The trigger name with its extension replaced by ".*": the stem alone and every name that
// begins with the stem and ".".
std::string GroupPattern(const std::string& triggerName) {
    return ChangeFileExt(triggerName, ".*");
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
    for (const std::string& name : FindFiles(Config->OutputDir, pattern, filter)) {
        // The search is taken at its start: a trigger that an earlier group has taken along
        // (a.xml after a.txt without release files) is gone, as a lazy search would skip it.
        const std::string path = Config->OutputDir + name;
        if (!FileExists(path) && !DirectoryExists(path)) continue;
        phase.triggerName = name;
        phase.groupName = Trim(ChangeFileExt(name, ""));
        phase.confirmation.clear();
        try {
            SendLocalGroup(phase);
        } catch (const std::exception& e) {
            FreeFileStreams(phase);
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
            throw EErroArquivoSaida(
                "O QVPontra est\xe1 configurado para rotear arquivos e o arquivo n\xe3o est\xe1 prefixado "
                "com o ID do usu\xe1rio destino. " +
                phase.triggerName);
        }
        phase.form->AddFormField("IDOwner", IntToStr(ownerId));
    }
    phase.deletionList.clear();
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
    for (const std::string& name :
         FindFiles(Config->OutputDir, GroupPattern(phase.triggerName), TSearchFilter::Everything))
        AddLocalFile(phase, Config->OutputDir + name);
}

void TQVPontra2Thread::AddLocalFile(TSendPhase& phase, const std::string& path) {
    phase.deletionList.push_back(path);
    if (LowerCase(ExtractFileExt(path)) == ".oki") return;  // release files are never posted
    TFileStream file(path, TFileOpen::ReadDenyWrite);
    AddFilePart(phase, file, path);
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
        std::vector<char> chunk(256 * 1024);
        for (size_t n; (n = content.Read(chunk.data(), chunk.size())) > 0;)
            buffer.WriteBuffer(chunk.data(), n);
    }
    buffer.SetPosition(0);
    phase.form->AddFile("Arquivo" + IntToStr(phase.partCount), "application/octet-stream", name, buffer);
    WriteLog("Enviando: \"" + name + "\" " + FormatFileSize(static_cast<int32_t>(buffer.Size())));
}

void TQVPontra2Thread::MoveLocalGroupToErrors(TSendPhase& phase) {
    const std::string target = Config->ErrorSubDir(ErrorSubDirOutput) + PathDelim;
    for (const std::string& name :
         FindFiles(Config->OutputDir, GroupPattern(phase.triggerName), TSearchFilter::Everything))
        MoveFileByCopy(Config->OutputDir + name, target + name);
}

void TQVPontra2Thread::DeleteSentLocalFiles(TSendPhase& phase) {
    for (const std::string& path : phase.deletionList)
        if (!DeleteFile(path)) throw Exception("N\xe3o foi poss\xedvel excluir \"" + path + "\"");
}

void TQVPontra2Thread::FreeFileStreams(TSendPhase& phase) {
    phase.partBuffers.clear();
}

bool TQVPontra2Thread::RoutingOwnerId(const std::string& triggerName, int32_t& ownerId) {
    const size_t underscore = triggerName.find('_');
    if (underscore == std::string::npos) return false;
    if (!TryStrToInt(triggerName.substr(0, underscore), ownerId))
        throw Exception("ID inv\xe1lido prefixado no arquivo " + triggerName);
    return true;
}

void TQVPontra2Thread::SendFtpFiles() {
    // The FTP mode of the send phase (connect, NLST, groups from the listing) comes with the
    // FTP exchange; until then a pass in that mode fails its send phase plainly.
    throw Exception("o envio por FTP ainda n\xe3o est\xe1 dispon\xedvel");
}
