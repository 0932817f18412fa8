/*
 * Lays a preview of one uploaded file over the host widget and keeps it in step with an
 * UploadSpaceController. The presenter holds the current controller and announces a change of it;
 * the host then binds to that controller and listens to its token and presentation signals. On
 * each of them the host looks the quick look token up in the presentation and creates, updates or
 * removes the overlay. The overlay's buttons and backdrop just call the controller, so stepping
 * and closing come back through the same signals. Videos are stopped before their widgets are
 * dropped, because the widgets are deleted later.
 */
#include "ui/uploads/QuickLookOverlayHost.h"

#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "core/Symbols.h"
#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/PageControls.h"
#include "ui/uploads/PreviewImage.h"
#include "ui/uploads/VideoView.h"
#include "uploads/UploadByteFormatter.h"
#include "uploads/UploadLocalCopies.h"
#include "uploads/UploadSpaceController.h"
#include "uploads/UploadThumbnailCache.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;
using VelmoraUpload::File;

// ---- presenter

UploadQuickLookPresenter& UploadQuickLookPresenter::shared() {
    // Created on first use and not deleted here, so hosts that keep a reference to it need not
    // care about the order of destruction at exit.
    static auto* presenter = new UploadQuickLookPresenter;
    return *presenter;
}

UploadSpaceController* UploadQuickLookPresenter::controller() const {
    return m_controller;
}

// Attaching the controller already held emits nothing. This matters because controllerChanged
// makes a host close its open preview and bind again.
void UploadQuickLookPresenter::attach(UploadSpaceController* controller) {
    if (m_controller != controller) {
        m_controller = controller;
        Q_EMIT controllerChanged();
    }
}

// Only the controller now attached can detach itself. If A was attached and B has since replaced
// it, a late detach from A leaves B in place.
void UploadQuickLookPresenter::detach(UploadSpaceController* controller) {
    if (m_controller && m_controller == controller) {
        m_controller = nullptr;
        Q_EMIT controllerChanged();
    }
}

namespace {

// Stops every video inside `widget` at once (its deletion may come a turn later).
void stopVideos(QWidget* widget) {
    if (!widget) {
        return;
    }
    // The search covers descendants at any depth, so it works for a single preview area and for
    // the whole overlay. The widget itself is not tested.
    for (UploadVideoView* video : widget->findChildren<UploadVideoView*>()) {
        video->stop();
    }
}

// Previous and next: a white disc with a chevron, dimmed and inert at the ends.
class NavButton : public QAbstractButton {
public:
    NavButton(QString symbol, QWidget* parent)
        : QAbstractButton(parent)
        , m_symbol(std::move(symbol)) {
        ButtonKeys::pressOnReturn(this);
        setFixedSize(34, 34);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor disc(Qt::white);
        disc.setAlphaF(isEnabled() ? 0.95 : 0.35);
        painter.setBrush(disc);
        painter.drawEllipse(QRectF(rect()));
        QColor ink(Qt::black);
        ink.setAlphaF(isEnabled() ? 0.85 : 0.35);
        Symbols::paint(painter, m_symbol, QRectF(rect()).adjusted(11, 11, -11, -11), ink);
        FocusRing::paint(painter, this, QRectF(rect()), height() / 2.0);
    }
    // Limits clicks to the disc of radius 17. A corner of the square is about 24 from the centre,
    // so an enabled button ignores a press there and the overlay receives it as a press on the
    // backdrop.
    bool hitButton(const QPoint& pos) const override {
        return QLineF(QPointF(pos), QRectF(rect()).center()).length() <= width() / 2.0;
    }

private:
    QString m_symbol;
};

// The card's close button: an xmark on a translucent white disc.
class CloseButton : public QAbstractButton {
public:
    explicit CloseButton(QWidget* parent)
        : QAbstractButton(parent) {
        ButtonKeys::pressOnReturn(this);
        setFixedSize(28, 28);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 41));
        painter.drawEllipse(QRectF(rect()));
        Symbols::paint(painter, u"xmark"_s, QRectF(rect()).adjusted(9, 9, -9, -9),
                       QColor(255, 255, 255, 235));
        FocusRing::paint(painter, this, QRectF(rect()), height() / 2.0);
    }
    // The same round test with a radius of 14. A press in a corner passes through the title bar to
    // the card, which accepts it, so nothing closes.
    bool hitButton(const QPoint& pos) const override {
        return QLineF(QPointF(pos), QRectF(rect()).center()).length() <= width() / 2.0;
    }
};

