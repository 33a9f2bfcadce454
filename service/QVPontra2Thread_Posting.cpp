// Posting a multipart form to the broker and collecting its custom response headers.
#include "core/QVPontra2Config.h"
#include "platform/http/HeaderList.h"
#include "platform/http/HttpClient.h"
#include "platform/http/MultipartForm.h"
#include "platform/sysutils/Streams.h"
#include "service/QVPontra2Thread.h"
#include "service/WIHTTPClient.h"

// Posts a multipart form of files to the broker's receiving URL and returns the broker's
// confirmation header. With WinInet, CollectResponseHeaders runs as the client's after-request
// hook and copies the wanted headers into ResponseHeaders, which PostFiles and the receive phase
// then read. With the HTTP client the header comes from its raw header list. Any standard
// exception is rethrown as Exception with the same message.
std::string TQVPontra2Thread::PostFiles(TMultipartForm& form) {
    // A blank code, e.g. only spaces, adds no field.
    if (!Trim(Config->BOrgCode).empty()) form.AddFormField("QVPontraBOrgCode", Config->BOrgCode);
    const std::string url = Config->Url + "/receberarquivos";
    try {
        if (Config->UseWinInet) {
            std::string body = form.ReadAll();
            // The hook is set for this one request and removed on both success and failure, so
            // later WinInet requests do not overwrite ResponseHeaders.
            WinInetClient->OnAfterRequest = [this](TWIHTTPClient& client, internet::HINTERNET request) {
                CollectResponseHeaders(client, request);
            };
            try {
                WinInetClient->Post(url, body);
            } catch (...) {
                WinInetClient->OnAfterRequest = nullptr;
                throw;
            }
            WinInetClient->OnAfterRequest = nullptr;
            return ResponseHeaders->Values("QVPontra2-Conf");
        }
        TAttachedWorkEvents events(*this, TAttachedWorkEvents::Upload);
        TMemoryStream reply;
        Http->Post(url, form, reply);
        return Http->RawHeaders().Values("QVPontra2-Conf");
    } catch (const std::exception& e) {
        throw Exception(e.what());
    }
}

void TQVPontra2Thread::CollectResponseHeaders(TWIHTTPClient& client, internet::HINTERNET request) {
    // Cleared first, so no header from an earlier response survives a reply that lacks it.
    ResponseHeaders->Clear();
    const std::string total = Trim(client.GetHeader(request, "QVPontra2-TotalArquivos"));
    if (!total.empty()) {
        int32_t count = 0;
        if (!TryStrToInt(total, count)) throw Exception("Erro ao obter total de arquivos a baixar");
        // The list is without gaps: the first missing entry ends it, whatever the total says.
        int32_t listed = 0;
        // E.g. a total of 3 with only Arquivo1 and Arquivo2 present keeps two and logs "traz 2"; a
        // total of 2 with an Arquivo3 present logs "mais".
        while (listed < count) {
            const std::string name = "QVPontra2-Arquivo" + IntToStr(listed + 1);
            const std::string value = client.GetHeader(request, name);
            if (value.empty()) break;
            ResponseHeaders->SetValue(name, value);
            ResponseHeaders->SetValue(name + "-FileName", client.GetHeader(request, name + "-FileName"));
            ++listed;
        }
        if (listed < count || !client.GetHeader(request, "QVPontra2-Arquivo" + IntToStr(listed + 1)).empty())
            WriteLog("QVPontra2-TotalArquivos informa " + total + " arquivo(s), mas a lista traz " +
                     (listed < count ? IntToStr(listed) : "mais"));
    }
    // Set on every response, even one without a file count.
    ResponseHeaders->SetValue("QVPontra2-QVBroker", client.GetHeader(request, "QVPontra2-QVBroker"));
    ResponseHeaders->SetValue("QVPontra2-Conf", client.GetHeader(request, "QVPontra2-Conf"));
}
