// A one-line value label that never widens the fixed window and never cuts a value without a sign:
// a text longer than the label is drawn elided in the middle ("/srv/qv/loj…/centro/"), and the
// whole text is the label's tooltip. text() stays the whole text.
#pragma once

#include <QLabel>

class TElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit TElidedLabel(QWidget* parent = nullptr);
    // Hides QLabel::setText: the tooltip follows the text.
    void setText(const QString& text);
    void clear();
    // What is drawn at the label's present width.
    QString ShownText() const;

protected:
    void paintEvent(QPaintEvent* e) override;
};
