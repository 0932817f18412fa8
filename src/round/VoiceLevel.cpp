/*
 * Turns chunks of microphone samples into one smoothed level and signals each step. update()
 * measures on the calling thread and passes only the resulting number on, so the sample buffer
 * need not outlive the call. On the main thread apply() blends it in, or drops it while
 * presentation is inactive.
 */
#include "round/VoiceLevel.h"

#include "base/SerialQueue.h"
#include "base/ThreadCheck.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtEndian>
#include <algorithm>
#include <cmath>

double pcmLevel(QByteArrayView pcm) {
    const qsizetype n = pcm.size() / 2;
    if (n == 0) {
        return 0;
    }
    const char* data = pcm.data();
    double sum = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const double sample = qFromLittleEndian<qint16>(data + 2 * i) / 32768.0;
        sum += sample * sample;
    }
    const double rms = std::sqrt(sum / static_cast<double>(n));
    if (!std::isfinite(rms) || rms <= 0) {
        return 0;
    }
    // An rms of 0.01 is -40 dB, which gives (-40 + 60) / 40 = 0.5.
    return std::clamp((20 * std::log10(rms) + 60) / 40, 0.0, 1.0);
}

VoiceLevel& VoiceLevel::shared() {
    VELMORA_ASSERT_MAIN_THREAD();
    static VoiceLevel* level = new VoiceLevel(QCoreApplication::instance());
    return *level;
}

VoiceLevel::VoiceLevel(QObject* parent)
    : QObject(parent) {}

void VoiceLevel::setPresentationActive(bool active) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_presentationActive == active) {
        return;
    }
    m_presentationActive = active;
    Q_EMIT presentationActiveChanged();
}

void VoiceLevel::update(QByteArrayView pcm) {
    const double value = pcmLevel(pcm);
    runOn(this, [this, value] { apply(value); });
}

void VoiceLevel::setLevel(double value) {
    VELMORA_ASSERT_MAIN_THREAD();
    m_level = std::clamp(value, 0.0, 1.0);
    Q_EMIT levelChanged();
}

void VoiceLevel::apply(double value) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_presentationActive) {
        return;
    }
    // From 0, a steady input of 1 gives 0.4, then 0.64, then 0.784.
    m_level = 0.6 * m_level + 0.4 * value;
    Q_EMIT levelChanged();
}
