/*
 * Draws the personalization settings in two steps: a store state is first reduced to a plain
 * Summary, then the widgets are made from that Summary. The constructor builds the lasting frame
 * (two empty containers, the switch and the clear button), subscribes to the store, asks it to
 * reload and draws once. From then on each view or enabled signal runs the same redraw, which
 * replaces what the two containers hold. The controls never touch the drawing themselves: they
 * call the store, and the section follows its signals.
 */
#include "ui/settings/DomainProfileContent.h"

#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "learning/DomainProfileModel.h"
#include "learning/DomainProfileStore.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

QString tr2(const char16_t* english, const char16_t* chinese) {
    return InterfaceLanguage::localized(QString::fromUtf16(english), QString::fromUtf16(chinese));
}

const QColor orange(240, 120, 0);

// The range of 0 to 1000 lets the integer progress bar show tenths of a percent: 0.5 becomes 500.
// The value is clamped first because QProgressBar ignores a value outside its range, so a fraction
// above 1 would leave the bar empty rather than full.
QProgressBar* bar(double value, QWidget* parent) {
    auto* progress = new QProgressBar(parent);
    progress->setRange(0, 1000);
    progress->setValue(int(std::clamp(value, 0.0, 1.0) * 1000));
    progress->setTextVisible(false);
    progress->setFixedHeight(6);
    progress->setStyleSheet(u"QProgressBar { border: none; border-radius: 3px; background: %1; }"
                            u"QProgressBar::chunk { border-radius: 3px; background: %2; }"_s.arg(
                                Palette::divider.color().name(), orange.name()));
    return progress;
}

QLabel* label(const QString& text, double size, QWidget* parent, bool muted = false) {
    auto* made = new QLabel(text, parent);
    made->setFont(Fonts::system(size, muted ? QFont::Normal : QFont::DemiBold));
    if (muted) {
        made->setStyleSheet(u"color: %1"_s.arg(Palette::textMuted.color().name()));
    }
    return made;
}

} // namespace

// Works on its arguments and the interface language alone, so it can be called without building
// the section. Learning counts as started once there is a profile or the buffer holds startAfter
// sentences; until then the headline counts down and the bar fills.
DomainProfileContent::Summary DomainProfileContent::summarize(const ProfileState& view, bool chinese) {
    Summary summary;
    const qint64 count = view.buffer.size();
    // The larger of the two counts wins, so a profile that reports fewer sentences than the buffer
    // holds does not lower the figure. Without a profile the buffer alone decides.
    const qint64 learned = std::max<qint64>(count, view.profile ? view.profile->learned : 0);
    // With 20 sentences buffered and no profile, the headline asks for 30 more and the bar stands
    // at 20 / 50 = 0.4. A profile skips this branch even when the buffer is empty.
    if (!view.profile && count < startAfter) {
        summary.headline =
            tr2(u"Say %1 more to start learning", u"再说 %1 句开始学习").arg(startAfter - count);
        summary.progress = std::min(1.0, double(count) / startAfter);
    } else {
        summary.started = true;
        // The count may come from the backend or another device: anything from the full mark up is 100,
        // so the product below stays far from overflowing.
        const qint64 percent = learned >= fullAt ? 100 : learned * 100 / fullAt;
        // The division above rounds down: 50 sentences give 10%, and 499 give 99%, so 100% appears
        // only from fullAt on.
        summary.headline = tr2(u"Overall personalization %1%", u"整体个性化 %1%").arg(percent);
        summary.detail = tr2(u"Last %1 sentences", u"最近 %1 句").arg(learned);
        // The date is added only when a profile exists and its time can be parsed; otherwise the
        // detail line ends after the sentence count.
        if (view.profile) {
            if (const std::optional<qint64> updated = ProfileTime::parseMs(view.profile->updated)) {
                const QString date =
                    InterfaceLanguage::dateFormatter(QDateTime::fromMSecsSinceEpoch(*updated), u"MMMd"_s);
                summary.detail += u" \u00B7 "_s + tr2(u"Updated %1", u"%1更新").arg(date);
            }
        }
    }
    for (const ProfileDomain& domain : ProfileResult::visibleDomains(view.profile)) {
        Summary::Domain row;
        // The domain's own name is shown in Chinese. Other languages look up a label and fall back
        // to that name when there is none, so a row always has the best text at hand.
        row.label = chinese ? domain.name : domainLabel(domain.name).value_or(domain.name);
        // Only the bar is clamped, the text keeps the real figure: a share of 120 draws a full bar
        // beside "120%".
        row.bar = double(std::clamp<qint64>(domain.share, 0, 100)) / 100.0;
        row.share = QString::number(domain.share) + u'%';
        summary.domains.append(row);
    }
    return summary;
}

