/*
 * Shows the files of the controller's current page, either as a grid of tiles or as a list of rows
 * on one card. UploadFilesView::rebuild asks pageSections for the page's files, replaces the old
 * item widgets with new ones and has layoutItems place them. The items write hover and clicks into
 * the controller; its hover and selection signals then come back and refresh the items, which read
 * their look from it again. Section titles and the list's card are no widgets: the view paints
 * them itself, at the places the last applied layout recorded. A change of page or view mode needs
 * a call of rebuild, since no signal connected here brings it.
 */
#include "ui/uploads/FileViews.h"

#include "base/PageRange.h"
#include "core/InterfaceLanguage.h"
#include "core/Symbols.h"
#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"
#include "uploads/UploadByteFormatter.h"
#include "uploads/UploadSpaceController.h"
#include "uploads/UploadThumbnailCache.h"

#include <QContextMenuEvent>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

using namespace Qt::Literals::StringLiterals;
using VelmoraUpload::File;

namespace {

// The number of grid columns follows from tileMin, and tileMax then caps the width they share out.
// With one column a tile may still become narrower than tileMin.
constexpr int tileMin = 150;
constexpr int tileMax = 176;
constexpr int gridSpacing = 12;
constexpr int sectionSpacing = 24;
constexpr int titleSpacing = 10;
// Empty space below the last item. layoutItems includes it in the height it returns, and
// paintEvent takes it off again to find the card's lower edge.
constexpr int bottomInset = 72;
// The sum of what UploadTile paints from top to bottom: margin 10, thumbnail 96, gap 8, name 17,
// gap 2, caption 15, margin 10, together 158. A change to those rectangles has to be made here
// too, or the caption runs out of the tile.
constexpr int tileHeight = 10 + 96 + 8 + 17 + 2 + 15 + 10;

// Fixed column widths used by both UploadRow and ListHeader, so that labels stand above their
// cells. The name column has no constant: nameCellWidth gives it what is left.
constexpr int typeWidth = 56;
constexpr int sizeWidth = 112;
constexpr int dateWidth = 72;
constexpr int actionsWidth = 26;
constexpr int columnSpacing = 8;
constexpr int rowHeight = 36;
constexpr int rowSpacing = 2;
constexpr int cardInsetX = 12;
constexpr int cardInsetY = 14;
// 14 for the labels and 8 of space under them, which ListHeader subtracts again when it paints.
constexpr int headerHeight = 14 + 8;
// 10 above the title, 16 for its text and 4 below, matching the rectangle that layoutItems records
// for it.
constexpr int listTitleHeight = 10 + 16 + 4;

const QColor orange(240, 120, 0);

// Asked for at each paint rather than kept in a constant, so the border uses the palette's current
// label colour.
QColor hairline() {
    return Palette::label(0.08);
}

// Draws a file's cached thumbnail filling `rect`, or the symbol of its kind on the kind's colour.
void paintThumbnail(QPainter& painter, const File& file, const QRectF& rect, double radius, double iconSize) {
    const bool dark = Palette::isDark();
    const UploadGrouping::VisualKind kind = UploadGrouping::visualKind(file);
    QPainterPath shape = roundedRect(rect, radius);
    // The clip, pen and brush set below must not reach the caller, which goes on to draw badges
    // and text with the same painter.
    painter.save();
    painter.setClipPath(shape);
    // The cache is only asked for what it holds now. The size checks keep the scale below from
    // dividing by zero.
    if (const std::optional<QImage> image = UploadThumbnailCache::shared().thumbnail(file.token);
        image && !image->isNull() && image->width() > 0 && image->height() > 0) {
        // Fill the frame, cropping the longer side.
        const double scale = std::max(rect.width() / image->width(), rect.height() / image->height());
        // Example: a 200x100 image in a 96x96 frame gives max(0.48, 0.96) = 0.96 and is drawn
        // 192x96. The 48 pixels too many on the left and on the right fall outside the clip.
        const QSizeF drawn(image->width() * scale, image->height() * scale);
        const QRectF target(rect.center().x() - drawn.width() / 2, rect.center().y() - drawn.height() / 2,
                            drawn.width(), drawn.height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, *image);
        // A video's frame says it plays: a small play badge in the bottom leading corner, where there is
        // room.
        if (kind == UploadGrouping::VisualKind::video && iconSize >= 20) {
            // iconSize doubles as the measure of room: tiles pass 26 and get the badge, rows pass
            // 11 and do not.
            const QRectF badge(rect.left() + 6, rect.bottom() - 6 - 16, 16, 16);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.55f));
            painter.drawEllipse(badge);
            Symbols::paint(painter, u"play.fill"_s, badge.adjusted(4, 4, -4, -4), Qt::white);
        }
    } else {
        // Also the look of a file whose thumbnail has yet to arrive. The pictureReady connection
        // in UploadFilesView repaints the item later, and the branch above is then taken.
        painter.fillPath(shape, UploadKindStyle::fill(kind, dark));
        Symbols::paint(
            painter, UploadKindStyle::symbol(kind),
            QRectF(rect.center().x() - iconSize / 2, rect.center().y() - iconSize / 2, iconSize, iconSize),
            UploadKindStyle::tint(kind, dark));
    }
    painter.restore();
}

