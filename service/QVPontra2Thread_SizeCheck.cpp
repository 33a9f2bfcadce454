// Size limit of outgoing files and the size-warning message.
#include <string>
#include <vector>

#include "core/QVPontra2Config.h"
#include "platform/fs/AtomicFileWriter.h"
#include "platform/fs/Folder.h"
#include "platform/http/MultipartForm.h"
#include "platform/sysutils/Streams.h"
#include "platform/sysutils/SysUtils.h"
#include "platform/xml/XmlDocument.h"
#include "service/QVPontra2Thread.h"

namespace {

// The size in kilobytes as the log lines and the warning show it: at most two decimals.
std::string KiloBytes(int64_t size) {
    return FormatFloat("0.##", static_cast<double>(size) / 1024.0);
}

}  // namespace

// The content from its start into a file of that name in the error subfolder, which is made
// when missing. The copy may soon be the only one (the group's files go once the broker
// confirms), so it is written whole and synced before it takes the name, and an earlier copy
// of that name is never replaced: the new one takes the name with the time.
void TQVPontra2Thread::CopyToErrorFolder(TStream& content, const std::string& path, const char* subfolder) {
    const std::string fileName = ExtractFileName(path);
    TFolder folder;
    if (const int err = Config->OpenErrorSubDir(subfolder, folder))
        throw EInOutError("Cannot create file \"" + Config->ErrorSubDir(subfolder) + PathDelim + fileName + "\". " +
                              SysErrorMessage(err),
                          err);
    TAtomicFileWriter out(folder, fileName, 0644, TTakenName::Keep);
    content.SetPosition(0);
    std::vector<char> chunk(256 * 1024);
    for (size_t n; (n = content.Read(chunk.data(), chunk.size())) > 0;) out.Write(chunk.data(), n);
    out.Commit();
    content.SetPosition(0);
    LogErrorCopyName(path, folder, fileName, out.Name());
}

namespace {

// The recipient setting as lines: each ";" ends one, and a trailing ";" adds no empty line.
std::vector<std::string> RecipientLines(const std::string& emails) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < emails.size()) {
        size_t end = emails.find(';', start);
        if (end == std::string::npos) end = emails.size();
        lines.push_back(emails.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TXmlElement AddTypedElement(TXmlElement parent, const std::string& name) {
    TXmlElement element = parent.AppendElement(name);
    element.SetAttribute("Tipo", "String");
    return element;
}

}  // namespace

bool TQVPontra2Thread::CheckFileSize(TStream& content, const std::string& path) {
    content.SetPosition(0);
    const int64_t size = content.Size();
    if (size == 0) {
        CopyToErrorFolder(content, path, ErrorSubDirOutput);
        WriteLog("Enviando: Arquivo com 0 bytes: " + path);
        return false;
    }
    if (Config->MaxFileSizeKB <= 0) return true;
    if (static_cast<double>(Config->MaxFileSizeKB) >= static_cast<double>(size) / 1024.0) return true;
    CopyToErrorFolder(content, path, ErrorSubDirLargeFiles);
    SendSizeWarning(content, path);
    WriteLog("Enviando: Arquivo com " + KiloBytes(size) + " KB, ultrapassado o limite de " +
             IntToStr(Config->MaxFileSizeKB) + " KB: " + path);
    return false;
}

void TQVPontra2Thread::SendSizeWarning(TStream& content, const std::string& path) {
    const std::vector<std::string> recipients = RecipientLines(Config->SizeWarningEmails);
    if (recipients.empty() || (recipients.size() == 1 && Trim(recipients[0]).empty())) return;

    const std::string subject = "[QVPontra] " + ExtractFileName(path) + " ultrapassado o tamanho m\xe1ximo";
    const std::string body = "O arquivo " + path + " (" + KiloBytes(content.Size()) + " KB) " +
                             "ultrapassou o tamanho m\xe1ximo configurado (" +
                             IntToStr(Config->MaxFileSizeKB) + " KB). ";

    TXmlDocument document;
    TXmlElement root = document.SetDocumentElement("QVBrokerXMLMessage");
    TXmlElement headers = root.AppendElement("QVHeaders");
    headers.AppendElement("TipoMensagem").SetText("EmailLivre");
    headers.AppendElement("ID").SetText(subject);
    TXmlElement message = root.AppendElement("Mensagem");
    TXmlElement to = message.AppendElement("Para");
    to.SetAttribute("NodeType", "Itens");

    auto AddRecipients = [&]() {
        for (const std::string& line : recipients)
            AddTypedElement(to.AppendElement("Item"), "EMAIL").SetText(line);
    };
    auto PostSizeWarning = [&]() {
        TMemoryStream saved;
        const std::string xml = document.Save("ISO-8859-1");
        saved.WriteBuffer(xml.data(), xml.size());
        saved.SetPosition(0);
        TMultipartForm form;
        form.AddFormField("EMailAviso", "S");
        form.AddFile("Arquivo1", "application/octet-stream", "EMailAviso.xml", saved);
        if (!SameText(PostFiles(form), "EMailAviso"))
            throw Exception("Header de confirma\xe7\xe3o do arquivo de e-mail inv\xe1lido.");
    };

    AddRecipients();
    AddTypedElement(message, "ASSUNTO").SetText(subject);
    AddTypedElement(message, "TEXTO").SetText(body);
    PostSizeWarning();
}
