// A Qt generic plugin for the end-to-end test of the real editor program: loaded through
// QT_QPA_GENERIC_PLUGINS=qveditordriver, it waits until the dialog shows, then performs the lines
// of QV_EDITOR_DRIVER in order: "name=text" types the text into the box of that name, "name" alone
// clicks that button.
#include <QAbstractButton>
#include <QApplication>
#include <QGenericPlugin>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

namespace {

QWidget* ShownDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->findChild<QAbstractButton*>("btnOk")) return w;
    return nullptr;
}

void Perform(QWidget* dialog) {
    const QStringList steps = qEnvironmentVariable("QV_EDITOR_DRIVER").split('\n', Qt::SkipEmptyParts);
    for (const QString& step : steps) {
        const qsizetype eq = step.indexOf('=');
        if (eq < 0) {
            auto* button = dialog->findChild<QAbstractButton*>(step);
            if (!button) qFatal("editor driver: no button %s", qPrintable(step));
            button->click();
        } else {
            auto* box = dialog->findChild<QLineEdit*>(step.left(eq));
            if (!box) qFatal("editor driver: no box %s", qPrintable(step.left(eq)));
            box->setText(step.mid(eq + 1));
        }
    }
}

class TEditorDriver : public QObject {
public:
    TEditorDriver() {
        timer_.setInterval(50);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (QWidget* dialog = ShownDialog()) {
                timer_.stop();
                Perform(dialog);
            } else if (++tries_ > 200) {
                qFatal("editor driver: the dialog never showed");
            }
        });
        timer_.start();
    }

private:
    QTimer timer_;
    int tries_ = 0;
};

}  // namespace

class TEditorDriverPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "EditorDriver.json")
public:
    QObject* create(const QString&, const QString&) override { return new TEditorDriver; }
};

#include "EditorDriver.moc"
