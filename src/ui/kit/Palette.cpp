/*
 * Turns the palette's stored dark and light values into the colour to paint with now, and lists
 * the entries by name. Palette::isDark asks the shared appearance service at each call and nothing
 * is cached here, so a colour fetched while painting follows a switch and one kept from earlier
 * does not. The tile lookups return entries still to be resolved, while label, secondaryLabel and
 * windowBackground return finished colours.
 */
#include "ui/kit/Palette.h"

#include "core/AppearanceService.h"
#include "core/BrandColors.h"

#include <QColor>
#include <algorithm>
#include <iterator>

QColor PaletteColor::dark() const {
    // fromRgb ignores the alpha byte, so the result is opaque whatever the stored value holds
    // there.
    return QColor::fromRgb(m_dark);
}

QColor PaletteColor::light() const {
    return QColor::fromRgb(m_light);
}

QColor PaletteColor::resolved(bool isDark) const {
    return isDark ? dark() : light();
}

QColor PaletteColor::color() const {
    return resolved(Palette::isDark());
}

QColor PaletteColor::color(double opacity) const {
    QColor c = color();
    // Sets the alpha outright, as color() is opaque. The clamp keeps it in the range setAlphaF
    // takes: 1.4 gives 1 and -0.2 gives 0.
    c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

namespace Palette {

namespace {

// Takes the name and the address from one token, so they cannot drift apart: textMuted becomes {
// "textMuted", &textMuted }.
#define VELMORA_ENTRY(name)                                                                                  \
    { #name, &name }
// begin() and end() walk this array, so a new colour has to be added here too, at its place in the
// header's order. The colours are inline constexpr, so an address here equals the one taken in any
// other source file.
const NamedColor entries[] = {
    VELMORA_ENTRY(cardBackground),
    VELMORA_ENTRY(cardBorder),
    VELMORA_ENTRY(divider),
    VELMORA_ENTRY(detailBackground),
    VELMORA_ENTRY(selectedRowBackground),
    VELMORA_ENTRY(playbackBarBackground),
    VELMORA_ENTRY(keyCapBackground),
    VELMORA_ENTRY(keyCapBorder),
    VELMORA_ENTRY(hintChipBackground),
    VELMORA_ENTRY(hintChipBorder),
    VELMORA_ENTRY(accentText),
    VELMORA_ENTRY(chartBarHigh),
    VELMORA_ENTRY(chartBar),
    VELMORA_ENTRY(rowBackground),
    VELMORA_ENTRY(textSecondary),
    VELMORA_ENTRY(controlBackground),
    VELMORA_ENTRY(secondaryPillBackground),
    VELMORA_ENTRY(filterTrackBackground),
    VELMORA_ENTRY(pillSelectedBackground),
    VELMORA_ENTRY(sidebarBackground),
    VELMORA_ENTRY(textPrimary),
    VELMORA_ENTRY(textMuted),
    VELMORA_ENTRY(settingsPanelBackground),
    VELMORA_ENTRY(settingsSidebarBackground),
    VELMORA_ENTRY(onboardingBackground),
    VELMORA_ENTRY(inputBackground),
    VELMORA_ENTRY(brandAccent),
    VELMORA_ENTRY(selectionBackground),
    VELMORA_ENTRY(floatingButtonBackground),
    VELMORA_ENTRY(tileImageBackground),
    VELMORA_ENTRY(tilePdfBackground),
    VELMORA_ENTRY(tileDocumentBackground),
    VELMORA_ENTRY(tileVideoBackground),
    VELMORA_ENTRY(tileAudioBackground),
    VELMORA_ENTRY(tileOtherBackground),
    VELMORA_ENTRY(tileImageGlyph),
    VELMORA_ENTRY(tilePdfGlyph),
    VELMORA_ENTRY(tileDocumentGlyph),
    VELMORA_ENTRY(tileVideoGlyph),
    VELMORA_ENTRY(tileAudioGlyph),
    VELMORA_ENTRY(tileOtherGlyph),
};
#undef VELMORA_ENTRY

} // namespace

bool isDark() {
    return AppearanceService::shared().isDark();
}

const NamedColor* begin() {
    return std::begin(entries);
}

const NamedColor* end() {
    return std::end(entries);
}

const QColor& brandAmber() {
    return BrandColors::brandAmber();
}

const QColor& ink() {
    return BrandColors::ink();
}

const QColor& accentOrange() {
    return BrandColors::accentOrange();
}

const PaletteColor& tileBackground(int kind) {
    // The cast checks nothing: 9 becomes a TileKind that matches no case, passes the switch and
    // gets the image colour.
    switch (TileKind(kind)) {
    case TileKind::pdf:
        return tilePdfBackground;
    case TileKind::document:
        return tileDocumentBackground;
    case TileKind::video:
        return tileVideoBackground;
    case TileKind::audio:
        return tileAudioBackground;
    case TileKind::other:
        return tileOtherBackground;
    case TileKind::image:
        break;
    }
    return tileImageBackground;
}

// Falls back to the image entry as tileBackground does, so an unknown kind still gets a matching
// pair.
const PaletteColor& tileGlyph(int kind) {
    switch (TileKind(kind)) {
    case TileKind::pdf:
        return tilePdfGlyph;
    case TileKind::document:
        return tileDocumentGlyph;
    case TileKind::video:
        return tileVideoGlyph;
    case TileKind::audio:
        return tileAudioGlyph;
    case TileKind::other:
        return tileOtherGlyph;
    case TileKind::image:
        break;
    }
    return tileImageGlyph;
}

QColor label(double opacity) {
    // The system's primary label: black or white at 0.85.
    QColor c = isDark() ? QColor(255, 255, 255) : QColor(0, 0, 0);
    // Scales the base of 0.85 by the request: label(0.5) has an alpha of 0.425.
    c.setAlphaF(float(0.85 * std::clamp(opacity, 0.0, 1.0)));
    return c;
}

QColor secondaryLabel() {
    QColor c = isDark() ? QColor(255, 255, 255) : QColor(0, 0, 0);
    c.setAlphaF(isDark() ? 0.55f : 0.5f);
    return c;
}

QColor windowBackground() {
    // A window backdrop that sits under the palette's cards and sidebar in either appearance.
    return isDark() ? QColor(22, 25, 32) : QColor(236, 236, 238);
}

} // namespace Palette
