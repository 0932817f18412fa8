#pragma once

#include <QString>

class QLocale;

// Byte counts as every view of the uploads space writes them: binary units (1 KB = 1,024 bytes), only KB, MB
// and GB, no fraction digits for KB, one for MB and two for GB with trailing zeros dropped, never a word for
// zero. The number follows the interface locale unless one is given.
QString uploadByteFormatter(qint64 bytes);
QString uploadByteFormatter(qint64 bytes, const QLocale& locale);
