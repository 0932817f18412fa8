#pragma once

#include "platform/WavFile.h"

#include <QByteArray>
#include <optional>

// AIFF and AIFF-C files of uncompressed audio: a "FORM" container of "AIFF" or "AIFC" with a "COMM" chunk
// (channels, frames, bits, the rate as an 80-bit float) and an "SSND" chunk of big-endian samples of 8 to 32
// bits ("NONE"; "sowt" is little-endian, "fl32" 32-bit float). The samples come back as WavFile reads them
// (little-endian, 8-bit unsigned, 24-bit widened to 32). Sizes are checked against the data: a damaged file
// reads as nothing.
namespace AiffFile {

std::optional<WavFile::Audio> parse(const QByteArray& file);

} // namespace AiffFile
