/*
 * Hands out the installed FileReveal, else a static FileManagerReveal, which the first current()
 * builds even when another one is installed.
 */
#include "platform/FileReveal.h"

#include "platform/linux/FileManagerReveal.h"

#include <atomic>

namespace {
std::atomic<FileReveal*> installed{nullptr};
}

FileReveal& FileReveal::current() {
    static FileManagerReveal desktop;
    FileReveal* reveal = installed.load(std::memory_order_acquire);
    return reveal ? *reveal : desktop;
}

void FileReveal::setCurrent(FileReveal* reveal) {
    installed.store(reveal, std::memory_order_release);
}
