#pragma once

class QString;

// Shows a file in the desktop's file manager, selected in its folder. Main thread only; returns at once (the
// file manager is asked asynchronously).
class FileReveal {
public:
    virtual ~FileReveal() = default;

    virtual void reveal(const QString& path) = 0;

    static FileReveal& current();
    static void setCurrent(FileReveal* reveal); // nullptr restores the desktop's
};
