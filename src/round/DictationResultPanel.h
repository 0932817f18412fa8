#pragma once

#include <QList>
#include <QObject>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class ResultCapsuleView;
class QScreen;

// A small dark capsule near the bottom of the screen the user works on, for what a round could not put where
// the user wanted it or has to say: text with Copy, a failure with Retry, a draft found at launch, or a short
// hint. It never takes the keyboard focus from the application the user types in (a frameless tool window
// shown without activation that refuses focus); it closes with its close button, with Esc, by itself after a
// delay, or when the controller dismisses it. Main thread only.
class DictationResultPanel : public QObject {
    Q_OBJECT
public:
    // The window of the capsule: never focused, never activated.
    class ResultWindow : public QWidget {
    public:
        ResultWindow();
    };

    static constexpr int autoDismissMs = 4000;
    static constexpr int copiedDismissMs = 1200;

    explicit DictationResultPanel(QObject* parent = nullptr);
    ~DictationResultPanel() override;

    // `text` may be empty; `message` comes localized. A capsule without text and not sticky dismisses itself
    // after 4 s; `raised` floats it above the status pill.
    void show(const QString& text, const QString& message, bool sticky = false, bool raised = false);
    void showRetry(const QString& message, std::function<void()> retryAction);
    void dismiss();
    // What the close button does.
    void closeResult();

    // Set by the caller right after it showed a transient hint; cleared by show, showRetry and dismiss.
    bool hintShowing = false;

    bool shown() const { return m_shown; }
    QString fullText() const { return m_fullText; }
    ResultWindow* window() const { return m_panel.get(); }
    ResultCapsuleView* capsule() const { return m_capsule; }
    bool dismissPending() const { return m_dismissPending; }

    // Where the frontmost application's windows are (top-left origin, front to back); the capsule goes to
    // the screen that shows most of the first one that lies on a screen. Nothing knows them by default.
    std::function<QList<QRect>()> frontmostWindows;

    // The one line shown in the capsule.
    static QString previewText(const QString& message, const QString& text);
    // The origin of the capsule's body (bottom-left origin, y up) for a body of w × h in `area`.
    static QPointF placeCapsule(const QRectF& area, double w, double h, bool raised);
    // Index of the screen (in `screens`) that shows most of the first window that lies on any; nothing when
    // none does.
    static std::optional<qsizetype> chooseScreen(const QList<QRect>& screens, const QList<QRect>& windows);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void present(bool raised);
    void actionClicked();
    void installEscMonitor();
    void removeEscMonitor();
    // The delayed dismissal runs on the process's clock, so tests can step it; a newer one, or none, makes
    // an earlier one do nothing.
    void scheduleDismiss(int ms);
    void cancelDismiss();

    std::unique_ptr<ResultWindow> m_panel;
    ResultCapsuleView* m_capsule;
    quint64 m_dismissGeneration = 0;
    bool m_dismissPending = false;
    QString m_fullText;
    std::function<void()> m_retryAction;
    bool m_shown = false;
    bool m_escMonitor = false;
};
