/*
 * Holds at most one preview, stretched over its whole area, and takes it over by making it its
 * child.
 */
#include "ui/UploadQuickLookOverlayHost.h"

using namespace Qt::Literals::StringLiterals;

UploadQuickLookOverlayHost::UploadQuickLookOverlayHost(QWidget* parent)
    : QWidget(parent) {
    setObjectName(u"upload-quicklook-overlay"_s);
    hide();
}

void UploadQuickLookOverlayHost::present(QWidget* preview) {
    // Presenting the same widget again must not delete it. Deleting later lets the old preview
    // finish an event of its own that led here.
    if (m_preview && m_preview != preview) {
        m_preview->deleteLater();
    }
    m_preview = preview;
    if (preview) {
        preview->setParent(this);
        preview->setGeometry(rect());
        preview->show();
        show();
        raise();
    } else {
        hide();
    }
}

void UploadQuickLookOverlayHost::resizeEvent(QResizeEvent*) {
    if (m_preview) {
        m_preview->setGeometry(rect());
    }
}
