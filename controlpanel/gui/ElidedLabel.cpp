/*
 * Paints a middle-elided copy of the text that fits the contents width, while text() and the
 * tooltip keep the whole text; setText and clear keep the tooltip in step.
 */
#include "controlpanel/gui/ElidedLabel.h"

#include <QPainter>
#include <QStyle>

TElidedLabel::TElidedLabel(QWidget* parent) : QLabel(parent) {
    // A long folder must not widen the fixed window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(1);
}

void TElidedLabel::setText(const QString& text) {
    QLabel::setText(text);
    setToolTip(text);
}

void TElidedLabel::clear() {
    setText(QString());
}

QString TElidedLabel::ShownText() const {
    // Computed again at each paint, so a resize shows a fitting text without storing one.
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

void TElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), QStyle::visualAlignment(layoutDirection(), alignment()),
                          palette(), isEnabled(), ShownText(), foregroundRole());
}