// The round "more" button: the file menu on a raised disc.
class MoreButton : public QAbstractButton {
public:
    MoreButton(UploadSpaceController& controller, File file, QWidget* parent)
        : QAbstractButton(parent)
        , m_controller(&controller)
        , m_file(std::move(file)) {
        ButtonKeys::pressOnReturn(this);
        setObjectName(u"upload-more"_s);
        setFixedSize(26, 26);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(InterfaceLanguage::localized(u"More"_s, u"更多"_s));
        // The menu opens below the button's lower left corner. The button owns it, so when rebuild
        // deletes the tile or row, the menu goes as well.
        connect(this, &QAbstractButton::clicked, this, [this] {
            if (!m_controller) {
                return;
            }
            UploadFileViews::popUpFileMenu(*m_controller, m_file, mapToGlobal(QPoint(0, height())), this);
        });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Leaves one pixel on the left and right and two at the bottom, so the shadow, drawn one
        // pixel lower, still lies inside the widget: the disc covers 0 to 24 vertically, the
        // shadow 1 to 25.
        const QRectF disc = QRectF(rect()).adjusted(1, 0, -1, -2);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 26));
        painter.drawEllipse(disc.translated(0, 1));
        painter.setBrush(UploadColors::uploadRaisedFill(Palette::isDark()));
        painter.drawEllipse(disc);
        Symbols::paint(painter, u"ellipsis"_s, disc.adjusted(7, 7, -7, -7), Palette::label());
        FocusRing::paint(painter, this, QRectF(rect()), height() / 2.0);
    }

private:
    QPointer<UploadSpaceController> m_controller;
    File m_file;
};

// What tiles and rows share: hover, click, the context menu and the "more" button while highlighted.
class FileItem : public QWidget {
public:
    // Takes its own copy of the file, so the item shows the data of the last rebuild, while
    // selection and hover are looked up in the controller at each use.
    FileItem(UploadSpaceController& controller, File file, bool chinese, QWidget* parent)
        : QWidget(parent)
        , m_controller(controller)
        , m_file(std::move(file))
        , m_chinese(chinese) {
        setAttribute(Qt::WA_Hover);
        setMouseTracking(true);
        setAccessibleName(m_file.name);
        // A child of the item, deleted with it. No layout manages it: refresh and resizeEvent
        // position it through placeMore.
        m_more = new MoreButton(controller, m_file, this);
        m_more->hide();
    }

    const File& file() const { return m_file; }

    // Run once after construction and again on each hover or selection change, for all items,
    // because an item learns whether it is concerned only by comparing its token with the
    // controller's state.
    void refresh() {
        m_more->setVisible(highlighted());
        placeMore();
        update();
    }

protected:
    bool picked() const { return m_controller.picked().contains(m_file.token); }
    // False while nothing is hovered, as an empty optional equals no token.
    bool highlighted() const { return m_controller.hoveredToken() == m_file.token; }
    // Pure virtual, so FileItem's constructor must not call it, directly or through refresh.
    // rebuild calls refresh once the tile or row is complete.
    virtual void placeMore() = 0;

