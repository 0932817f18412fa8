#pragma once

#include "platform/FileReveal.h"

// Reveals files through the freedesktop file manager interface (org.freedesktop.FileManager1.ShowItems on
// the session bus), which Nautilus, Dolphin, Nemo, Thunar and others serve; where no file manager answers,
// the file's folder is opened with the desktop's handler for folders instead.
class FileManagerReveal final : public FileReveal {
public:
    void reveal(const QString& path) override;
};