// Copy link: white text on a translucent rounded rectangle.
class CopyButton : public QAbstractButton {
public:
    explicit CopyButton(QWidget* parent)
        : QAbstractButton(parent) {
        ButtonKeys::pressOnReturn(this);
        setFixedHeight(26);
        setCursor(Qt::PointingHandCursor);
    }
    // Must measure with the font that paintEvent draws with, or the text no longer fits the
    // button. The 24 points are 12 on each side: a text 57.2 wide gives 58 + 24 = 82.
    QSize sizeHint() const override {
        return {int(std::ceil(QFontMetricsF(Fonts::system(12, QFont::Medium)).horizontalAdvance(text()))) +
                    24,
                26};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(roundedRect(rect(), 7), QColor(255, 255, 255, 36));
        painter.setPen(Qt::white);
        painter.setFont(Fonts::system(12, QFont::Medium));
        painter.drawText(rect(), Qt::AlignCenter, text());
        FocusRing::paint(painter, this, QRectF(rect()), 7);
    }
};

// The soft shadow of a rounded rectangle of `size` (black at `opacity`, blurred over about `radius`): drawn
// at a quarter of the size, blurred there and drawn back enlarged, which softens it once more. The image has
// a margin of twice the radius on every side.
QImage roundedShadow(const QSize& size, double cornerRadius, double radius, double opacity) {
    constexpr int scale = 4;
    // Counted in pixels of the small image. A radius of 20 gives ceil(40 / 4) = 10, which is 40
    // points after enlarging.
    const int margin = int(std::ceil(2 * radius / scale));
    // The integer division drops a remainder, while the rectangle filled below keeps its exact
    // size. A width of 602 gives 150 + 20 = 170 pixels here and a rectangle 150.5 wide inside
    // them.
    const QSize small(size.width() / scale + 2 * margin, size.height() / scale + 2 * margin);
    QImage image(small, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(
            roundedRect(QRectF(margin, margin, size.width() / double(scale), size.height() / double(scale)),
                        cornerRadius / scale),
            QColor::fromRgbF(0, 0, 0, float(opacity)));
    }
    // Three box passes each way come close to a Gaussian.
    const int box = std::max(1, int(std::round(radius / scale / 2)));
    // The shadow is pure black, so its alpha values are all that needs blurring. They are kept row
    // after row, the pixel (x, y) at y * width + x.
    QList<int> alpha(small.width() * small.height());
    for (int y = 0; y < small.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < small.width(); ++x) {
            alpha[y * small.width() + x] = qAlpha(line[x]);
        }
    }
    // Blurs `count` lines of `length` values in place; `step` leads to the next value in a line
    // and `stride` to the start of the next line. With a radius of 20 the box is round(2.5) = 3,
    // so each value becomes the mean of 7 neighbours. Three passes spread it by 9 pixels, just
    // inside the margin of 10; a larger box or more passes would need a larger margin.
    const auto pass = [&](int length, int count, int step, int stride) {
        // A copy of the line is needed because the results overwrite `alpha`. Without it, each
        // mean would take in neighbours that are already blurred.
        QList<int> line(length);
        for (int i = 0; i < count; ++i) {
            const int start = i * stride;
            for (int k = 0; k < length; ++k) {
                line[k] = alpha[start + k * step];
            }
            for (int k = 0; k < length; ++k) {
                int sum = 0;
                for (int d = -box; d <= box; ++d) {
                    // Positions beyond the ends repeat the outermost value, so the divisor can
                    // stay the same for every pixel.
                    sum += line[std::clamp(k + d, 0, length - 1)];
                }
                alpha[start + k * step] = sum / (2 * box + 1);
            }
        }
    };
    for (int round = 0; round < 3; ++round) {
        // First along the rows, where neighbours are 1 apart, then along the columns, where they
        // are one image width apart. Blurring the two directions in turn gives the same kind of
        // result as a square window with far fewer additions.
        pass(small.width(), small.height(), 1, small.width());
        pass(small.height(), small.width(), small.width(), 1);
    }
    for (int y = 0; y < small.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < small.width(); ++x) {
            // Black has zero colour channels at any alpha, so the value is also valid in the
            // premultiplied format without conversion.
            line[x] = qRgba(0, 0, 0, alpha[y * small.width() + x]);
        }
    }
    return image.scaled(small * scale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The card: dark, rounded, shadowed (the overlay draws the shadow behind it); it takes clicks so that they
// never reach the backdrop.
class Card : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(roundedRect(rect(), 18), UploadColors::uploadPreviewPanelFill());
    }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
};

