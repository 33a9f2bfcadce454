// The service module: names the service after the installation's instance and starts and
// stops the worker thread under the service manager.
#pragma once

// Installs, uninstalls or dispatches the service, as the command line says.
int RunServiceApplication(int argc, char** argv);
