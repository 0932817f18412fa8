#pragma once

#include "ui/kit/Palette.h"

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>
#include <optional>
#include <vector>

class QAbstractScrollArea;
class QScrollBar;

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPainter;
class QPainterPath;
class QVariantAnimation;

// The controls every page of the main window is built from. None reads a store: each draws what it is given
// and reports input through its signals. Main thread only.

// A round button showing a symbol (resources/symbols): the page header's search button, the pager's arrows
// and the sidebar's icon buttons. The circle is its hit area. Drawn at 0.35 opacity while disabled when
// `dimWhenDisabled` is set.
class CircleButton : public QAbstractButton {
    Q_OBJECT

public:
    CircleButton(const QString& symbol, double diameter, double symbolSize, QWidget* parent = nullptr);

    void setSymbol(const QString& symbol, double scale = 1.0);
    QString symbol() const { return m_symbol; }
    // The fill of the circle: always, or only while `on` or pressed (`onlyWhenOn`).
    void setFill(const PaletteColor* color, double opacity = 1.0, bool onlyWhenOn = false);
    void setOn(bool on);
    bool isOn() const { return m_on; }
    void setSymbolWeight(double lineScale) { m_lineScale = lineScale; }
    // How opaque it draws now (tests read the dimming).
    double drawnOpacity() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QString m_symbol;
    double m_diameter;
    double m_symbolSize;
    double m_scale = 1.0;
    double m_lineScale = 1.0;
    const PaletteColor* m_fill = nullptr;
    double m_fillOpacity = 1.0;
    bool m_fillOnlyWhenOn = false;
    bool m_on = false;
};

// A plain button that is only its text (and an optional trailing symbol), in a colour of its own; its whole
// rectangle is the hit area. It keeps `ringRoom` points clear around its text for its focus ring.
class TextButton : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int ringRoom = 4; // the ring's two points, its inner line and a point of air

    explicit TextButton(const QString& text, QWidget* parent = nullptr);

    // The colour of the text; by default the palette's secondary label.
    void setColor(std::optional<QColor> color);
    // A palette colour, resolved each time the button paints.
    void setColor(const PaletteColor* color);
    void setUnderline(bool underline);
    void setTrailingSymbol(const QString& symbol, double size, double spacing);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QColor> m_color;
    const PaletteColor* m_paletteColor = nullptr;
    QString m_symbol;
    double m_symbolSize = 0;
    double m_spacing = 0;
};

// The indeterminate progress indicator of every page and button: an open arc, three quarters of a circle of
// `diameter`, turning once in 0.9 s while it is on screen, in the secondary label colour. It takes the space
// it is given and draws centred in it. Screen readers see a progress bar named "Loading".
class Spinner : public QWidget {
    Q_OBJECT

public:
    explicit Spinner(double diameter, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    bool isTurning() const;
    // Draws the arc in `box` at `angle` degrees (buttons that show the indicator in place of their symbol).
    static void paint(QPainter& painter, const QRectF& box, const QColor& color, double angle);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    double m_diameter;
    QVariantAnimation* m_turn;
};

// A capsule button: primary (white text on ink, 0.8 while pressed) or secondary (primary text on the
// secondary pill background, 0.7 while pressed), with the given height; the capsule is the hit area.
class PillButton : public QAbstractButton {
    Q_OBJECT

public:
    enum class Style { primary, secondary };

    PillButton(Style style, const QString& text, double height, QWidget* parent = nullptr);

    // A symbol before the text, `size` points square, `spacing` points from it.
    void setSymbol(const QString& symbol, double size, double spacing = 6);
    QString symbol() const { return m_symbol; }
    // While busy a turning progress indicator takes the symbol's place.
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    double padding() const;
    void updateTurning();