    void enterEvent(QEnterEvent*) override { m_controller.setHoveredToken(m_file.token); }
    // Moving onto the "more" button sends no leave to the item, since the button is its child, so
    // the button does not vanish under the pointer.
    void leaveEvent(QEvent*) override {
        // Another item may have taken the hover already (its enter can come before this leave).
        if (m_controller.hoveredToken() == m_file.token) {
            m_controller.setHoveredToken(std::nullopt);
        }
    }
    // A click counts on release and only inside the item, so a press can be cancelled by dragging
    // off it. The modifier keys are passed on for the controller to interpret.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            m_controller.handleClick(m_file, event->modifiers());
        }
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        UploadFileViews::popUpFileMenu(m_controller, m_file, event->globalPos(), this);
    }
    // The button's place depends on the width, which layoutItems sets after the item has been
    // created.
    void resizeEvent(QResizeEvent*) override { placeMore(); }

    // A plain reference, unlike the QPointer in MoreButton: the controller has to outlive the
    // items.
    UploadSpaceController& m_controller;
    File m_file;
    bool m_chinese;
    MoreButton* m_more = nullptr;
};

class UploadTile : public FileItem {
public:
    UploadTile(UploadSpaceController& controller, File file, bool chinese, QWidget* parent)
        : FileItem(controller, std::move(file), chinese, parent) {
        setObjectName(u"upload-tile-"_s + m_file.token);
    }

protected:
    // Shared by placeMore and paintEvent, so the button and the picture cannot drift apart.
    QRectF thumbRect() const { return QRectF(10, 10, width() - 20, 96); }
    void placeMore() override {
        const QRectF thumb = thumbRect();
        // In a tile 150 wide the thumbnail spans 10 to 140, which puts the 26-pixel button at x =
        // 140 - 6 - 26 = 108 and y = 16.
        m_more->move(int(thumb.right() - 6 - m_more->width()), int(thumb.top() + 6));
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool dark = Palette::isDark();
        // The half-pixel inset centres the one-pixel border on pixel centres, so it stays sharp
        // and inside the widget.
        const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QPainterPath shape = roundedRect(card, 14);
        painter.fillPath(shape, UploadColors::uploadCardFill(dark));
        painter.strokePath(shape, QPen(hairline(), 1));
        const bool isPicked = picked();
        if (isPicked) {
            // Drawn over the hairline. A line two pixels wide needs an inset of one to stay within
            // the widget, and the radius shrinks with it from 14 to 13.
            painter.strokePath(roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 13),
                               QPen(UploadColors::uploadAccent(), 2));
        }
        const QRectF thumb = thumbRect();
        paintThumbnail(painter, m_file, thumb, 9, 26);
        if (isPicked) {
            // The bottom right corner is free of the other overlays: the play badge sits at the
            // bottom left and the "more" button at the top right, so all three can show at once.
            const QRectF badge(thumb.right() - 6 - 20, thumb.bottom() - 6 - 20, 20, 20);
            painter.setPen(Qt::NoPen);
            painter.setBrush(UploadColors::uploadAccent());
            painter.drawEllipse(badge);
            Symbols::paint(painter, u"checkmark"_s, badge.adjusted(5, 5, -5, -5), Qt::white);
        }
        const QFont nameFont = Fonts::system(13, QFont::Medium);
        painter.setFont(nameFont);
        painter.setPen(Palette::label());
        const QRectF nameRect(10, thumb.bottom() + 8, width() - 20, 17);
        painter.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                         UploadFileViews::elideName(m_file.name, QFontMetricsF(nameFont), nameRect.width()));
        const auto [caption, urgent] = UploadFileViews::expiryLabel(m_controller, m_file, m_chinese);
        const QFont captionFont = Fonts::system(11);
        painter.setFont(captionFont);
        painter.setPen(urgent ? orange : Palette::secondaryLabel());
        const QRectF captionRect(10, nameRect.bottom() + 2, width() - 20, 15);
        // The size comes first, so in a narrow tile the end of the expiry text is what gets cut.
        const QString line = uploadByteFormatter(m_file.size) + u" · "_s + caption;
        painter.drawText(captionRect, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(captionFont).elidedText(line, Qt::ElideRight, captionRect.width()));
    }
};

