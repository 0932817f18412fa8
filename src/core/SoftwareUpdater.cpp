/*
 * Answers an update check with a fixed text: checkForUpdates() logs the request first, then hands
 * the text to the presenter if one is set.
 */
#include "core/SoftwareUpdater.h"

#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/InterfaceLanguage.h"

using namespace Qt::Literals::StringLiterals;

SoftwareUpdater& SoftwareUpdater::shared() {
    // Never destroyed, so it stays usable while other statics are torn down at exit.
    static SoftwareUpdater* updater = new SoftwareUpdater;
    return *updater;
}

void SoftwareUpdater::checkForUpdates() {
    VELMORA_ASSERT_MAIN_THREAD();
    SupportDiagnostics::log(u"update_check"_s, {{u"source"_s, u"system_packages"_s}});
    if (present) {
        present(packagedUpdatesText());
    }
}

QString SoftwareUpdater::packagedUpdatesText() {
    return InterfaceLanguage::localized(
        u"Velmora is updated with your system's packages. Use your package manager to get the latest version."_s,
        u"Velmora 随系统软件包更新。请使用软件包管理器获取最新版本。"_s);
}