// The rounded area behind the preview, in the colour of the file's kind.
class PreviewArea : public QWidget {
public:
    // Chooses the content once, at construction: a player for a video with a remote address, an
    // image view for an image type, otherwise the symbol of the kind. A video without a remote
    // address goes on to the type test and normally ends at the symbol.
    PreviewArea(const File& file, QWidget* parent)
        : QWidget(parent)
        , m_kind(UploadGrouping::visualKind(file)) {
        setObjectName(u"upload-preview-area"_s);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        const std::optional<QUrl> remote = UploadLocalCopies::remoteURL(file.url);
        if (m_kind == UploadGrouping::VisualKind::video && remote) {
            layout->addWidget(new UploadVideoView(*remote, this, file.size));
        } else if (file.type.startsWith(u"image/"_s)) {
            layout->addWidget(new UploadPreviewImage(file, this));
        } else {
            m_symbolOnly = true;
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool dark = Palette::isDark();
        painter.fillPath(roundedRect(rect(), 10), UploadKindStyle::fill(m_kind, dark));
        if (m_symbolOnly) {
            // A square of 46 centred in the area: at a width of 400 it starts at 200 - 23 = 177.
            const QRectF symbol(width() / 2.0 - 23, height() / 2.0 - 23, 46, 46);
            Symbols::paint(painter, UploadKindStyle::symbol(m_kind), symbol,
                           UploadKindStyle::tint(m_kind, dark));
        }
    }

private:
    UploadGrouping::VisualKind m_kind;
    bool m_symbolOnly = false;
};

// The title bar: close at the leading edge, the counter at the trailing one, the name centred between them
// (72 points clear of either edge), cut in the middle.
class TitleBar : public QWidget {
public:
    TitleBar(QLabel* name, QWidget* parent)
        : QWidget(parent)
        , m_name(name) {
        setFixedHeight(42);
        // The bar takes over the label and places it by hand, outside the row layout. In that
        // layout the name would be centred between the close button and the counter, whose widths
        // differ, and not on the bar.
        m_name->setParent(this);
        m_name->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setName(const QString& name) {
        m_full = name;
        elide();
    }

protected:
    void resizeEvent(QResizeEvent*) override { elide(); }

private:
    // Cuts from the full name each time, so a wider bar brings back letters that a narrow one had
    // dropped. The box keeps 72 + 12 = 84 points free on each side: a bar of 600 leaves 432, and
    // one below 168 leaves an empty box. The accessible name stays uncut.
    void elide() {
        const QRect box(72 + 12, 0, std::max(0, width() - 2 * (72 + 12)), height());
        m_name->setGeometry(box);
        m_name->setText(QFontMetricsF(m_name->font()).elidedText(m_full, Qt::ElideMiddle, box.width()));
        m_name->setAccessibleName(m_full);
    }

    QLabel* m_name;
    QString m_full;
};

} // namespace

// ---- overlay

QuickLookOverlay::QuickLookOverlay(UploadSpaceController& controller, QWidget* parent)
    : QWidget(parent)
    , m_controller(&controller) {
    setObjectName(u"upload-quicklook"_s);
    // Mouse events end at the overlay and do not travel on to the host and the widgets that
    // contain it.
    setAttribute(Qt::WA_NoMousePropagation);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 16, 10, 16);
    row->setSpacing(14);
    m_previous = new NavButton(u"chevron.left"_s, this);
    m_previous->setObjectName(u"upload-preview-prev"_s);
    m_next = new NavButton(u"chevron.right"_s, this);
    m_next->setObjectName(u"upload-preview-next"_s);
    m_card = new Card(this);
    m_card->setObjectName(u"upload-preview-card"_s);
    row->addWidget(m_previous);
    row->addWidget(m_card, 1);
    row->addWidget(m_next);