// The fixed parts add up to 16 + 56 + 112 + 72 + 26 + 32 = 314, so a row 600 wide leaves 286 for
// the name. Below 314 the name gets 0 and the other columns keep their widths, running past the
// right edge.
int nameCellWidth(int rowWidth) {
    return std::max(0,
                    rowWidth - 2 * 8 - typeWidth - sizeWidth - dateWidth - actionsWidth - 4 * columnSpacing);
}

class UploadRow : public FileItem {
public:
    UploadRow(UploadSpaceController& controller, File file, bool chinese, QWidget* parent)
        : FileItem(controller, std::move(file), chinese, parent) {
        setObjectName(u"upload-row-"_s + m_file.token);
        setFixedHeight(rowHeight);
    }

protected:
    // The button fills the actions column, for which nameCellWidth has kept room, so it never
    // covers the date even though it appears on hover only.
    void placeMore() override { m_more->move(width() - 8 - actionsWidth, (height() - m_more->height()) / 2); }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool dark = Palette::isDark();
        // A picked row keeps its selection fill while hovered.
        if (picked()) {
            painter.fillPath(roundedRect(rect(), 8), UploadColors::uploadSelectedFill(dark));
        } else if (highlighted()) {
            painter.fillPath(roundedRect(rect(), 8), Palette::label(0.04));
        }
        // x moves from column to column. In a row 600 wide the name cell starts at 8, the type at
        // 302, the size at 366, the date at 486 and the actions column at 566, just where
        // placeMore puts the button.
        double x = 8;
        const int nameWidth = nameCellWidth(width());
        paintThumbnail(painter, m_file, QRectF(x, (height() - 24) / 2.0, 24, 24), 6, 11);
        const QFont nameFont = Fonts::system(13);
        painter.setFont(nameFont);
        painter.setPen(Palette::label());
        // The thumbnail takes the first 24 pixels of the name cell and a gap of 10 follows, hence
        // the 34. The text width stops at zero when the cell is narrower than that.
        const QRectF nameRect(x + 34, 0, std::max(0, nameWidth - 34), height());
        painter.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                         UploadFileViews::elideName(m_file.name, QFontMetricsF(nameFont), nameRect.width()));
        x += nameWidth + columnSpacing;
        const QFont cellFont = Fonts::system(12);
        painter.setFont(cellFont);
        painter.setPen(Palette::secondaryLabel());
        // Type and date may wrap at a space, whereas the size and expiry line is kept on one line
        // and elided.
        painter.drawText(QRectF(x, 0, typeWidth, height()),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap,
                         UploadGrouping::typeLabel(m_file.name, m_chinese));
        x += typeWidth + columnSpacing;
        const auto [caption, urgent] = UploadFileViews::expiryLabel(m_controller, m_file, m_chinese);
        painter.setPen(urgent ? orange : Palette::secondaryLabel());
        const QString sizeLine = uploadByteFormatter(m_file.size) + u" · "_s + caption;
        painter.drawText(QRectF(x, 0, sizeWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(cellFont).elidedText(sizeLine, Qt::ElideRight, sizeWidth));
        x += sizeWidth + columnSpacing;
        painter.setPen(Palette::secondaryLabel());
        // The date is worded relative to the controller's clock and calendar, the same ones
        // expiryLabel uses, so both texts of a row agree on what day it is.
        painter.drawText(QRectF(x, 0, dateWidth, height()),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap,
                         UploadGrouping::listDateLabel(m_controller.referenceNow(), m_controller.calendar(),
                                                       InterfaceLanguage::locale(), m_file.at));
    }
};

