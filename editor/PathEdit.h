// A folder or file-name box: a one-line box with a small button beside it that opens the folder
// browser or the file-open dialog. The line edit carries the box's name, the button the name
// followed by "Button"; enabling the whole widget enables both.
#pragma once

#include <QString>
#include <QWidget>

class QLineEdit;
class QToolButton;

class TPathEdit : public QWidget {
    Q_OBJECT
public:
    enum TKind { pkFolder, pkFile };
    TPathEdit(const QString& name, TKind kind, QWidget* parent = nullptr);

    QLineEdit* Edit() const { return edit_; }
    QToolButton* Button() const { return button_; }

    QString Filter;      // of the file dialog, e.g. "Key files (*.key)"
    QString InitialDir;  // where the dialog opens when the box names no existing folder

private slots:
    void Browse();

private:
    TKind kind_;
    QLineEdit* edit_;
    QToolButton* button_;
};