DomainProfileContent::DomainProfileContent(DomainProfileStore& store, QWidget* parent)
    : QWidget(parent)
    , m_store(store) {
    setObjectName(u"domain-profile"_s);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    m_summary = new QWidget(this);
    new QVBoxLayout(m_summary);
    column->addWidget(m_summary);
    m_domains = new QWidget(this);
    new QVBoxLayout(m_domains);
    m_domains->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_domains);

    auto* controls = new SetGroup(QString(), this);
    m_enabled = new Switch(this);
    m_enabled->setObjectName(u"domain-profile-enabled"_s);
    // clicked comes from the user's press and not from setChecked, so redraw can set the switch
    // without writing back to the store.
    connect(m_enabled, &QAbstractButton::clicked, this, [this](bool on) { m_store.setEnabled(on); });
    auto* clear = new TextButton(tr2(u"Clear what's learned", u"清空学到的内容"), this);
    clear->setObjectName(u"domain-profile-clear"_s);
    clear->setColor(QColor(255, 59, 48));
    connect(clear, &QAbstractButton::clicked, this, &DomainProfileContent::confirmClear);
    m_clear = clear;
    controls->addRows({new SetRow(tr2(u"Personalization", u"个性化"), {}, m_enabled), clear});
    column->addWidget(controls);
    column->addStretch(1);

    connect(&m_store, &DomainProfileStore::viewChanged, this, &DomainProfileContent::redraw);
    connect(&m_store, &DomainProfileStore::enabledChanged, this, &DomainProfileContent::redraw);
    // The signals are connected before the reload so that a change it reports is not missed. The
    // redraw after it fills the section even if the reload reports nothing.
    m_store.reload();
    redraw();
}

void DomainProfileContent::redraw() {
    m_shown = summarize(m_store.view(), AppState::shared().language().isChinese());
    {
        // The switch takes over the store's value silently; nothing listening to it should mistake
        // a redraw for a choice.
        const QSignalBlocker block(m_enabled);
        m_enabled->setChecked(m_store.enabled());
    }

    // The summary card, made afresh.
    delete m_summary->layout()->takeAt(0);
    for (QWidget* old : m_summary->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        old->deleteLater();
    }
    auto* card = new SetGroup(QString(), m_summary);
    auto* inner = new QWidget(card);
    auto* lines = new QVBoxLayout(inner);
    lines->setContentsMargins(0, 4, 0, 4);
    lines->setSpacing(m_shown.started ? 4 : 10);
    QLabel* headline = label(m_shown.headline, 15, inner);
    headline->setObjectName(u"domain-profile-headline"_s);
    lines->addWidget(headline);
    if (m_shown.started) {
        QLabel* detail = label(m_shown.detail, 12, inner, true);
        detail->setObjectName(u"domain-profile-detail"_s);
        lines->addWidget(detail);
    } else {
        lines->addWidget(bar(m_shown.progress, inner));
    }
    card->addRow(inner);
    m_summary->layout()->setContentsMargins(0, 0, 0, 0);
    m_summary->layout()->addWidget(card);

    for (QWidget* old : m_domains->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        old->deleteLater();
    }
    // A hidden container takes no room in the column, so without domains the controls move up
    // under the summary.
    m_domains->setVisible(!m_shown.domains.isEmpty());
    if (!m_shown.domains.isEmpty()) {
        auto* group = new SetGroup(tr2(u"Domains", u"领域"), m_domains);
        QList<QWidget*> rows;
        for (const Summary::Domain& domain : m_shown.domains) {
            auto* row = new QWidget(group);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(12);
            QLabel* name = label(domain.label, 13, row);
            // label() makes text that is not muted DemiBold; setting the font again gives the name
            // the default weight.
            name->setFont(Fonts::system(13));
            line->addWidget(name, 2);
            line->addStretch(1);
            QProgressBar* share = bar(domain.bar, row);
            share->setMinimumWidth(36);
            share->setMaximumWidth(90);
            line->addWidget(share, 1);
            QLabel* percent = label(domain.share, 13, row, true);
            percent->setFont(Fonts::system(13));
            line->addWidget(percent);
            rows.append(row);
        }
        group->addRows(rows);
        m_domains->layout()->addWidget(group);
    }
}

// Null before the first question and again once the box is gone, since m_confirm is a guarded
// pointer.
QMessageBox* DomainProfileContent::clearConfirmation() const {
    return qobject_cast<QMessageBox*>(m_confirm.data());
}

// Asks once at a time: while a box exists, further clicks do nothing. The box deletes itself on
// closing, which empties m_confirm and lets the next click ask again.
void DomainProfileContent::confirmClear() {
    if (m_confirm) {
        return;
    }
    auto* box =
        new QMessageBox(QMessageBox::Warning, tr2(u"Clear what's learned?", u"清空学到的内容？"),
                        tr2(u"Clear what's learned?", u"清空学到的内容？"), QMessageBox::NoButton, this);
    box->setObjectName(u"domain-profile-clear-confirmation"_s);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* clear = box->addButton(tr2(u"Clear", u"清空"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(tr2(u"Cancel", u"取消"), QMessageBox::RejectRole);
    clear->setObjectName(u"domain-profile-clear-confirm"_s);
    cancel->setObjectName(u"domain-profile-clear-cancel"_s);
    // Cancel is both the default and the escape button, so neither Return nor Escape clears
    // anything by accident.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::buttonClicked, this, [this, clear](QAbstractButton* button) {
        if (button == clear) {
            m_store.clear();
        }
    });
    m_confirm = box;
    // open() returns at once instead of waiting for an answer; the buttonClicked handler above
    // does the clearing.
    box->open();
}
