/*
 * Hands out one shared, read-only set of bundle identifiers, in which membership is an exact,
 * case-sensitive string match.
 */
#include "cleanup/TerminalBundleIDs.h"

using namespace Qt::Literals::StringLiterals;

const QSet<QString>& terminalBundleIDs() {
    static const QSet<QString> ids = {
        u"com.apple.Terminal"_s,    u"com.googlecode.iterm2"_s, u"dev.warp.Warp-Stable"_s,
        u"com.mitchellh.ghostty"_s, u"com.microsoft.VSCode"_s,  u"com.todesktop.230313mzl4w4u92"_s,
    };
    return ids;
}