    Style m_style;
    double m_height;
    QString m_symbol;
    double m_symbolSize = 0;
    double m_symbolSpacing = 6;
    bool m_busy = false;
    QVariantAnimation* m_turn = nullptr;
};

// The page title (30 points bold, "page-title"), a spacer, the optional search field and button, and the
// trailing widget. The search opens from the button with the field focused; closing it (the button, or Esc
// in the field) clears the text first. A header shown again with a search text shows its field open.
class PageHeader : public QWidget {
    Q_OBJECT

public:
    PageHeader(const QString& title, bool hasSearch, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    // Puts `trailing` at the end of the row (the header takes it over).
    void setTrailing(QWidget* trailing);

    bool hasSearch() const { return m_searchButton != nullptr; }
    bool isSearching() const { return m_searching; }
    QString searchText() const;
    void setSearchText(const QString& text);
    void openSearch();
    void closeSearch();

    QLineEdit* searchField() const { return m_field; }
    CircleButton* searchButton() const { return m_searchButton; }

Q_SIGNALS:
    void searchTextChanged(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateSearchButton();

    QLabel* m_title = nullptr;
    QHBoxLayout* m_row = nullptr;
    QWidget* m_fieldBox = nullptr;
    QLineEdit* m_field = nullptr;
    CircleButton* m_searchButton = nullptr;
    QVariantAnimation* m_fade = nullptr;
    bool m_searching = false;
};

// A capsule track of text pills, one per option, the selected one raised on its own capsule. Choosing a pill
// sets the selection (and reports it); a selection that equals no option shows no selected pill.
class PillFilter : public QWidget {
    Q_OBJECT

public:
    struct Option {
        QVariant value;
        QString title;
        QString id; // also the pill's accessibility identifier
    };
    struct Symbol {
        QVariant value;
        QString name;
        QColor color;
    };

    PillFilter(std::vector<Option> options, const QVariant& selection, std::vector<Symbol> symbols = {},
               QWidget* parent = nullptr);

    QVariant selection() const { return m_selection; }
    void setSelection(const QVariant& value);
    void setTitles(const QStringList& titles);
    QAbstractButton* pill(int index) const;

Q_SIGNALS:
    void selectionChanged(const QVariant& value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<Option> m_options;
    std::vector<Symbol> m_symbols;
    QList<QAbstractButton*> m_pills;
    QVariant m_selection;
};

// The floating bar of a multi-selection: "%@ selected", Cancel, an extra widget and Delete (labelled
// "Delete %@" for accessibility, identifier `deleteID`), white on an ink capsule.
class SelectionBar : public QWidget {
    Q_OBJECT

public:
    SelectionBar(int count, const QString& deleteID, QWidget* extra = nullptr, QWidget* parent = nullptr);

    void setCount(int count);
    int count() const { return m_count; }
    // Writes its texts again in the interface language.
    void refreshTexts();
    QLabel* countLabel() const { return m_countLabel; }
    QAbstractButton* cancelButton() const { return m_cancel; }
    QAbstractButton* deleteButton() const { return m_delete; }

    QSize sizeHint() const override;

Q_SIGNALS:
    void cancelClicked();
    void deleteClicked();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_count = 0;
    QLabel* m_countLabel;
    TextButton* m_cancel;
    TextButton* m_delete;
};

// The pager under a paged list: previous, "3 / 12", next; nothing (and no space) below two pages. A button
// at an end is dimmed and inert. It never changes the page itself.
class PageBar : public QWidget {
    Q_OBJECT

public:
    explicit PageBar(QWidget* parent = nullptr);

    void setPage(int page, int pages);
    int page() const { return m_page; }
    int pages() const { return m_pages; }
    CircleButton* previousButton() const { return m_prev; }
    CircleButton* nextButton() const { return m_next; }
    QLabel* indicator() const { return m_indicator; }

Q_SIGNALS:
    void previousClicked();
    void nextClicked();

private:
    int m_page = 0;
    int m_pages = 0;
    CircleButton* m_prev;
    CircleButton* m_next;
    QLabel* m_indicator;
};

// The pieces of `text` between the separators "、,，;；", in order and untrimmed; empty pieces are dropped.
QStringList splitPhrases(const QString& text);

// Records "action_copy" with the character count (never the text), then replaces the clipboard's contents
// with `text` as plain text.
void copyToPasteboard(const QString& text);

// Opens the desktop's settings for "Privacy_Microphone" or "Privacy_Accessibility"; where this desktop has
// none to open, says in a message over `parent` what to turn on.
void openPrivacySettings(const QString& anchor, QWidget* parent = nullptr);

// The text of the message shown when no settings page could be opened for `anchor`.
QString privacySettingsHint(const QString& anchor);

// Gives `area` the scroll bars of every scroll area of the application: a thin rounded thumb on a clear
// track, no arrow buttons, in a grey that reads on the light and the dark palette alike.
void useKitScrollBars(QAbstractScrollArea* area);
void useKitScrollBar(QScrollBar* bar);

// A rounded rectangle path (the stand-in for continuous corners), and a capsule.
QPainterPath roundedRect(const QRectF& rect, double radius);
QPainterPath capsule(const QRectF& rect);