    auto* column = new QVBoxLayout(m_card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Created without a parent because TitleBar adopts it. showFile relies on that when it casts
    // the label's parent back to TitleBar.
    m_name = new QLabel;
    m_name->setObjectName(u"upload-preview-name"_s);
    m_name->setFont(Fonts::system(13, QFont::DemiBold));
    m_name->setStyleSheet(u"color: white"_s);
    m_name->setAlignment(Qt::AlignCenter);
    auto* title = new TitleBar(m_name, m_card);
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(12, 0, 12, 0);
    m_close = new CloseButton(title);
    m_close->setObjectName(u"upload-preview-close"_s);
    m_close->setAccessibleName(InterfaceLanguage::localized(u"Close"_s, u"关闭"_s));
    titleRow->addWidget(m_close);
    titleRow->addStretch(1);
    m_counter = new QLabel(title);
    m_counter->setObjectName(u"upload-preview-counter"_s);
    m_counter->setFont(Fonts::system(12));
    m_counter->setStyleSheet(u"color: rgba(255, 255, 255, 153)"_s);
    m_counter->setAttribute(Qt::WA_TransparentForMouseEvents);
    titleRow->addWidget(m_counter);
    column->addWidget(title);

    // A lasting place for the preview area, which is replaced for each file. The column around it
    // is not touched by the exchange.
    m_areaHolder = new QWidget(m_card);
    auto* holder = new QVBoxLayout(m_areaHolder);
    holder->setContentsMargins(14, 0, 14, 0);
    column->addWidget(m_areaHolder, 1);

    auto* info = new QWidget(m_card);
    info->setFixedHeight(44);
    auto* infoRow = new QHBoxLayout(info);
    infoRow->setContentsMargins(16, 0, 16, 0);
    m_info = new QLabel(info);
    m_info->setObjectName(u"upload-preview-info"_s);
    m_info->setFont(Fonts::system(12));
    m_info->setStyleSheet(u"color: rgba(255, 255, 255, 166)"_s);
    infoRow->addWidget(m_info);
    infoRow->addStretch(1);
    m_copy = new CopyButton(info);
    m_copy->setObjectName(u"upload-preview-copy"_s);
    infoRow->addWidget(m_copy);
    column->addWidget(info);

    // The handlers change nothing in the overlay themselves. The host reacts to the controller's
    // token signal and then calls showFile or takes the overlay down.
    connect(m_previous, &QAbstractButton::clicked, this, [this] {
        if (m_controller) {
            m_controller->stepQuickLook(-1);
        }
    });
    connect(m_next, &QAbstractButton::clicked, this, [this] {
        if (m_controller) {
            m_controller->stepQuickLook(1);
        }
    });
    connect(m_close, &QAbstractButton::clicked, this, [this] {
        if (m_controller) {
            m_controller->setQuickLookToken(std::nullopt);
        }
    });
    connect(m_copy, &QAbstractButton::clicked, this, [this] {
        // The list belongs to the controller and may have changed since showFile stored the index,
        // so the index is checked against the list as it is now.
        if (m_controller && m_index >= 0 && m_index < m_controller->presentation().flatFiles.size()) {
            m_controller->copyLink(m_controller->presentation().flatFiles[m_index]);
        }
    });
    connect(&controller, &UploadSpaceController::copiedTokenChanged, this, &QuickLookOverlay::refreshTexts);
    // Queued, so the texts are rebuilt from the event loop, after the slots connected directly to
    // languageChanged have run.
    connect(&AppState::shared(), &AppState::languageChanged, this, &QuickLookOverlay::refreshTexts,
            Qt::QueuedConnection);
}

// Shows the file at `index` of the controller's flat list; an index outside the list leaves the
// overlay as it was. Called again for the same file it keeps the preview and renews the name and
// texts.
void QuickLookOverlay::showFile(qsizetype index) {
    if (!m_controller) {
        return;
    }
    const QList<File>& files = m_controller->presentation().flatFiles;
    if (index < 0 || index >= files.size()) {
        return;
    }
    const File& file = files[index];
    m_index = index;
    // The token decides, not the index. If other uploads move the shown file from index 3 to 5,
    // the counter changes while its zoom or playback goes on.
    if (file.token != m_token || !m_area) {
        // Each file gets a fresh preview: zoom and player never carry over.
        m_token = file.token;
        if (m_area) {
            stopVideos(m_area);
            // Deletion waits for the event loop, so the old area is hidden first; otherwise the
            // layout would give both areas room until then.
            m_area->hide();
            m_area->deleteLater();
        }
        m_area = new PreviewArea(file, m_areaHolder);
        m_areaHolder->layout()->addWidget(m_area);
        m_area->show();
    }
    static_cast<TitleBar*>(m_name->parentWidget())->setName(file.name);
    refreshTexts();
}

// Rebuilds everything that depends on position, time, language or the copied token. It also runs
// from signals, so it checks the stored index itself and does nothing when that is out of range.
void QuickLookOverlay::refreshTexts() {
    if (!m_controller || m_index < 0 || m_index >= m_controller->presentation().flatFiles.size()) {
        return;
    }
    const File& file = m_controller->presentation().flatFiles[m_index];
    const qsizetype total = m_controller->presentation().flatFiles.size();
    const qsizetype position = m_index + 1;
    m_counter->setText(u"%1 / %2"_s.arg(position).arg(total));
    // Positions count from 1. The first of three files reads "1 / 3", with previous disabled and
    // next enabled; a single file disables both.
    m_previous->setEnabled(position > 1);
    m_next->setEnabled(position < total);
    const bool chinese = AppState::shared().language().isChinese();
    const qint64 now = m_controller->referenceNow();
    m_info->setText(uploadByteFormatter(file.size) + u" · "_s +
                    UploadGrouping::expiryLabel(now, chinese, file.exp) + u" · "_s +
                    UploadGrouping::dateLabel(now, m_controller->calendar(), chinese,
                                              InterfaceLanguage::locale(), file.at));
    m_copy->setText(m_controller->copiedToken() == file.token
                        ? InterfaceLanguage::localized(u"Copied"_s, u"已复制"_s)
                        : InterfaceLanguage::localized(u"Copy link"_s, u"复制链接"_s));
    m_copy->updateGeometry();
}

void QuickLookOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 115));
    // The card's shadow: black at 0.35, blurred over 20 points, 8 points down.
    const QSize size = m_card->size();
    if (size.isEmpty()) {
        return;
    }
    // The blur is too costly to repeat on every repaint, so the image is kept until the card's
    // size changes. Size is a sufficient key because the other arguments are constant.
    if (m_shadow.isNull() || m_shadowSize != size) {
        m_shadow = roundedShadow(size, 18, 20, 0.35);
        m_shadowSize = size;
    }
    // Half the difference in size centres the shadow on the card, whatever rounding went into the
    // image. A card of 602 x 402 gets an image of 680 x 480 and so an offset of 39 both ways.
    const QPointF offset((m_shadow.width() - size.width()) / 2.0, (m_shadow.height() - size.height()) / 2.0);
    painter.drawImage(QPointF(m_card->pos()) - offset + QPointF(0, 8), m_shadow);
}

