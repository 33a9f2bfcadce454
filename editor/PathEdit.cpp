/*
 * Builds a line edit with a browse button beside it, naming both children from the given name.
 * Browse opens the folder browser or the file-open dialog, starting at the folder the box already
 * names when that folder exists, otherwise at InitialDir. It writes the choice back with native
 * separators; a cancelled dialog leaves the box unchanged.
 */
#include "editor/PathEdit.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

TPathEdit::TPathEdit(const QString& name, TKind kind, QWidget* parent)
    : QWidget(parent), kind_(kind), edit_(new QLineEdit(this)), button_(new QToolButton(this)) {
    setObjectName(name + "Box");
    edit_->setObjectName(name);
    button_->setObjectName(name + "Button");
    button_->setText("...");
    // The button takes no focus, so Tab moves straight from one box to the next.
    button_->setFocusPolicy(Qt::NoFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    row->addWidget(edit_, 1);
    row->addWidget(button_);
    connect(button_, &QToolButton::clicked, this, &TPathEdit::Browse);
}

void TPathEdit::Browse() {
    // The folder the box names, when it exists; else the one it was given.
    QFileInfo current(edit_->text());
    QString start = InitialDir;
    if (!edit_->text().isEmpty()) {
        // For a file box the start is the file's folder: "C:/a/b.key" gives "C:/a".
        QString dir = kind_ == pkFolder ? current.filePath() : current.path();
        if (QFileInfo(dir).isDir()) start = dir;
    }
    QString chosen = kind_ == pkFolder ? QFileDialog::getExistingDirectory(this, QString(), start)
                                       : QFileDialog::getOpenFileName(this, QString(), start, Filter);
    // An empty result means the dialog was cancelled.
    if (chosen.isEmpty()) return;
    // The trailing '/' is added before conversion, so on Windows a folder shows with a trailing
    // "\".
    if (kind_ == pkFolder && !chosen.endsWith('/')) chosen += '/';
    edit_->setText(QDir::toNativeSeparators(chosen));
}
