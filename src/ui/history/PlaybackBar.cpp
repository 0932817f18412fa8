/*
 * Draws one recording's play control, progress line and time label, and keeps them in step with a
 * player that other entries share. A click only goes to the player; the player's signals then lead
 * to refresh(), which reads its state again. Both the line and the label get their numbers from
 * progressOf(), so they agree on whether this recording is the player's current one and how long
 * it is. The player is held by reference and must outlive the bar.
 */
#include "ui/history/PlaybackBar.h"

#include "core/BrandColors.h"
#include "core/InterfaceLanguage.h"
#include "ui/history/HistoryAudio.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

struct Progress {
    double elapsed = 0;
    double duration = 0;
    bool active = false;
};

// While the player holds another recording, this one stands at 0 with the length stored in the
// entry, 12,500 ms giving 12.5 s. Once it is the player's own, the stored length still serves
// until the player reports a duration above 0.
Progress progressOf(const DesktopHistoryAudio& audio, const HistoryEntry& entry) {
    const double fallback = entry.audioMs / 1000.0;
    if (audio.playingID() != entry.id) {
        return {0, fallback, false};
    }
    return {audio.elapsed(), audio.duration() > 0 ? audio.duration() : fallback, true};
}

class ProgressLine : public QWidget {
public:
    explicit ProgressLine(HistoryPlaybackBar* bar)
        : QWidget(bar)
        , m_bar(bar) {
        setFixedHeight(3);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF track(rect());
        painter.fillPath(capsule(track), Palette::label(0.1));
        const double fraction = m_bar->fraction();
        if (fraction > 0) {
            painter.fillPath(capsule(QRectF(0, 0, track.width() * fraction, track.height())), Palette::ink());
        }
    }

private:
    // The bar is also the parent, so this pointer stays valid for as long as the line exists.
    HistoryPlaybackBar* m_bar;
};

} // namespace

HistoryPlaybackBar::HistoryPlaybackBar(const HistoryEntry& entry, DesktopHistoryAudio& audio, QWidget* parent)
    : QWidget(parent)
    , m_entry(entry)
    , m_audio(audio) {
    setObjectName(u"history-playback"_s);
    setFixedHeight(40);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(12);
    m_play = new CircleButton(u"play.fill"_s, 28, 13, this);
    m_play->setObjectName(u"history-play"_s);
    m_line = new ProgressLine(this);
    m_time = new QLabel(this);
    m_time->setObjectName(u"history-progress"_s);
    m_time->setFont(Fonts::system(12));
    m_time->setForegroundRole(QPalette::PlaceholderText);
    m_download = new CircleButton(u"arrow.down.to.line"_s, 28, 12.5, this);
    m_download->setObjectName(u"history-download"_s);
    const QString downloadText = InterfaceLanguage::localized(u"Download recording"_s, u"下载录音"_s);
    m_download->setToolTip(downloadText);
    m_download->setAccessibleName(downloadText);
    // Plain buttons: the glyph alone, a faint disc only while pressed.
    m_play->setFill(nullptr, 0.08, true);
    m_download->setFill(nullptr, 0.08, true);
    row->addWidget(m_play);
    row->addWidget(m_line, 1);
    row->addWidget(m_time);
    row->addWidget(m_download);

    connect(m_play, &QAbstractButton::clicked, this, [this] { m_audio.toggle(m_entry.id); });
    connect(m_download, &QAbstractButton::clicked, this, [this] { m_audio.download(m_entry, window()); });
    connect(&m_audio, &DesktopHistoryAudio::stateChanged, this, &HistoryPlaybackBar::refresh);
    connect(&m_audio, &DesktopHistoryAudio::positionChanged, this, &HistoryPlaybackBar::refresh);
    refresh();
}

double HistoryPlaybackBar::fraction() const {
    const Progress p = progressOf(m_audio, m_entry);
    // An infinite duration gets past the > 0 test in progressOf(), and a zero or non-finite value
    // would spoil the division, so these cases count as no progress. Otherwise 3 of 12 s gives
    // 0.25, and 12.1 of 12 s is held at 1.
    if (!std::isfinite(p.duration) || p.duration <= 0 || !std::isfinite(p.elapsed)) {
        return 0;
    }
    return std::clamp(p.elapsed / p.duration, 0.0, 1.0);
}

QString HistoryPlaybackBar::timeText() const {
    const Progress p = progressOf(m_audio, m_entry);
    if (!p.active) {
        return DesktopHistoryAudio::durationText(p.duration);
    }
    return DesktopHistoryAudio::durationText(std::min(std::max(p.duration, 0.0), p.elapsed)) + u" / "_s +
           DesktopHistoryAudio::durationText(p.duration);
}

void HistoryPlaybackBar::refresh() {
    const bool playing = m_audio.isPlaying(m_entry.id);
    m_play->setSymbol(playing ? u"pause.fill"_s : u"play.fill"_s);
    const QString playText = playing ? InterfaceLanguage::localized(u"Pause"_s, u"暂停"_s)
                                     : InterfaceLanguage::localized(u"Play recording"_s, u"播放录音"_s);
    m_play->setToolTip(playText);
    m_play->setAccessibleName(playText);
    m_time->setText(timeText());
    // Only asks for a repaint; the line reads fraction() when it paints, so no value has to be
    // handed over.
    m_line->update();
}

void HistoryPlaybackBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half the pen width, so the 1-pixel outline lies wholly inside the widget; at 40
    // high it runs from 0.5 to 39.5.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = capsule(box);
    painter.fillPath(shape, Palette::playbackBarBackground.color());
    painter.setPen(QPen(Palette::label(0.08), 1));
    painter.drawPath(shape);
}
