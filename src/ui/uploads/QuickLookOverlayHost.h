#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

class UploadSpaceController;

// Hands the controller of the uploads page on screen to the main window's preview host. One per process.
// Main thread only.
class UploadQuickLookPresenter : public QObject {
    Q_OBJECT

public:
    static UploadQuickLookPresenter& shared();

    UploadSpaceController* controller() const;
    // Takes `controller` unless it already holds this very one.
    void attach(UploadSpaceController* controller);
    // Lets go of `controller` only when it still holds it (another page may have attached since).
    void detach(UploadSpaceController* controller);

Q_SIGNALS:
    void controllerChanged();

private:
    QPointer<UploadSpaceController> m_controller;
};

// Where the uploads preview shows above the whole window, the settings panel included. Hidden (no hit area)
// while the presenter holds no controller or its controller's preview token names no file of its
// presentation; otherwise it shows the preview of that file.
class UploadQuickLookOverlayHost : public QWidget {
    Q_OBJECT

public:
    explicit UploadQuickLookOverlayHost(QWidget* parent = nullptr);
    UploadQuickLookOverlayHost(UploadQuickLookPresenter& presenter, QWidget* parent);

    // Shows `preview` over the window (the host takes it over); nullptr removes the one shown.
    void present(QWidget* preview);
    QWidget* preview() const { return m_preview; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void bind();
    void evaluate();

    UploadQuickLookPresenter& m_presenter;
    QPointer<UploadSpaceController> m_bound;
    QList<QMetaObject::Connection> m_connections;
    QPointer<QWidget> m_preview;
};

class QAbstractButton;
class QLabel;

// The preview of one file over the whole window: a dimmed backdrop (a click on it closes the preview), the
// dark card with the name, the position in the filtered list, the preview (zoomable image, video, or the
// kind's symbol), the info line and Copy link, and previous and next beside the card.
class QuickLookOverlay : public QWidget {
    Q_OBJECT

public:
    QuickLookOverlay(UploadSpaceController& controller, QWidget* parent = nullptr);

    // Shows the file at `index` of the presentation; a new file gets a new preview area.
    void showFile(qsizetype index);
    QString token() const { return m_token; }

    QWidget* card() const { return m_card; }
    QWidget* previewArea() const { return m_area; }
    QLabel* counter() const { return m_counter; }
    QLabel* nameLabel() const { return m_name; }
    QLabel* infoLabel() const { return m_info; }
    QAbstractButton* previousButton() const { return m_previous; }
    QAbstractButton* nextButton() const { return m_next; }
    QAbstractButton* closeButton() const { return m_close; }
    QAbstractButton* copyButton() const { return m_copy; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void refreshTexts();

    QPointer<UploadSpaceController> m_controller;
    QString m_token;
    qsizetype m_index = -1;
    bool m_pressedOnBackdrop = false;
    QWidget* m_card = nullptr;
    QImage m_shadow; // the card's, for m_shadowSize
    QSize m_shadowSize;
    QWidget* m_areaHolder = nullptr;
    QWidget* m_area = nullptr;
    QLabel* m_counter = nullptr;
    QLabel* m_name = nullptr;
    QLabel* m_info = nullptr;
    QAbstractButton* m_previous = nullptr;
    QAbstractButton* m_next = nullptr;
    QAbstractButton* m_close = nullptr;
    QAbstractButton* m_copy = nullptr;
};
