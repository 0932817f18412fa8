#pragma once

#include <QString>
#include <ostream>

// Readable failures for texts: GoogleTest prints a QString as its bytes otherwise.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
