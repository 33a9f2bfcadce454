// The service framework's application: creates the program's service module and then, by the
// command line, installs it ("INSTALL", with "SILENT"), uninstalls it ("UNINSTALL") or runs it
// under the service manager (no switch). Switches are arguments beginning with "/" or "-",
// followed by the word in any case, anywhere on the command line.
//
// Running (dispatch): the program connects as the service the manager started it for, and the
// module takes that service's names (a module that would name itself otherwise, from a changed
// setting, still reports as the service it runs as); it runs OnStart in a service thread and reports running, then waits for
// the stop control (SIGTERM, taken by a control thread with sigwaitinfo), reports stop pending,
// runs OnStop in the service thread and reports stopped. Pending states carry the module's wait
// hint. A failure at start is written to the system log and to standard error, and the service is
// reported stopped. Message boxes are lines on standard error, titled with Title; "SILENT"
// suppresses those of success.
// Install and uninstall act only on a service registered with this program's path: one of that
// name registered for another program is refused, naming both programs. Uninstall removes the
// module's service, or the service an argument names ("/UNINSTALL NAME"); when the module's
// service does not exist but
// this program is registered under another name, the failure names that service and the command
// that removes it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/services/Service.h"

// Writes text to the event log (the system log) as an error of source; text is Windows-1252.
void WriteEventLog(const std::string& source, const std::string& text);

// Takes an install command line's password argument out of the process's visible command line
// (overwritten in place) and keeps it for Run; call it as the very first step of main. The
// password on standard input (argument "-") is the safe form; this one stays for compatibility.
void HideInstallPassword(int argc, char** argv);

class TServiceApplication {
public:
    std::string Title;
    // The line shown, with exit code 2, for a run without a switch that the service manager did not
    // start, or with an unknown switch; OwnSwitches are the program's own words beside the framework's.
    std::string Usage;
    std::vector<std::string> OwnSwitches;

    // Blocks the stop control's signal in the calling thread, so every thread made later inherits
    // that; call it first thing in main.
    void Initialize();

    // Creates the module, sets reference to it, then runs its OnCreate; an exception from OnCreate
    // is shown and the module kept as it is.
    template <class T>
    void CreateForm(T*& reference) {
        auto module = std::make_unique<T>();
        reference = module.get();
        Adopt(std::move(module));
    }

    // Returns 0 when the install, uninstall or run succeeded, 2 after the usage line, else 1.
    int Run(int argc, char** argv);

private:
    void Adopt(std::unique_ptr<TService> module);
    bool Install(TService& service, bool silent);
    bool Uninstall(TService& service, bool silent);
    int Dispatch(TService& service);
    void ShowMessage(const std::string& text) const;

    std::unique_ptr<TService> service_;
};
