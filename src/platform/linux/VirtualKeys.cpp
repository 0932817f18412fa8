/*
 * Turns a key code into the X keysym to post and tells modifier keys from the rest.
 * X11KeyEvents::postKey looks up the keysym first, then on a press uses isModifier to decide
 * whether to adjust the held modifiers. The range in isModifier must stay in step with the table's
 * modifier rows.
 */
#include "platform/linux/VirtualKeys.h"

#include <QHash>

#include <X11/X.h>
#include <X11/keysym.h>

namespace VirtualKeys {

// Key code 0 is a real key (XK_a), so test the result for absence, not the code.
quint32 keysym(int virtualKey) {
    // Built once, on the first call. Symbols are the unshifted ones, since postKey takes Shift
    // from its flags.
    static const QHash<int, quint32> table = {
        {0, XK_a},
        {1, XK_s},
        {2, XK_d},
        {3, XK_f},
        {4, XK_h},
        {5, XK_g},
        {6, XK_z},
        {7, XK_x},
        {8, XK_c},
        {9, XK_v},
        {11, XK_b},
        {12, XK_q},
        {13, XK_w},
        {14, XK_e},
        {15, XK_r},
        {16, XK_y},
        {17, XK_t},
        {18, XK_1},
        {19, XK_2},
        {20, XK_3},
        {21, XK_4},
        {22, XK_6},
        {23, XK_5},
        {24, XK_equal},
        {25, XK_9},
        {26, XK_7},
        {27, XK_minus},
        {28, XK_8},
        {29, XK_0},
        {30, XK_bracketright},
        {31, XK_o},
        {32, XK_u},
        {33, XK_bracketleft},
        {34, XK_i},
        {35, XK_p},
        {36, XK_Return},
        {37, XK_l},
        {38, XK_j},
        {39, XK_apostrophe},
        {40, XK_k},
        {41, XK_semicolon},
        {42, XK_backslash},
        {43, XK_comma},
        {44, XK_slash},
        {45, XK_n},
        {46, XK_m},
        {47, XK_period},
        {48, XK_Tab},
        {49, XK_space},
        {50, XK_grave},
        {51, XK_BackSpace},
        {53, XK_Escape},
        {54, XK_Super_R},
        {55, XK_Super_L},
        {56, XK_Shift_L},
        {57, XK_Caps_Lock},
        {58, XK_Alt_L},
        {59, XK_Control_L},
        {60, XK_Shift_R},
        {61, XK_Alt_R},
        // The Fn key has no X keysym; the desktop reports Right Ctrl as Fn, so it posts as Right Ctrl too.
        {62, XK_Control_R},
        {63, XK_Control_R},
        {76, XK_KP_Enter},
        // Help sits where Insert is on other keyboards, and Linux keyboards send Insert there.
        {114, XK_Insert},
        {115, XK_Home},
        {116, XK_Prior},
        {117, XK_Delete},
        {119, XK_End},
        {121, XK_Next},
        {123, XK_Left},
        {124, XK_Right},
        {125, XK_Down},
        {126, XK_Up},
    };
    // A gap such as 10 or 52 gives NoSymbol, and postKey then returns false before connecting.
    return table.value(virtualKey, NoSymbol);
}

bool isModifier(int virtualKey) {
    // 54 (XK_Super_R) to 63 (Fn) has no gaps; 53 (Escape) falls outside, so its press gets
    // modifier adjustment.
    return virtualKey >= 54 && virtualKey <= 63;
}

} // namespace VirtualKeys
