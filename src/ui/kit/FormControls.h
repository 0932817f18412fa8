#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QScrollArea>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <vector>

class AppState;
class QLabel;
class QPainter;
class QVBoxLayout;

// The form controls and small views of the settings pages, sheets and page decorations. They keep no state
// of their own beyond what they show and report input through signals. Main thread only.

namespace FormControls {
// The outline of cards: the primary label colour at 0.08.
QColor cardOutline();
} // namespace FormControls

// A titled form section: the title as a 12-point secondary caption, then its rows on a rounded card
// (`cardBackground`, outlined with `cardOutline`), each row at least 46 high, padded 16 across and 8 down,
// with a divider between rows (none after the last); then an optional footer styled like the title. No card
// without rows; nothing at all without title, rows and footer. A row hidden by its owner takes no space: its
// cell and its divider go with it.
class SetGroup : public QWidget {
    Q_OBJECT

public:
    explicit SetGroup(const QString& title, QWidget* parent = nullptr);

    void addRow(QWidget* row);
    // Many rows at once, laid out once (a long list).
    void addRows(const QList<QWidget*>& rows);
    void setFooter(const QString& footer);
    int rowCount() const { return int(m_rows.size()); }
    int dividerCount() const;
    QWidget* card() const { return m_card; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void followRows();

    QLabel* m_header;
    QLabel* m_footer;
    QWidget* m_card;
    QVBoxLayout* m_cardLayout;
    QList<QWidget*> m_rows;
};

// Sections in a vertical scroll view: spacing 18, padded 22 across, 4 at the top and 22 at the bottom.
class CardForm : public QScrollArea {
    Q_OBJECT

public:
    explicit CardForm(QWidget* parent = nullptr);
    void addSection(QWidget* section);

private:
    QVBoxLayout* m_stack;
};

// A settings row: the title (and a 12-point secondary note below it when given), a spacer, the control.
class SetRow : public QWidget {
    Q_OBJECT

public:
    SetRow(const QString& title, const QString& note, QWidget* control, QWidget* parent = nullptr);
    QLabel* titleLabel() const { return m_title; }
    QLabel* noteLabel() const { return m_note; } // null without a note

private:
    QLabel* m_title;
    QLabel* m_note = nullptr;
};

// An on/off switch without a label.
class Switch : public QAbstractButton {
    Q_OBJECT

public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A segmented picker over labelled values, at its natural size. A selection that matches no option
// highlights no segment; choosing a segment sets the selection and reports it.
class Seg : public QWidget {
    Q_OBJECT

public:
    struct Option {
        QVariant value;
        QString label;
    };

    Seg(std::vector<Option> options, const QVariant& selection, QWidget* parent = nullptr);

    QVariant selection() const { return m_selection; }
    void setSelection(const QVariant& value);
    int selectedIndex() const; // -1 when no option matches
    QAbstractButton* segment(int index) const;

    QSize sizeHint() const override;

Q_SIGNALS:
    void selectionChanged(const QVariant& value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<Option> m_options;
    QList<QAbstractButton*> m_segments;
    QVariant m_selection;
};

// The brand's primary button: semibold ink text on a brand-amber capsule, padded 12 across and 4 down, at
// 0.8 opacity while pressed.
class BrandButton : public QAbstractButton {
    Q_OBJECT

public:
    explicit BrandButton(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // The opacity it draws at now.
    double drawnOpacity() const { return isDown() ? 0.8 : 1.0; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The logo: a disc and lobe in the body colour, the orange triangle, the ink dot and the pale leaf, kept at
// 246 : 218 and centred in whatever frame it is given.
class Emblem : public QWidget {
    Q_OBJECT

public:
    explicit Emblem(const QColor& body, QWidget* parent = nullptr);

    void setBody(const QColor& body);
    // Draws the logo fitted and centred in `frame`.
    static void paint(QPainter& painter, const QRectF& frame, const QColor& body);
    // Where the drawing's shapes fall when fitted in `frame` (for layout checks).
    static QRectF drawnBounds(const QRectF& frame);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_body;
};

// The short confirmation capsule near the bottom of a page ("Copied"): translucent, and clicks pass through
// it to whatever lies beneath. The page decides where it stands and when it goes.
class MacCopiedToast : public QWidget {
    Q_OBJECT

public:
    explicit MacCopiedToast(const QString& text, QWidget* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    QSize sizeHint() const override;
    // Centres the toast at the bottom of its parent, 16 above the edge.
    void placeAtBottom();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};

// The warning of a missing permission: the microphone first, Accessibility once the microphone is granted;
// "Open Settings…" opens the desktop's settings for the permission it names at the moment of the click.
class PermissionBar : public QWidget {
    Q_OBJECT

public:
    explicit PermissionBar(AppState& state, QWidget* parent = nullptr);

    QLabel* message() const { return m_message; }
    QAbstractButton* openButton() const { return m_open; }
    // The pane the button opens now: "Privacy_Microphone" or "Privacy_Accessibility".
    QString anchor() const;

private:
    void refresh();

    AppState& m_state;
    QLabel* m_message;
    QAbstractButton* m_open;
};
