#pragma once

#include <QString>
#include <QWidget>
#include <functional>

// The hand-drawn views of the result capsule (DictationResultPanel): the product mark, the one-line preview,
// the action button (Copy or Retry), the close button, and the capsule that holds them. None of them takes
// the keyboard focus; the buttons act on a release inside them, and the capsule's background drags its
// window. A screen reader finds the preview as text and the buttons by name, and presses them through their
// accessible action.

class VelmoraMarkView : public QWidget {
    Q_OBJECT
public:
    static constexpr double designWidth = 26.88;
    static constexpr double designHeight = 24;
    explicit VelmoraMarkView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class CapsulePreviewLabel : public QWidget {
    Q_OBJECT
public:
    explicit CapsulePreviewLabel(QWidget* parent = nullptr);
    QString string() const { return m_string; }
    void setString(const QString& string);
    // The text as drawn: one line, cut at the tail with an ellipsis to the view's width.
    QString elidedString() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_string;
};

class CapsuleActionButton : public QWidget {
    Q_OBJECT
public:
    enum class Kind { copy, retry };
    explicit CapsuleActionButton(QWidget* parent = nullptr);
    Kind kind = Kind::copy;
    QString title() const { return m_title; }
    void setTitle(const QString& title);
    std::function<void()> onClick;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString m_title;
};

class CapsuleCloseButton : public QWidget {
    Q_OBJECT
public:
    explicit CapsuleCloseButton(QWidget* parent = nullptr);
    std::function<void()> onClick;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class ResultCapsuleView : public QWidget {
    Q_OBJECT
public:
    static constexpr int height = 80;
    static constexpr int shadowRoom = 18;

    explicit ResultCapsuleView(QWidget* parent = nullptr);

    VelmoraMarkView* logo;
    CapsulePreviewLabel* preview;
    CapsuleActionButton* action;
    CapsuleCloseButton* close;

    // Places the subviews for the current texts and returns the capsule's width.
    int layoutCapsule();

    // The fonts of the preview (14) and of the action title (bold 13), in pixels.
    static QFont previewFont();
    static QFont actionFont();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QPoint m_dragOffset;
    bool m_dragging = false;
};
