#pragma once

#include <QtGui/qrgb.h>

class QColor;

// One named colour of the desktop windows: an opaque sRGB value for the dark appearance and one for the
// light. Views resolve it while they paint, so a switch of the appearance shows at the next repaint without
// rebuilding anything.
class PaletteColor {
public:
    constexpr PaletteColor(QRgb dark, QRgb light)
        : m_dark(dark)
        , m_light(light) {}

    QColor dark() const;
    QColor light() const;
    QColor resolved(bool isDark) const;
    // The value for the appearance in force (the shared appearance service).
    QColor color() const;
    // The value for the appearance in force at `opacity` (views that need translucency).
    QColor color(double opacity) const;

private:
    QRgb m_dark;
    QRgb m_light;
};

namespace Palette {

// Whether the windows draw dark now.
bool isDark();

inline constexpr PaletteColor cardBackground{qRgb(31, 36, 46), qRgb(255, 255, 255)};
inline constexpr PaletteColor cardBorder{qRgb(45, 51, 63), qRgb(232, 232, 236)};
inline constexpr PaletteColor divider{qRgb(46, 53, 66), qRgb(239, 232, 214)};
inline constexpr PaletteColor detailBackground{qRgb(28, 32, 41), qRgb(249, 249, 250)};
inline constexpr PaletteColor selectedRowBackground{qRgb(58, 51, 33), qRgb(255, 248, 224)};
inline constexpr PaletteColor playbackBarBackground{qRgb(38, 44, 55), qRgb(255, 255, 255)};
inline constexpr PaletteColor keyCapBackground{qRgb(43, 49, 61), qRgb(255, 255, 255)};
inline constexpr PaletteColor keyCapBorder{qRgb(60, 67, 82), qRgb(221, 215, 197)};
inline constexpr PaletteColor hintChipBackground{qRgb(34, 39, 49), qRgb(251, 246, 232)};
inline constexpr PaletteColor hintChipBorder{qRgb(50, 57, 70), qRgb(239, 227, 192)};
inline constexpr PaletteColor accentText{qRgb(255, 201, 60), qRgb(201, 122, 0)};
inline constexpr PaletteColor chartBarHigh{qRgb(90, 75, 36), qRgb(251, 225, 146)};
inline constexpr PaletteColor chartBar{qRgb(43, 49, 61), qRgb(230, 228, 222)};
inline constexpr PaletteColor rowBackground{qRgb(37, 43, 54), qRgb(245, 245, 247)};
inline constexpr PaletteColor textSecondary{qRgb(156, 163, 175), qRgb(71, 85, 105)};
inline constexpr PaletteColor controlBackground{qRgb(42, 47, 58), qRgb(241, 241, 243)};
inline constexpr PaletteColor secondaryPillBackground{qRgb(47, 53, 65), qRgb(235, 235, 237)};
inline constexpr PaletteColor filterTrackBackground{qRgb(37, 42, 52), qRgb(241, 241, 243)};
inline constexpr PaletteColor pillSelectedBackground{qRgb(58, 65, 78), qRgb(255, 255, 255)};
inline constexpr PaletteColor sidebarBackground{qRgb(27, 31, 40), qRgb(244, 244, 246)};
inline constexpr PaletteColor textPrimary{qRgb(233, 236, 242), qRgb(27, 42, 74)};
inline constexpr PaletteColor textMuted{qRgb(152, 160, 176), qRgb(122, 132, 154)};
inline constexpr PaletteColor settingsPanelBackground{qRgb(27, 31, 40), qRgb(255, 255, 255)};
inline constexpr PaletteColor settingsSidebarBackground{qRgb(23, 27, 35), qRgb(246, 246, 248)};
inline constexpr PaletteColor onboardingBackground{qRgb(23, 27, 35), qRgb(255, 253, 247)};
inline constexpr PaletteColor inputBackground{qRgb(39, 45, 57), qRgb(255, 244, 214)};
inline constexpr PaletteColor brandAccent{qRgb(255, 201, 60), qRgb(27, 42, 74)};
inline constexpr PaletteColor selectionBackground{qRgb(30, 52, 84), qRgb(220, 235, 255)};
inline constexpr PaletteColor floatingButtonBackground{qRgb(46, 52, 64), qRgb(255, 255, 255)};
inline constexpr PaletteColor tileImageBackground{qRgb(33, 53, 79), qRgb(214, 232, 255)};
inline constexpr PaletteColor tilePdfBackground{qRgb(74, 38, 40), qRgb(255, 217, 212)};
inline constexpr PaletteColor tileDocumentBackground{qRgb(36, 48, 71), qRgb(221, 233, 255)};
inline constexpr PaletteColor tileVideoBackground{qRgb(43, 43, 48), qRgb(58, 58, 62)};
inline constexpr PaletteColor tileAudioBackground{qRgb(53, 41, 77), qRgb(231, 220, 255)};
inline constexpr PaletteColor tileOtherBackground{qRgb(47, 51, 59), qRgb(229, 230, 235)};
inline constexpr PaletteColor tileImageGlyph{qRgb(158, 192, 235), qRgb(92, 107, 126)};
inline constexpr PaletteColor tilePdfGlyph{qRgb(230, 161, 161), qRgb(122, 92, 94)};
inline constexpr PaletteColor tileDocumentGlyph{qRgb(163, 184, 222), qRgb(99, 112, 133)};
inline constexpr PaletteColor tileVideoGlyph{qRgb(236, 236, 239), qRgb(255, 255, 255)};
inline constexpr PaletteColor tileAudioGlyph{qRgb(196, 175, 232), qRgb(109, 96, 133)};
inline constexpr PaletteColor tileOtherGlyph{qRgb(168, 174, 186), qRgb(104, 108, 117)};

// Every entry above with its name, in the order above.
struct NamedColor {
    const char* name;
    const PaletteColor* color;
};
const NamedColor* begin();
const NamedColor* end();

// The fixed brand colours, the same in both appearances (core/BrandColors).
const QColor& brandAmber();
const QColor& ink();
const QColor& accentOrange();

// The kinds of an upload, for its tile colours; anything else draws as an image.
enum class TileKind { image, pdf, document, video, audio, other };
const PaletteColor& tileBackground(int kind);
const PaletteColor& tileGlyph(int kind);

// The system's text and window colours, which are not palette entries: the primary and secondary label
// styles (translucent black on light, white on dark) and the window background.
QColor label(double opacity = 1.0);
QColor secondaryLabel();
QColor windowBackground();

} // namespace Palette