void QuickLookOverlay::mousePressEvent(QMouseEvent* event) {
    // Set anew by each press that reaches the overlay, so one with another button clears it. A
    // press on the card is accepted there and leaves the flag false.
    m_pressedOnBackdrop = event->button() == Qt::LeftButton;
    event->accept();
}

void QuickLookOverlay::mouseReleaseEvent(QMouseEvent* event) {
    // A click on the backdrop (not on the card or the buttons, which take their own clicks) closes.
    if (m_pressedOnBackdrop && event->button() == Qt::LeftButton &&
        rect().contains(event->position().toPoint()) && m_controller) {
        m_controller->setQuickLookToken(std::nullopt);
    }
    m_pressedOnBackdrop = false;
    event->accept();
}

// ---- host

UploadQuickLookOverlayHost::UploadQuickLookOverlayHost(QWidget* parent)
    : UploadQuickLookOverlayHost(UploadQuickLookPresenter::shared(), parent) {}

UploadQuickLookOverlayHost::UploadQuickLookOverlayHost(UploadQuickLookPresenter& presenter, QWidget* parent)
    : QWidget(parent)
    , m_presenter(presenter) {
    setObjectName(u"upload-quicklook-overlay"_s);
    hide();
    connect(&m_presenter, &UploadQuickLookPresenter::controllerChanged, this,
            &UploadQuickLookOverlayHost::bind);
    // A controller may have been attached before this host existed, and no signal would announce
    // it now.
    bind();
}

