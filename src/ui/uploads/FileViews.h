#pragma once

#include "uploads/UploadGrouping.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <utility>

class QMenu;
class UploadSpaceController;

// The pieces of the uploads page that show files: the sections of the current page, the grid of tiles and the
// list of rows. Tiles and rows keep no state: they paint the controller's published state and act through it.
// Main thread only.
namespace UploadFileViews {

// The sections of the presentation restricted to the controller's current page (clamped to the last one),
// in display order; a section without a file on the page is left out.
QList<UploadGrouping::Section> pageSections(const UploadSpaceController& controller);

// The expiry caption of a file and whether it is urgent (expiring on the day of the controller's clock).
std::pair<QString, bool> expiryLabel(const UploadSpaceController& controller, const VelmoraUpload::File& file,
                                     bool chinese);

// Fills `menu` with the file's actions; `confirmDelete` opens the page's confirmation for the selection.
void fillFileMenu(QMenu& menu, UploadSpaceController& controller, const VelmoraUpload::File& file);
// Opens the file's menu at `at` (global), owned by `owner`: it goes when closed or when `owner` does.
QMenu* popUpFileMenu(UploadSpaceController& controller, const VelmoraUpload::File& file, const QPoint& at,
                     QWidget* owner);

// The name cut in the middle to `width` pixels of `font`, keeping the extension whenever it fits.
QString elideName(const QString& name, const QFontMetricsF& metrics, double width);

} // namespace UploadFileViews

// The files of the current page as a grid (tiles in adaptive columns of 150 to 176 points) or a list (a card
// of 36-point rows under a column header), rebuilt by `rebuild` from the controller. Hover, clicks and the
// file menu go to the controller.
class UploadFilesView : public QWidget {
    Q_OBJECT

public:
    UploadFilesView(UploadSpaceController& controller, bool chinese, QWidget* parent = nullptr);

    void rebuild();
    // The tile or row of a token (tests).
    QWidget* itemFor(const QString& token) const;
    // The section titles drawn, in order (tests).
    QStringList drawnTitles() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int layoutItems(int width, bool apply) const;

    UploadSpaceController& m_controller;
    bool m_chinese;
    struct Block {
        QString title; // empty: no title drawn
        QList<QWidget*> items;
    };
    QList<Block> m_blocks;
    QWidget* m_header = nullptr;
    mutable QList<QRect> m_titleRects;
};
