// Pictures of the configuration editor, one per page, loaded from a small installation.
#include <QApplication>
#include <QLineEdit>
#include <QTabWidget>
#include <cstdio>
#include <string>

#include "core/QVPontra2Config.h"
#include "gui/AnsiText.h"
#include "editor/QVPontra2ConfigMain.h"
#include "support/TestSupport.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(ApplicationTitle);
    testsupport::TempDir dir;
    TQVPontra2Config config;
    config.IniFileName = dir / ServiceIniName;
    config.Login = "jo\xe3o.silva";
    config.Url = "https://qvbroker.example.com/QVBrokerWebService/WebPontra3.ashx";
    config.InputDir = dir / "Dados/Vem/";
    config.OutputDir = dir / "Dados/Vai/";
    config.LogDir = dir / "Dados/Logs/";
    config.ErrorDir = dir / "Dados/Erros/";
    config.Interval = 5;
    config.Compress = true;
    config.RouteFiles = true;
    config.UseWinInet = true;
    config.FtpServer = "ftp.example.com";
    config.FtpPort = 21;
    config.FtpInputDir = "/entrada";
    // The literal is split because a hex escape takes every following hex digit, and "\xedda"
    // would be read as one escape.
    config.FtpOutputDir =
        "/sa\xed"
        "da";
    config.FtpUser = "integra\xe7\xe3o";
    config.BOrgCode = "1234";
    config.MaxFileSizeKB = 2048;
    config.SizeWarningEmails = "opera\xe7\xe3o@example.com";
    config.WriteIni();

    // The form gets an empty first argument, the temporary folder holding the INI file, and a
    // message callback that prints the text and answers true.
    TQVPontraConfigMainForm form({}, dir.Path(), [](QWidget*, TMessageKind, const QString& text) {
        std::fprintf(stderr, "message: %s\n", text.toUtf8().constData());
        return true;
    });
    form.show();
    const std::string out = std::string(argv[1]) + "/";
    const char* pages[] = {"QVPontra2IniConfig-Diretorios.png", "QVPontra2IniConfig-FTP.png"};
    // There is one picture per tab index, named by the array above.
    for (int i = 0; i < 2; ++i) {
        form.pcConexaoLocal->setCurrentIndex(i);
        // Events are processed after the switch so that the new page is painted before it is
        // grabbed.
        QApplication::processEvents();
        // A picture that cannot be saved ends the run with 1.
        if (!form.grab().save(QString::fromStdString(out + pages[i]))) return 1;
    }
    return 0;
}