// Moves the host to the presenter's current controller. The stored connections are exactly those
// made to the former one, so the connection to the presenter itself survives.
void UploadQuickLookOverlayHost::bind() {
    for (const QMetaObject::Connection& connection : std::as_const(m_connections)) {
        disconnect(connection);
    }
    m_connections.clear();
    m_bound = m_presenter.controller();
    // The open overlay was built for the former controller. It has to go before evaluate runs,
    // because evaluate reuses any overlay it finds.
    present(nullptr);
    if (m_bound) {
        m_connections.append(connect(m_bound, &UploadSpaceController::quickLookTokenChanged, this,
                                     &UploadQuickLookOverlayHost::evaluate));
        m_connections.append(connect(m_bound, &UploadSpaceController::presentationChanged, this,
                                     &UploadQuickLookOverlayHost::evaluate));
        // Runs inside the controller's destruction, when its UploadSpaceController part is already
        // gone. It therefore closes the preview directly; evaluate would call methods of that
        // part.
        m_connections.append(connect(
            m_bound, &QObject::destroyed, this, [this] { present(nullptr); }, Qt::DirectConnection));
    }
    // The new controller may already have a token set, in which case the preview opens at once.
    evaluate();
}

// Brings the preview in line with the controller's token and presentation. It can be called at any
// time and as often as needed, since an unchanged state just refreshes the texts.
void UploadQuickLookOverlayHost::evaluate() {
    UploadSpaceController* controller = m_bound;
    if (!controller || !controller->quickLookToken()) {
        present(nullptr);
        return;
    }
    const UploadGrouping::Presentation& presentation = controller->presentation();
    const auto found = presentation.indexByToken.constFind(*controller->quickLookToken());
    // A file that left the presentation hides the preview; the token stays as it is.
    if (found == presentation.indexByToken.cend() || *found < 0 || *found >= presentation.flatFiles.size()) {
        present(nullptr);
        return;
    }
    // One overlay serves all files while the preview stays open, so stepping from file to file
    // exchanges just the area inside it.
    auto* overlay = qobject_cast<QuickLookOverlay*>(m_preview.data());
    if (!overlay) {
        overlay = new QuickLookOverlay(*controller, this);
        present(overlay);
    }
    overlay->showFile(*found);
}

// Makes `preview` the one shown widget and retires the former one; null closes the preview.
// Passing the widget already shown does not retire it.
void UploadQuickLookOverlayHost::present(QWidget* preview) {
    if (m_preview && m_preview != preview) {
        stopVideos(m_preview);
        m_preview->hide();
        // The call may come from a click on the overlay's own close button, through the
        // controller's signal. Deleting at once would destroy that button while its handler is
        // still running.
        m_preview->deleteLater();
    }
    m_preview = preview;
    if (preview) {
        preview->setParent(this);
        preview->setGeometry(rect());
        preview->show();
        show();
        // Puts the host above its sibling widgets, which would otherwise cover the preview if they
        // were stacked later.
        raise();
    } else {
        // Without a preview the host must not stay visible, or it would lie over the widgets below
        // and take their clicks.
        hide();
    }
}

// The host has no layout, so the preview follows its size by hand.
void UploadQuickLookOverlayHost::resizeEvent(QResizeEvent*) {
    if (m_preview) {
        m_preview->setGeometry(rect());
    }
}
