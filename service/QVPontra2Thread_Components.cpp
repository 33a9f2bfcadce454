// The pass's network components and the login.
#include "core/QVBuildInfo.h"
#include "core/QVPontra2Config.h"
#include "platform/ftp/FtpClient.h"
#include "platform/http/CookieManager.h"
#include "platform/http/HttpClient.h"
#include "platform/sysutils/Streams.h"
#include "service/QVPontra2Thread.h"
#include "service/QV_Utils_NoDeps.h"
#include "service/WIHTTPClient.h"

// Builds the three network clients a pass uses from the configuration, tears them down, and logs
// in to the broker. The HTTP and WinInet clients share the proxy settings, and the FTP client also
// goes through the proxy when one is set. LoginToBroker needs CreateComponents first and posts
// through whichever client UseWinInet picks. The set of FTP servers that store in place is a
// member that DestroyComponents leaves alone, so it carries over to the next CreateComponents.
void TQVPontra2Thread::CreateComponents() {
    Http = std::make_unique<THttpClient>();
    Http->UserAgent = "QVPontra2";
    CookieManager = std::make_unique<TCookieManager>();
    Http->CookieManager = CookieManager.get();
    Http->ProxyServer = Config->ProxyServer;
    Http->ProxyPort = Config->ProxyPort;
    Http->ProxyUser = Config->ProxyUser;
    Http->ProxyPassword = Config->ProxyPassword;
    // Basic authentication is turned on only when a proxy user is set.
    Http->ProxyBasicAuthentication = !Config->ProxyUser.empty();
    Http->ReadTimeout = 0;

    std::string proxy;
    // Built only when a server is configured: server "proxy" and port 8080 give "proxy:8080";
    // otherwise the string stays empty.
    if (!Config->ProxyServer.empty()) proxy = Config->ProxyServer + ":" + IntToStr(Config->ProxyPort);
    WinInetClient = std::make_unique<TWIHTTPClient>(Config->UseIEProxySettings, proxy, "QVPontra2");
    WinInetClient->ProxyUser = Config->ProxyUser;
    WinInetClient->ProxyPassword = Config->ProxyPassword;

    // The phases connect and log in themselves; data connections stay active, transfers binary.
    Ftp = std::make_unique<TFtpClient>();
    Ftp->Host = Config->FtpServer;
    Ftp->Port = Config->FtpPort;
    Ftp->Username = Config->FtpUser;
    Ftp->Password = Config->FtpPassword;
    if (!Config->ProxyServer.empty()) {
        // The FTP server is reached through the HTTP proxy.
        Ftp->ProxyHost = Config->ProxyServer;
        Ftp->ProxyPort = Config->ProxyPort;
        Ftp->ProxyUsername = Config->ProxyUser;
        Ftp->ProxyPassword = Config->ProxyPassword;
    }
    // A large file is not sent twice at every pass to a server known to refuse the rename.
    const std::string server = Config->FtpUser + "@" + Config->FtpServer + ":" + IntToStr(Config->FtpPort);
    // The key joins user, server and port, e.g. "u@srv:21", so a refusal recorded for one login
    // leaves another unchanged.
    Ftp->StoreInPlace = ftpServersStoringInPlace_.count(server) > 0;
    // Runs when the FTP client reports a refused temporary name or rename; recording the key makes
    // every later CreateComponents start that server in place.
    Ftp->OnStoreInPlace = [this, server](const std::string& refusal) {
        ftpServersStoringInPlace_.insert(server);
        WriteLog("O servidor FTP recusou o nome tempor\xe1rio ou a renomea\xe7\xe3o (" + refusal +
                 "); os arquivos s\xe3o gravados direto com o pr\xf3prio nome at\xe9 o servi\xe7o reiniciar");
    };
}

void TQVPontra2Thread::DestroyComponents() {
    // Http holds a raw pointer to CookieManager, so the link is cut and Http freed before the
    // cookie manager is.
    if (Http) Http->CookieManager = nullptr;
    Http.reset();
    Ftp.reset();
    CookieManager.reset();
    WinInetClient.reset();
}

void TQVPontra2Thread::LoginToBroker() {
    const std::string url = Config->Url + "/login";
    const std::vector<std::string> pairs = {
        "Login=" + URLEncode(Config->Login, false),
        "Senha=" + URLEncode(Config->PasswordHash, false),
        "Tipo=" + URLEncode(ClientTypeName(), false),
        "Versao=" + URLEncode(BuildId, false),
    };
    try {
        if (Config->UseWinInet) {
            std::string body;
            // The pairs are joined with "&", e.g. "Login=a&Senha=b&Tipo=c&Versao=d".
            for (const std::string& p : pairs) body += (body.empty() ? "" : "&") + p;
            WinInetClient->Post(url, body + "\r\n");
        } else {
            TMemoryStream reply;
            Http->Post(url, pairs, reply);
        }
    } catch (const EHttpProtocolError& e) {
        // The message gets Http's response text appended.
        throw Exception("Login: " + e.Message() + " - Remoto: " + Http->ResponseText());
    } catch (const std::exception& e) {
        std::string message = e.what();
        // An exception with no text gets the same generic message, naming the base URL, that
        // unknown exceptions get.
        if (message.empty()) throw Exception("Login: Erro ao executar post na URL " + Config->Url);
        throw Exception("Login: " + message);
    } catch (...) {
        throw Exception("Login: Erro ao executar post na URL " + Config->Url);
    }
}
