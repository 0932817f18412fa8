#pragma once

#include <QtGlobal>

// The virtual key codes that shortcuts are made of (core/Shortcut.h), as the shortcut tests press them.
inline constexpr quint16 fn = 63;
inline constexpr quint16 leftControl = 59;
inline constexpr quint16 leftOption = 58;
inline constexpr quint16 leftCommand = 55;
inline constexpr quint16 leftShift = 56;
inline constexpr quint16 rightShift = 60;
inline constexpr quint16 letterA = 0;
