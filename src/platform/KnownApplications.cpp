/*
 * Holds fixed lists of application identities, grouped by kind, and answers whether an identity
 * belongs to a group. Each Table keeps bundle IDs, matched exactly, apart from Linux identities,
 * matched in any case; the ordered lists stand beside the hash sets that answer contains(). Wider
 * tables are merged from narrower ones, so the command editors count both among the terminals and
 * among the code editors. Every table is a function-local static, built on the first call and
 * handed out by const reference.
 */
#include "platform/KnownApplications.h"

using namespace Qt::Literals::StringLiterals;

namespace KnownApplications {

// The sets are filled from the members, since the parameters have already been moved from when the
// body runs. Only the Linux identities are folded: "Alacritty" is stored as "alacritty" in
// m_folded but keeps its spelling in m_linuxIDs.
Table::Table(QStringList bundleIDs, QStringList linuxIDs)
    : m_bundleIDs(std::move(bundleIDs))
    , m_linuxIDs(std::move(linuxIDs)) {
    m_exact = QSet<QString>(m_bundleIDs.cbegin(), m_bundleIDs.cend());
    for (const QString& id : std::as_const(m_linuxIDs)) {
        m_folded.insert(id.toCaseFolded());
    }
}

// Copies the contents of the parts, in the order given, so a merged table does not depend on them
// afterwards. The pointers must not be null. The folded sets can be united as they are, because
// each part folded its own entries.
Table::Table(std::initializer_list<const Table*> parts) {
    for (const Table* part : parts) {
        m_bundleIDs += part->m_bundleIDs;
        m_linuxIDs += part->m_linuxIDs;
        m_exact.unite(part->m_exact);
        m_folded.unite(part->m_folded);
    }
    // The sets drop repeats by themselves; the lists would show an identity twice if two parts
    // named it.
    m_bundleIDs.removeDuplicates();
    m_linuxIDs.removeDuplicates();
}

// Compares whole identities, never prefixes. "ALACRITTY" is found among the terminals through its
// folded form, but "com.apple.terminal" is not, as the bundle ID has a capital T. An identity
// given in both lists, such as "com.mitchellh.ghostty", matches in any case.
bool Table::contains(const QString& identity) const {
    return m_exact.contains(identity) || m_folded.contains(identity.toCaseFolded());
}

// Folding joins only spellings that differ in case: "URxvt" also covers "urxvt", while "kgx" and
// "org.gnome.Console" each need an entry. A terminal that shows itself under a further name is not
// recognised until that name is added.
const Table& terminals() {
    static const Table table({u"com.apple.Terminal"_s, u"com.googlecode.iterm2"_s, u"dev.warp.Warp-Stable"_s,
                              u"com.mitchellh.ghostty"_s},
                             {
                                 // GNOME Terminal; its windows belong to the server process.
                                 u"org.gnome.Terminal"_s,
                                 u"gnome-terminal-server"_s,
                                 u"gnome-terminal"_s,
                                 // GNOME Console, also under its early name.
                                 u"org.gnome.Console"_s,
                                 u"kgx"_s,
                                 u"org.gnome.zbrown.KingsCross"_s,
                                 // Ptyxis, also as its first Flatpak and its nightly build.
                                 u"org.gnome.Ptyxis"_s,
                                 u"org.gnome.Ptyxis.Devel"_s,
                                 u"app.devsuite.Ptyxis"_s,
                                 u"ptyxis"_s,
                                 u"org.kde.konsole"_s,
                                 u"konsole"_s,
                                 u"kitty"_s,
                                 u"Alacritty"_s,
                                 u"org.alacritty.Alacritty"_s,
                                 u"org.wezfurlong.wezterm"_s,
                                 u"wezterm"_s,
                                 u"foot"_s,
                                 u"footclient"_s,
                                 u"org.codeberg.dnkl.foot"_s,
                                 u"org.codeberg.dnkl.footclient"_s,
                                 u"xterm"_s,
                                 u"UXTerm"_s,
                                 // rxvt-unicode (urxvt, urxvtc): WM_CLASS "urxvt", "URxvt".
                                 u"URxvt"_s,
                                 u"com.gexperts.Tilix"_s,
                                 u"tilix"_s,
                                 u"terminator"_s,
                                 u"com.mitchellh.ghostty"_s,
                                 u"ghostty"_s,
                                 u"dev.warp.Warp"_s,
                                 u"WarpTerminal"_s,
                                 u"warp-terminal"_s,
                                 u"xfce4-terminal"_s,
                                 u"mate-terminal"_s,
                                 u"lxterminal"_s,
                                 u"qterminal"_s,
                             });
    return table;
}

// A subset of terminals(), which must keep these entries as well, since nothing merges this table
// into it. A new name for one of these terminals belongs in both places.
const Table& terminalsPastingOnceOffersAreKnown() {
    // GNOME Terminal forgets what the clipboard offered whenever it changes hands and asks again; MATE
    // Terminal keeps the answer about the previous owner until the new one comes (so nothing pastes after an
    // empty clipboard). Their Paste follows that answer.
    static const Table table({}, {
                                     u"org.gnome.Terminal"_s,
                                     u"gnome-terminal-server"_s,
                                     u"gnome-terminal"_s,
                                     u"mate-terminal"_s,
                                 });
    return table;
}

// An identity added here also reaches terminalBundleIDs() and codeEditors(). "code" covers the
// class "Code", but "code-insiders" and "Code - Insiders" differ in more than case, so both are
// listed.
const Table& commandEditors() {
    static const Table table({u"com.microsoft.VSCode"_s, u"com.todesktop.230313mzl4w4u92"_s},
                             {
                                 // Visual Studio Code: WM_CLASS "code", "Code"; the Flatpak.
                                 u"code"_s,
                                 u"code-url-handler"_s,
                                 u"com.visualstudio.code"_s,
                                 u"code-insiders"_s,
                                 u"Code - Insiders"_s,
                                 u"code-oss"_s,
                                 u"Code - OSS"_s,
                                 u"com.visualstudio.code-oss"_s,
                                 u"vscodium"_s,
                                 u"codium"_s,
                                 u"com.vscodium.codium"_s,
                                 u"cursor"_s,
                             });
    return table;
}

// Holds Linux identities as well as bundle IDs: "kitty" comes in through terminals() and "codium"
// through commandEditors(). Calling those functions here makes sure that both parts are built
// before they are copied.
const Table& terminalBundleIDs() {
    static const Table table{&terminals(), &commandEditors()};
    return table;
}

// Each product needs its own entry, since "jetbrains-idea" does not cover "jetbrains-idea-ce" or
// another product's "jetbrains-" name.
const Table& codeEditors() {
    static const Table others({u"dev.zed.Zed"_s, u"com.apple.dt.Xcode"_s, u"com.sublimetext.4"_s,
                               u"com.jetbrains.intellij"_s, u"com.jetbrains.pycharm"_s,
                               u"com.jetbrains.WebStorm"_s, u"com.exafunction.windsurf"_s},
                              {
                                  u"dev.zed.Zed"_s,
                                  u"dev.zed.Zed-Preview"_s,
                                  u"zed"_s,
                                  u"sublime_text"_s,
                                  u"com.sublimetext.three"_s,
                                  // JetBrains IDEs name their WM_CLASS "jetbrains-" and the product.
                                  u"jetbrains-idea"_s,
                                  u"jetbrains-idea-ce"_s,
                                  u"com.jetbrains.IntelliJ-IDEA-Community"_s,
                                  u"com.jetbrains.IntelliJ-IDEA-Ultimate"_s,
                                  u"jetbrains-pycharm"_s,
                                  u"jetbrains-pycharm-ce"_s,
                                  u"com.jetbrains.PyCharm-Community"_s,
                                  u"com.jetbrains.PyCharm-Professional"_s,
                                  u"jetbrains-webstorm"_s,
                                  u"com.jetbrains.WebStorm"_s,
                                  u"windsurf"_s,
                              });
    // The command editors are in terminalBundleIDs() too, so "codium" is found in both tables
    // while "zed" is found only in this one. Code that must settle on one kind depends on which
    // table it asks first.
    static const Table table{&commandEditors(), &others};
    return table;
}

// "telegram-desktop" and "TelegramDesktop" stay apart after folding because of the hyphen, so both
// are needed; "slack" alone also answers for "Slack".
const Table& chatApplications() {
    static const Table table({u"com.tencent.xinWeChat"_s, u"com.tinyspeck.slackmacgap"_s,
                              u"com.apple.MobileSMS"_s, u"ru.keepcoder.Telegram"_s, u"com.hnc.Discord"_s,
                              u"net.whatsapp.WhatsApp"_s, u"com.electron.lark"_s,
                              u"com.bytedance.lark.Feishu"_s, u"com.alibaba.DingTalkMac"_s,
                              u"com.tencent.qq"_s, u"com.tencent.WeWorkMac"_s},
                             {
                                 u"slack"_s,
                                 u"com.slack.Slack"_s,
                                 u"discord"_s,
                                 u"com.discordapp.Discord"_s,
                                 // Telegram Desktop: WM_CLASS "telegram-desktop", "TelegramDesktop".
                                 u"org.telegram.desktop"_s,
                                 u"telegram-desktop"_s,
                                 u"TelegramDesktop"_s,
                                 u"signal"_s,
                                 u"signal-desktop"_s,
                                 u"org.signal.Signal"_s,
                                 u"element"_s,
                                 u"element-desktop"_s,
                                 u"io.element.Element"_s,
                                 u"im.riot.Riot"_s,
                                 u"wechat"_s,
                                 u"com.tencent.WeChat"_s,
                                 u"bytedance-feishu"_s,
                                 u"bytedance-lark"_s,
                                 u"feishu"_s,
                                 u"com.alibabainc.dingtalk"_s,
                                 u"dingtalk"_s,
                                 u"qq"_s,
                                 u"com.qq.QQ"_s,
                             });
    return table;
}

// The Gmail entry names one web app installed through Chrome; "com.google.Chrome" itself is not
// matched, so ordinary browser windows do not count as mail.
const Table& mailApplications() {
    static const Table table({u"com.apple.mail"_s, u"com.microsoft.Outlook"_s,
                              u"com.readdle.smartemail-Mac"_s, u"com.superhuman.electron"_s,
                              u"com.google.Chrome.app.gmail"_s},
                             {
                                 u"thunderbird"_s,
                                 u"org.mozilla.Thunderbird"_s,
                                 u"net.thunderbird.Thunderbird"_s,
                                 u"org.gnome.Evolution"_s,
                                 u"evolution"_s,
                                 u"org.gnome.Geary"_s,
                                 u"geary"_s,
                                 u"org.kde.kmail2"_s,
                                 u"kmail"_s,
                                 u"mailspring"_s,
                                 u"com.getmailspring.Mailspring"_s,
                             });
    return table;
}

// KeePassXC's bundle ID and its Linux identity differ only in case, and the folded Linux entry
// accepts either spelling. "1password" likewise covers "1Password", but not a longer name that
// merely begins with it.
const Table& passwordManagers() {
    static const Table table(
        {u"com.1password.1password"_s, u"com.agilebits.onepassword7"_s, u"com.agilebits.onepassword-osx"_s,
         u"com.bitwarden.desktop"_s, u"com.apple.keychainaccess"_s, u"com.apple.Passwords"_s,
         u"org.keepassxc.keepassxc"_s, u"com.lastpass.LastPass"_s, u"com.dashlane.dashlanephonefinal"_s},
        {
            u"1password"_s,
            u"bitwarden"_s,
            u"com.bitwarden.desktop"_s,
            u"org.keepassxc.KeePassXC"_s,
            u"keepassxc"_s,
            u"org.gnome.seahorse.Application"_s,
            u"seahorse"_s,
        });
    return table;
}

} // namespace KnownApplications
