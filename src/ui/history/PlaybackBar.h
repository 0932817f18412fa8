#pragma once

#include "history/HistoryEntry.h"

#include <QWidget>

class CircleButton;
class DesktopHistoryAudio;
class QLabel;

// Play/pause, the progress line with "position / length" and the download button of one entry's recording,
// on a capsule 40 high. Follows the shared player. Main thread.
class HistoryPlaybackBar : public QWidget {
    Q_OBJECT

public:
    HistoryPlaybackBar(const HistoryEntry& entry, DesktopHistoryAudio& audio, QWidget* parent = nullptr);

    CircleButton* playButton() const { return m_play; }
    CircleButton* downloadButton() const { return m_download; }
    QString timeText() const;
    // Elapsed over length, 0…1.
    double fraction() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    HistoryEntry m_entry;
    DesktopHistoryAudio& m_audio;
    CircleButton* m_play;
    CircleButton* m_download;
    QWidget* m_line;
    QLabel* m_time;
};