// The list's column header.
class ListHeader : public QWidget {
public:
    explicit ListHeader(QWidget* parent)
        : QWidget(parent) {
        setFixedHeight(headerHeight);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(Fonts::system(11));
        painter.setPen(Palette::secondaryLabel());
        const int textHeight = height() - 8;
        // Steps through the columns exactly as UploadRow::paintEvent does, so the two must be
        // changed together. The actions column has no label.
        double x = 8;
        const int nameWidth = nameCellWidth(width());
        painter.drawText(QRectF(x, 0, nameWidth, textHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         InterfaceLanguage::localized(u"Name"_s, u"名称"_s));
        x += nameWidth + columnSpacing;
        painter.drawText(QRectF(x, 0, typeWidth, textHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         InterfaceLanguage::localized(u"Type"_s, u"类型"_s));
        x += typeWidth + columnSpacing;
        painter.drawText(QRectF(x, 0, sizeWidth, textHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         InterfaceLanguage::localized(u"Size"_s, u"大小"_s));
        x += sizeWidth + columnSpacing;
        painter.drawText(QRectF(x, 0, dateWidth, textHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         InterfaceLanguage::localized(u"Uploaded"_s, u"上传时间"_s));
    }
};

} // namespace

namespace UploadFileViews {

QList<UploadGrouping::Section> pageSections(const UploadSpaceController& controller) {
    const UploadGrouping::Presentation& presentation = controller.presentation();
    const auto [from, to] =
        pageRange(presentation.flatFiles.size(), controller.page(), UploadSpaceController::pageSize);
    // Covers an empty presentation as well: the caller then creates no blocks.
    if (from >= to) {
        return {};
    }
    // The page is cut from the flat list, but the result has to keep the sections, so the tokens
    // link the two. If the page holds files 3 and 4 and the sections are {1, 2, 3} and {4, 5}, the
    // result is {3} and {4}.
    QSet<QString> onPage;
    for (qsizetype i = from; i < to; ++i) {
        onPage.insert(presentation.flatFiles[i].token);
    }
    QList<UploadGrouping::Section> sections;
    for (const UploadGrouping::Section& section : presentation.sections) {
        // Takes over id and title, so a section split by a page break carries its title on both
        // pages.
        UploadGrouping::Section kept{section.id, section.title, {}};
        for (const File& file : section.files) {
            if (onPage.contains(file.token)) {
                kept.files.append(file);
            }
        }
        if (!kept.files.isEmpty()) {
            sections.append(std::move(kept));
        }
    }
    return sections;
}

std::pair<QString, bool> expiryLabel(const UploadSpaceController& controller, const File& file,
                                     bool chinese) {
    const qint64 now = controller.referenceNow();
    // An infinite or NaN expiry has no day to compare and goes straight to the general wording
    // below.
    if (std::isfinite(file.exp)) {
        // Days are compared, not hours left. Seen at 23:00, a file expiring at 01:00 is not urgent
        // although two hours remain; seen at 09:00, one expiring at 23:00 the same day is.
        const double today = UploadGrouping::dateBoundaries(now, controller.calendar()).startOfToday;
        // Clamped before the conversion, because converting a double outside the range of qint64
        // is undefined behaviour.
        const double expiryDay = UploadGrouping::dateBoundaries(
                                     qint64(std::clamp(file.exp, -8.64e15, 8.64e15)), controller.calendar())
                                     .startOfToday;
        if (today == expiryDay) {
            return {chinese ? u"今天到期"_s : u"Expires today"_s, true};
        }
    }
    return {UploadGrouping::expiryLabel(now, chinese, file.exp), false};
}

// Returns at once, while the menu is still open. The menu deletes itself when closed, so a caller
// must not hold on to the pointer beyond that.
QMenu* popUpFileMenu(UploadSpaceController& controller, const File& file, const QPoint& at, QWidget* owner) {
    // Not run in a loop of its own: a reload may delete the item (and with it the menu) while it is open.
    auto* menu = new QMenu(owner);
    menu->setObjectName(u"upload-file-menu"_s);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fillFileMenu(*menu, controller, file);
    menu->popup(at);
    return menu;
}

void fillFileMenu(QMenu& menu, UploadSpaceController& controller, const File& file) {
    // The actions run after this function has returned, when the item that `file` refers to may be
    // gone. The handlers therefore capture copies of the token or the file.
    const QString token = file.token;
    // A menu opened on a picked file speaks for the whole selection once that has two or more
    // files; on an unpicked file it concerns that file alone. This is settled when the menu is
    // filled, and its labels do not follow later changes.
    const bool multi = controller.picked().contains(token) && controller.picked().size() >= 2;
    const bool downloading = controller.downloadingTokens().contains(token);
    // The connections also name the controller as context object, so they end when it is
    // destroyed.
    QPointer<UploadSpaceController> target(&controller);

    // QMenu shows the text after the tab in its shortcut column. It registers no key; Space has to
    // be handled elsewhere.
    QAction* preview = menu.addAction(InterfaceLanguage::localized(u"Preview\tSpace"_s, u"预览\t空格"_s));
    preview->setObjectName(u"upload-menu-preview"_s);
    // The preview takes a single token, so it is off for a multiple selection.
    preview->setEnabled(!multi);
    QObject::connect(preview, &QAction::triggered, &controller, [target, token] {
        if (target) {
            target->setQuickLookToken(token);
        }
    });

    QAction* select = menu.addAction(InterfaceLanguage::localized(u"Select"_s, u"选择"_s));
    select->setObjectName(u"upload-menu-select"_s);
    select->setEnabled(!controller.picked().contains(token));
    QObject::connect(select, &QAction::triggered, &controller, [target, token] {
        if (!target) {
            return;
        }
        target->setSelecting(true);
        // Adds to a copy of the present selection and sets it as a whole, so files picked earlier
        // stay picked. It is read after setSelecting, to start from whatever that call leaves.
        QSet<QString> picked = target->picked();
        picked.insert(token);
        target->setPicked(std::move(picked));
        target->setLastAnchor(token);
    });

    QAction* copy = menu.addAction(InterfaceLanguage::localized(u"Copy link"_s, u"复制链接"_s));
    copy->setObjectName(u"upload-menu-copy"_s);
    QObject::connect(copy, &QAction::triggered, &controller, [target, file, multi] {
        if (!target) {
            return;
        }
        if (multi) {
            target->copySelectedLinks();
        } else {
            target->copyLink(file);
        }
    });

    QAction* reveal = menu.addAction(
        downloading ? InterfaceLanguage::localized(u"Downloading…"_s, u"正在下载…"_s)
                    : InterfaceLanguage::localized(u"Show in File Manager"_s, u"在文件管理器中显示"_s));
    reveal->setObjectName(u"upload-menu-reveal"_s);
    // Works on one file, and not while that file is already being downloaded.
    reveal->setEnabled(!downloading && !multi);
    QObject::connect(reveal, &QAction::triggered, &controller, [target, file] {
        if (target) {
            target->showInFinder(file);
        }
    });

    menu.addSeparator();
    // For a selection this only asks for confirmation, and the label names the number of files.
    // For a single file deleteUpload is called directly.
    QAction* remove =
        menu.addAction(multi ? InterfaceLanguage::localized(u"Delete %1 files…"_s, u"删除 %1 个文件…"_s)
                                   .arg(QString::number(controller.picked().size()))
                             : InterfaceLanguage::localized(u"Delete"_s, u"删除"_s));
    remove->setObjectName(u"upload-menu-delete"_s);
    QObject::connect(remove, &QAction::triggered, &controller, [target, file, multi] {
        if (!target) {
            return;
        }
        if (multi) {
            target->setConfirmDelete(true);
        } else {
            target->deleteUpload(file);
        }
    });
}

QString elideName(const QString& name, const QFontMetricsF& metrics, double width) {
    if (metrics.horizontalAdvance(name) <= width) {
        return name;
    }
    // Keep the extension whole (a short one) and cut the stem in the middle.
    const QString suffix = QFileInfo(name).suffix();
    // Refuses long suffixes, which are more likely part of the name, and names with nothing before
    // the dot: ".bashrc" has a suffix of 6 characters and a length of 7, and 6 < 6 fails.
    if (!suffix.isEmpty() && suffix.size() <= 8 && suffix.size() < name.size() - 1) {
        const QString tail = u"."_s + suffix;
        const QString stem = name.left(name.size() - tail.size());
        const double tailWidth = metrics.horizontalAdvance(tail);
        // The extension may take less than half the width, so the stem keeps the larger share.
        // With a width of 100 and a tail of 30 the stem is cut to 70; a wider tail falls through
        // and the whole name is cut in the middle.
        if (tailWidth < width / 2) {
            return metrics.elidedText(stem, Qt::ElideMiddle, width - tailWidth) + tail;
        }
    }
    return metrics.elidedText(name, Qt::ElideMiddle, width);
}

} // namespace UploadFileViews

UploadFilesView::UploadFilesView(UploadSpaceController& controller, bool chinese, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
    , m_chinese(chinese) {
    setObjectName(u"upload-files"_s);
    // A click on a file brings the focus here, where Space opens its preview.
    setFocusPolicy(Qt::ClickFocus);
    // The casts rely on rebuild putting nothing but FileItems into the blocks.
    auto refreshItems = [this] {
        for (const Block& block : m_blocks) {
            for (QWidget* item : block.items) {
                static_cast<FileItem*>(item)->refresh();
            }
        }
    };
    connect(&controller, &UploadSpaceController::hoveredTokenChanged, this, refreshItems);
    connect(&controller, &UploadSpaceController::selectionChanged, this, refreshItems);
    // One picture concerns one item, so only that is repainted. A token that is not on this page
    // finds no item and is ignored.
    connect(&UploadThumbnailCache::shared(), &UploadThumbnailCache::pictureReady, this,
            [this](const QString& token) {
                if (QWidget* item = itemFor(token)) {
                    item->update();
                }
            });
    rebuild();
}

// Deletes the items at once, so pointers obtained from itemFor are invalid afterwards, and an open
// file menu disappears with its owner.
void UploadFilesView::rebuild() {
    for (const Block& block : m_blocks) {
        qDeleteAll(block.items);
    }
    m_blocks.clear();
    delete m_header;
    // Must be null in grid mode: layoutItems and paintEvent tell the two modes apart by this
    // pointer, not by the controller's view mode.
    m_header = nullptr;
    const bool list = m_controller.viewMode() == UploadGrouping::ViewMode::list;
    const QList<UploadGrouping::Section> sections = UploadFileViews::pageSections(m_controller);
    // The grid titles its sections only when the whole presentation has two or more; the list always does.
    const bool gridTitles = m_controller.presentation().sections.size() >= 2;
    if (list) {
        m_header = new ListHeader(this);
        m_header->show();
    }
    for (const UploadGrouping::Section& section : sections) {
        Block block;
        if (section.title && !section.title->isEmpty() && (list || gridTitles)) {
            block.title = *section.title;
        }
        for (const File& file : section.files) {
            // The casts give both branches of the conditional the same type.
            FileItem* item =
                list ? static_cast<FileItem*>(new UploadRow(m_controller, file, m_chinese, this))
                     : static_cast<FileItem*>(new UploadTile(m_controller, file, m_chinese, this));
            item->refresh();
            // Needed because a child added to a parent that is already visible stays hidden until
            // shown.
            item->show();
            block.items.append(item);
        }
        m_blocks.append(std::move(block));
    }
    // Placed here directly, since resizeEvent comes only when the size changes. updateGeometry
    // then tells the surrounding layout that the wanted height may be different.
    layoutItems(width(), true);
    updateGeometry();
    update();
}

QWidget* UploadFilesView::itemFor(const QString& token) const {
    for (const Block& block : m_blocks) {
        for (QWidget* item : block.items) {
            if (static_cast<FileItem*>(item)->file().token == token) {
                return item;
            }
        }
    }
    return nullptr;
}

QStringList UploadFilesView::drawnTitles() const {
    QStringList titles;
    for (const Block& block : m_blocks) {
        if (!block.title.isEmpty()) {
            titles.append(block.title);
        }
    }
    return titles;
}

// Measures and places in one walk, so the height reported to the parent layout cannot differ from
// the real arrangement. With `apply` false nothing is moved and the recorded title rectangles stay
// as they are; it is const because heightForWidth and sizeHint use it.
int UploadFilesView::layoutItems(int width, bool apply) const {
    if (apply) {
        m_titleRects.clear();
    }
    if (m_blocks.isEmpty()) {
        return 0;
    }
    if (m_header) {
        // One card: header, then titles and rows, 2 apart.
        const int inner = std::max(0, width - 2 * cardInsetX);
        // Example: one titled block of two rows. The header ends at 14 + 22 = 36, the title at 66,
        // the rows at 68 + 36 = 104 and 106 + 36 = 142, and the result is 142 + 14 + 72 = 228.
        int y = cardInsetY;
        if (apply) {
            m_header->setGeometry(cardInsetX, y, inner, headerHeight);
        }
        y += headerHeight;
        // Stays true until a title or row has been placed, so no gap comes between the header and
        // what follows it.
        bool first = true;
        for (const Block& block : m_blocks) {
            if (!block.title.isEmpty()) {
                if (!first) {
                    y += rowSpacing;
                }
                if (apply) {
                    m_titleRects.append(QRect(cardInsetX + 8, y + 10, inner - 16, 16));
                }
                y += listTitleHeight;
                first = false;
            }
            for (QWidget* item : block.items) {
                if (!first) {
                    y += rowSpacing;
                }
                if (apply) {
                    item->setGeometry(cardInsetX, y, inner, rowHeight);
                }
                y += rowHeight;
                first = false;
            }
        }
        return y + cardInsetY + bottomInset;
    }
    // n columns need n * 150 + (n - 1) * 12 pixels, hence the added spacing on both sides of the
    // division. A width of 500 gives 512 / 162 = 3 columns of (500 - 24) / 3 = 158. A width of 300
    // gives one column, capped at 176, with the rest left blank.
    const int columns = std::max(1, (width + gridSpacing) / (tileMin + gridSpacing));
    const int tileWidth = std::max(1, std::min(tileMax, (width - gridSpacing * (columns - 1)) / columns));
    int y = 0;
    bool firstBlock = true;
    for (const Block& block : m_blocks) {
        if (!firstBlock) {
            y += sectionSpacing;
        }
        firstBlock = false;
        if (!block.title.isEmpty()) {
            if (apply) {
                m_titleRects.append(QRect(0, y, width, 18));
            }
            y += 18 + titleSpacing;
        }
        for (int i = 0; i < block.items.size(); ++i) {
            const int column = i % columns;
            const int row = i / columns;
            if (apply) {
                block.items[i]->setGeometry(column * (tileWidth + gridSpacing),
                                            y + row * (tileHeight + gridSpacing), tileWidth, tileHeight);
            }
        }
        // Rounds up to whole rows: 7 tiles in 3 columns make (7 + 2) / 3 = 3 rows, or 3 * 158 + 2
        // * 12 = 498 pixels.
        const int rows = int((block.items.size() + columns - 1) / columns);
        y += rows * tileHeight + std::max(0, rows - 1) * gridSpacing;
    }
    return y + bottomInset;
}

int UploadFilesView::heightForWidth(int width) const {
    return layoutItems(width, false);
}

QSize UploadFilesView::sizeHint() const {
    // Before the widget has a width, 500 serves as an assumed one, so that the height is still
    // meaningful.
    return {width() > 0 ? width() : 500, layoutItems(width() > 0 ? width() : 500, false)};
}

void UploadFilesView::resizeEvent(QResizeEvent*) {
    layoutItems(width(), true);
}

void UploadFilesView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_header && !m_blocks.isEmpty()) {
        // Measuring again without the bottom inset gives the lower edge of the card. The items are
        // child widgets and paint above it.
        const int bottom = layoutItems(width(), false) - bottomInset;
        const QPainterPath card = roundedRect(QRectF(0.5, 0.5, width() - 1, bottom - 1), 14);
        painter.fillPath(card, UploadColors::uploadCardFill(Palette::isDark()));
        painter.strokePath(card, QPen(hairline(), 1));
    }
    painter.setPen(Palette::label());
    painter.setFont(Fonts::system(m_header ? 12 : 13, QFont::Bold));
    // Counts titled blocks only, because layoutItems records no rectangle for an untitled one.
    // Advancing it for those too would shift later titles into wrong places.
    int index = 0;
    for (const Block& block : m_blocks) {
        if (block.title.isEmpty()) {
            continue;
        }
        if (index < m_titleRects.size()) {
            painter.drawText(m_titleRects[index], Qt::AlignLeft | Qt::AlignVCenter, block.title);
        }
        ++index;
    }
}
