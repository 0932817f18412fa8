/*
 * Shows a feedback form model as one of three faces: a sign-in note, the editor with its submit
 * row, or the reference of an accepted feedback. All three are built once in the constructor and
 * sync() alone decides which is visible. Typing goes from the editor to the model, which may keep
 * less than was typed; every change signal from the model goes back through sync() to the widgets.
 * The draft is restored when the section first shows, not when it is made.
 */
#include "ui/settings/FeedbackSection.h"

#include "core/InterfaceLanguage.h"
#include "diagnostics/MacFeedbackForm.h"
#include "platform/Defaults.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

QString tr2(const char16_t* english, const char16_t* chinese) {
    return InterfaceLanguage::localized(QString::fromUtf16(english), QString::fromUtf16(chinese));
}

QLabel* muted(const QString& text, double size, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(Fonts::system(size));
    label->setWordWrap(true);
    label->setStyleSheet(u"color: %1"_s.arg(Palette::textMuted.color().name()));
    return label;
}

} // namespace

// A form made here is a child of the section and goes with it. One that is passed in is not
// reparented and is held by plain pointer, so it has to outlive the section.
FeedbackSection::FeedbackSection(MacFeedbackForm* form, QWidget* parent)
    : QWidget(parent)
    , m_form(form ? form : new MacFeedbackForm(Defaults::standard(), {}, this)) {
    setObjectName(u"mac-feedback"_s);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(10);

    m_signIn = muted(tr2(u"Sign in to send feedback.", u"登录后可提交反馈。"), 13, this);
    column->addWidget(m_signIn);

    m_editing = new QWidget(this);
    auto* editing = new QVBoxLayout(m_editing);
    editing->setContentsMargins(0, 0, 0, 0);
    editing->setSpacing(10);
    m_editor = new QPlainTextEdit(m_editing);
    m_editor->setObjectName(u"mac-feedback-body"_s);
    m_editor->setAccessibleName(tr2(u"Describe the issue…", u"描述遇到的问题…"));
    m_editor->setFont(Fonts::system(13));
    m_editor->setMinimumHeight(96);
    m_editor->setMaximumHeight(140);
    // Tab moves on to the next control rather than typing a tab into the description.
    m_editor->setTabChangesFocus(true);
    useKitScrollBars(m_editor);
    m_editor->setStyleSheet(u"QPlainTextEdit { border: 1px solid %1; border-radius: 8px; padding: 6px; }"
                            "QPlainTextEdit:focus { border-color: %2; }"_s.arg(
                                Palette::divider.color().name(), Palette::accentText.color().name()));
    m_placeholder = muted(tr2(u"Describe the issue…", u"描述遇到的问题…"), 13, m_editor);
    // The placeholder is a label lying over the editor; without this attribute a click on its text
    // would not reach the editor.
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_placeholder->move(11, 12);
    // The model has the last word on the text. The copy in `text` is taken before the model sees
    // it, so the comparison still notices a cut, and the caret still goes to the end, if a change
    // signal has meanwhile made sync() rewrite the editor. The blocker keeps the rewrite from
    // entering this handler again.
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = m_editor->toPlainText();
        m_form->messageChanged(text);
        if (m_form->message() != text) {
            // Cut to the limit: show what is kept, caret at its end.
            const QSignalBlocker block(m_editor);
            m_editor->setPlainText(m_form->message());
            m_editor->moveCursor(QTextCursor::End);
        }
        sync();
    });
    editing->addWidget(m_editor);

    auto* submitRow = new QHBoxLayout;
    auto* submit = new BrandButton(tr2(u"Submit feedback", u"提交反馈"), m_editing);
    submit->setObjectName(u"mac-feedback-submit"_s);
    connect(submit, &QAbstractButton::clicked, this, [this] { m_form->submit(); });
    m_submit = submit;
    submitRow->addWidget(submit);
    m_failure = new QLabel(
        tr2(u"Could not send. Your message is kept; try again.", u"提交失败，内容已保留，请重试。"),
        m_editing);
    m_failure->setObjectName(u"mac-feedback-failure"_s);
    m_failure->setFont(Fonts::system(11));
    m_failure->setStyleSheet(u"color: #f07800"_s);
    submitRow->addWidget(m_failure);
    submitRow->addStretch(1);
    editing->addLayout(submitRow);
    editing->addWidget(
        muted(tr2(u"Sanitized diagnostics are attached automatically.", u"提交时自动附上脱敏诊断记录"), 12,
              m_editing));
    column->addWidget(m_editing);

    m_submitted = new QWidget(this);
    auto* submitted = new QVBoxLayout(m_submitted);
    submitted->setContentsMargins(0, 0, 0, 0);
    submitted->setSpacing(10);
    m_receipt = new QLabel(m_submitted);
    m_receipt->setObjectName(u"mac-feedback-receipt"_s);
    m_receipt->setTextInteractionFlags(Qt::TextSelectableByMouse);
    submitted->addWidget(m_receipt);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* copy = new PillButton(PillButton::Style::secondary, tr2(u"Copy", u"复制"), 28, m_submitted);
    copy->setObjectName(u"mac-feedback-copy"_s);
    connect(copy, &QAbstractButton::clicked, this, [this] {
        // Only the bare reference is copied, not the sentence shown around it.
        if (m_form->receipt()) {
            copyToPasteboard(*m_form->receipt());
        }
    });
    m_copy = copy;
    auto* again =
        new PillButton(PillButton::Style::secondary, tr2(u"New feedback", u"再写一条"), 28, m_submitted);
    connect(again, &QAbstractButton::clicked, this, [this] { m_form->reset(true); });
    m_new = again;
    buttons->addWidget(copy);
    buttons->addWidget(again);
    buttons->addStretch(1);
    submitted->addLayout(buttons);
    column->addWidget(m_submitted);

    // Connected before the first sync(), which sets the starting face; until it runs all three
    // would be visible together.
    connect(m_form, &MacFeedbackForm::changed, this, &FeedbackSection::sync);
    sync();
}

void FeedbackSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // exchange returns the old flag and sets it in one step, so the draft is restored and the
    // focus requested on the first show only; hiding and showing the section later leaves both
    // alone.
    if (!std::exchange(m_restored, true)) {
        m_form->restoreDraft();
        // Focus on the next turn, once the page is laid out.
        QTimer::singleShot(0, this, [this] {
            // Both conditions are read when the timer fires, so setTakesFocusOnShow(false) still
            // counts after the section has been shown in the same turn. The editor is not visible
            // while signed out or after an accepted feedback, and then the focus stays where it
            // is.
            if (m_takesFocus && m_editor->isVisible()) {
                m_editor->setFocus();
            }
        });
    }
}

// Brings every widget in line with the model and can be run at any time, as often as needed.
// Signed out shows the note alone, even if a receipt exists; signed in, the receipt decides
// between the editor and the submitted face.
void FeedbackSection::sync() {
    const bool signedIn = m_form->signedIn();
    const bool accepted = m_form->receipt().has_value();
    m_signIn->setVisible(!signedIn);
    m_editing->setVisible(signedIn && !accepted);
    m_submitted->setVisible(signedIn && accepted);
    // Rewritten only when the texts differ, because setPlainText resets the caret and the undo
    // history. During normal typing they are equal and the editor is left alone. The blocker stops
    // the textChanged handler from calling back into sync().
    if (m_editor->toPlainText() != m_form->message()) {
        const QSignalBlocker block(m_editor);
        m_editor->setPlainText(m_form->message());
    }
    m_placeholder->setVisible(m_form->message().isEmpty());
    m_editor->setReadOnly(m_form->sending());
    m_editor->setEnabled(!m_form->sending());
    m_submit->setText(m_form->sending() ? tr2(u"Sending…", u"提交中…")
                                        : tr2(u"Submit feedback", u"提交反馈"));
    m_submit->setEnabled(m_form->canSubmit());
    m_failure->setVisible(m_form->failed());
    // The receipt may be dereferenced only here. Without one the label keeps its old text, unseen
    // inside the hidden face.
    if (accepted) {
        m_receipt->setText(tr2(u"Submitted. Reference: ", u"已提交，编号：") + *m_form->receipt());
    }
}
