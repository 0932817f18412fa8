#pragma once

#include <QPointer>
#include <QWidget>

// Where the uploads preview shows above the whole window. Empty (hidden, no hit area) while no preview is
// presented; the uploads space presents its preview into it.
class UploadQuickLookOverlayHost : public QWidget {
    Q_OBJECT

public:
    explicit UploadQuickLookOverlayHost(QWidget* parent = nullptr);

    // Shows `preview` over the window (the host takes it over); nullptr removes the one shown.
    void present(QWidget* preview);
    QWidget* preview() const { return m_preview; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<QWidget> m_preview;
};
