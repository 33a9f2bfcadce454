// The application object of both Qt programs. Without a display to show a window on, Qt ends the
// program with an abort and a text about reinstalling it; this one says that a display (or the
// offscreen platform) is needed and ends the program with exit code 1.
#pragma once

#include <QApplication>

class TGuiApplication : public QApplication {
public:
    TGuiApplication(int& argc, char** argv);
};
