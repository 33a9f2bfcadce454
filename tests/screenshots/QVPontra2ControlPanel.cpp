// Pictures of the control panel: both pages, and the manage group of an installed, running
// instance (a service database of its own, the test service program standing in for the service).
#include <QApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <cerrno>
#include <cstdio>
#include <string>

#include "controlpanel/NTServicesUtil.h"
#include "controlpanel/gui/CPMainForm.h"
#include "core/QVPontra2Config.h"
#include "support/ServiceSupport.h"

namespace {

// Pending events are processed first so that layout and repaints queued by the preceding calls
// take effect before the grab; false means the picture could not be written, which main turns into
// exit code 1.
bool Save(QWidget& window, const std::string& path) {
    QApplication::processEvents();
    return window.grab().save(QString::fromStdString(path));
}

}  // namespace

int main(int argc, char** argv) {
    // Without a target folder it prints the usage and exits with 2, before any Qt object or
    // service database is made.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    testsupport::ServiceDatabase db;
    const std::string name = "QVPontra2Service_Loja_01";
    // A long folder: the value labels show it elided in the middle.
    const std::string program =
        db.AddProgram("Integracao-loja-centro-sao-paulo-avenida-paulista", {{"Name", name}});
    // This keeps the trailing slash, so "/a/b/prog" gives "/a/b/" and the INI name is appended
    // directly; with no slash at all, rfind's npos plus one is 0 and the folder is empty.
    const std::string folder = program.substr(0, program.rfind('/') + 1);
    TQVPontra2Config config;
    config.IniFileName = folder + "QVPontra2Service.ini";
    config.InstanceName = "Loja_01";
    config.WriteInstance = true;
    config.WriteIni();

    TCPMainForm form;
    // The form takes the folder from this callback, so it reads the INI file written just above.
    form.ProgramFolder = [&] { return folder; };
    // Every message box is printed to stderr and answered No, so no dialog can block the run.
    form.Dialogs.MessageBox = [](QWidget*, TMsgKind, TMsgButtons, const QString& text) {
        std::fprintf(stderr, "message: %s\n", text.toUtf8().constData());
        return TMsgResult::No;
    };
    form.show();
    form.ativouForm();
    form.memoTestResult->setPlainText(QStringLiteral(
        "16/12/2026 09:30:00  QVPontra2Thread iniciada (v1546822d)\n16/12/2026 09:30:00  Login efetuado\n"
        "Exiting with errorlevel: 0"));
    // The 0 passed here matches the errorlevel in the last line of the text set above.
    form.ShowTestResult(0);
    const std::string out = std::string(argv[1]) + "/";
    if (!Save(form, out + "QVPontra2ControlPanel-Configuracao.png")) return 1;

    auto manager = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
    // If the manager cannot be opened or the service cannot be created, the run ends with 1 before
    // the picture of the running state.
    if (!manager || !manager->CreateService(name, "QVPontra2 Service - Loja_01", SERVICE_ALL_ACCESS,
                                            SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                            SERVICE_ERROR_NORMAL, program, "", "")) {
        std::fprintf(stderr, "the service could not be registered\n");
        return 1;
    }
    // A failed start is only reported; the picture is still taken with whatever state
    // RefreshServiceState reads.
    if (!StartServiceAndWait("", name)) std::fprintf(stderr, "the service did not start: %d\n", errno);
    form.RefreshServiceState();
    if (!Save(form, out + "QVPontra2ControlPanel-Executando.png")) return 1;

    form.PageControl1->setCurrentWidget(form.sheetServices);
    form.lstPontraServices->setCurrentRow(0);
    // The double-click handler is called directly on the selected first row to open the manage
    // group.
    form.grpListPontraServicesDblClick();
    if (!Save(form, out + "QVPontra2ControlPanel-Servicos.png")) return 1;
    StopServiceAndWait("", name);
    return 0;
}
