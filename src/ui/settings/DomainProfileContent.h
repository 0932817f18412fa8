#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

class DomainProfileStore;
class QAbstractButton;
class QMessageBox;
class Switch;
struct ProfileState;

// The Personalization section: how far the domain profile has learned, the learned domains with their
// shares, the learning switch and clearing what was learned. It only reads the store's published copy and
// calls the store for every change. Main thread only.
class DomainProfileContent : public QWidget {
    Q_OBJECT

public:
    static constexpr int startAfter = 50;
    static constexpr int fullAt = 500;

    // What the section shows of one state, without widgets.
    struct Summary {
        bool started = false;
        QString headline;    // "Say 50 more to start learning" / "Overall personalization 10%"
        double progress = 0; // the not-started bar, 0...1
        QString detail;      // "Last 50 sentences · Updated Mar 5"; empty before learning starts
        struct Domain {
            QString label;
            double bar = 0; // 0...1
            QString share;  // "120%"
            bool operator==(const Domain&) const = default;
        };
        QList<Domain> domains;
    };
    // `chinese` is the interface language's; dates are formatted in the interface locale ("MMMd").
    static Summary summarize(const ProfileState& view, bool chinese);

    explicit DomainProfileContent(DomainProfileStore& store, QWidget* parent = nullptr);

    Switch* enabledSwitch() const { return m_enabled; }
    QAbstractButton* clearButton() const { return m_clear; }
    QMessageBox* clearConfirmation() const;
    const Summary& shown() const { return m_shown; }

private:
    void redraw();
    void confirmClear();

    DomainProfileStore& m_store;
    QWidget* m_summary = nullptr;
    QWidget* m_domains = nullptr;
    Switch* m_enabled;
    QAbstractButton* m_clear;
    QPointer<QObject> m_confirm;
    Summary m_shown;
};
