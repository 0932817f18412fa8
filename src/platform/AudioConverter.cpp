#include "platform/AudioConverter.h"

#include <soxr.h>

AudioConverter::AudioConverter(double inputRate, double outputRate)
    : m_inputRate(inputRate)
    , m_outputRate(outputRate) {
    if (!(inputRate > 0) || !(outputRate > 0)) {
        return;
    }
    // No dither: the same input always gives the same samples, and speech gains nothing from it.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    soxr_io_spec_t ioNoDither = io;
    ioNoDither.flags |= SOXR_NO_DITHER;
    // High quality with a minimum-phase filter, worked in transforms of at most 1024 points: the same pass
    // band and alias rejection as linear phase, but the first samples come out of the first 10 ms of input
    // instead of 40 ms, and later ones about 5 ms behind the input instead of 20 ms. Speech recognition does
    // not hear the phase.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_large_dft_size = 10;
    soxr_error_t error = nullptr;
    m_soxr = soxr_create(inputRate, outputRate, 1, &error, &ioNoDither, &quality, &runtime);
    if (error) {
        m_soxr = nullptr;
    }
}

AudioConverter::~AudioConverter() {
    if (m_soxr) {
        soxr_delete(m_soxr);
    }
}

QByteArray AudioConverter::process(const float* samples, qsizetype frames, qsizetype capacity) {
    if (!m_soxr || frames <= 0 || capacity <= 0) {
        return {};
    }
    QByteArray out(capacity * 2, Qt::Uninitialized);
    size_t used = 0;
    size_t produced = 0;
    const soxr_error_t error = soxr_process(m_soxr, samples, static_cast<size_t>(frames), &used, out.data(),
                                            static_cast<size_t>(capacity), &produced);
    if (error) {
        m_failed = true;
        return {};
    }
    if (produced == 0) {
        return {};
    }
    out.truncate(static_cast<qsizetype>(produced) * 2);
    return out;
}

QByteArray AudioConverter::flush(qsizetype capacity) {
    if (!m_soxr || capacity <= 0) {
        return {};
    }
    QByteArray out(capacity * 2, Qt::Uninitialized);
    qsizetype filled = 0;
    // An empty input marks the end; the filter then drains over one or more calls.
    while (filled < capacity) {
        size_t produced = 0;
        const soxr_error_t error = soxr_process(m_soxr, nullptr, 0, nullptr, out.data() + filled * 2,
                                                static_cast<size_t>(capacity - filled), &produced);
        if (error || produced == 0) {
            break;
        }
        filled += static_cast<qsizetype>(produced);
    }
    out.truncate(filled * 2);
    return out;
}
