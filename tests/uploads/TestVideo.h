#pragma once

#include <QString>

// Writes a small MP4 (MPEG-4 Part 2, 10 frames a second) of `frames` frames of one solid red, with a display
// matrix asking for `rotation` degrees clockwise; a few kilobytes. False when libav cannot.
bool writeTestVideo(const QString& path, int width, int height, int frames, int rotation = 0);
