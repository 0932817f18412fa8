/*
 * Builds a modal-style question from a title, a message and two buttons, and leaves showing and
 * closing to `WindowSheet`. Cancel is wired to `reject` and the action to `accept`; `open` hands
 * Cancel to the base as the widget to focus.
 */
#include "ui/kit/ConfirmSheet.h"

#include "ui/kit/Fonts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/PageControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

ConfirmSheet::ConfirmSheet(const QString& title, const QString& message, const QString& cancel,
                           const QString& action, QWidget* host)
    : WindowSheet(title, 340, host) {
    auto* stack = new QVBoxLayout(card());
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(10);

    auto* heading = new QLabel(title, card());
    heading->setObjectName(u"sheet-title"_s);
    // Plain text keeps a label from reading markup in the given text as formatting.
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    heading->setFont(Fonts::system(13, QFont::DemiBold));
    stack->addWidget(heading);
    m_message = new QLabel(message, card());
    m_message->setObjectName(u"sheet-message"_s);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setFont(Fonts::system(12));
    m_message->setForegroundRole(QPalette::PlaceholderText);
    // A hidden label takes no room in the layout, so an empty message leaves no gap.
    m_message->setVisible(!message.isEmpty());
    stack->addWidget(m_message);
    stack->addSpacing(4);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    // Made before Cancel, which takes its height from this button's size hint.
    auto* act = new BrandButton(action, card());
    m_cancel = new PillButton(PillButton::Style::secondary, cancel, act->sizeHint().height(), card());
    m_cancel->setObjectName(u"confirm-cancel"_s);
    row->addWidget(m_cancel);
    m_action = act;
    row->addWidget(m_action);
    stack->addLayout(row);
    // Set explicitly because the buttons were created in the opposite order to the one shown.
    setTabOrder(m_cancel, m_action);

    connect(m_cancel, &QAbstractButton::clicked, this, &WindowSheet::reject);
    connect(m_action, &QAbstractButton::clicked, this, &WindowSheet::accept);
}

QString ConfirmSheet::message() const {
    return m_message->text();
}

void ConfirmSheet::open() {
    WindowSheet::open(m_cancel);
}
