#pragma once

#include <QString>
#include <QWidget>

class QPainter;

// The name of one key drawn as a key cap: 12-point medium text on one line, padded 8 by 2, on a rounded
// rectangle in the key cap colour with a faint border. Shortcuts are shown as a row of these.
class KeyCap : public QWidget {
    Q_OBJECT

public:
    explicit KeyCap(const QString& text, QWidget* parent = nullptr);

    QString text() const { return m_text; }
    QSize sizeHint() const override;

    // For views that draw caps themselves: the size of a cap for `text`, and the cap drawn into `rect`.
    static QSize capSize(const QString& text);
    static void paint(QPainter& painter, const QRectF& rect, const QString& text, const QPalette& palette);
    static QFont font();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};
