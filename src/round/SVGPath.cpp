/*
 * Turns path text into a QPainterPath, scaled from design units into a target rectangle. A small
 * cursor class walks the string once from left to right, and parse() asks it for a command letter
 * and then for as many numbers as that command takes. A command whose numbers cannot be read ends
 * the whole parse with no path.
 */
#include "round/SVGPath.h"

namespace SVGPath {

namespace {

class Reader {
public:
    explicit Reader(const QString& data)
        : m_data(data) {}

    void skipSeparators() {
        while (m_at < m_data.size() &&
               (m_data[m_at] == u' ' || m_data[m_at] == u',' || m_data[m_at] == u'\n' ||
                m_data[m_at] == u'\t' || m_data[m_at] == u'\r')) {
            ++m_at;
        }
    }
    bool atEnd() {
        skipSeparators();
        return m_at >= m_data.size();
    }
    bool nextIsLetter() {
        skipSeparators();
        return m_at < m_data.size() && m_data[m_at].isLetter();
    }
    // Neither skips separators nor checks bounds, so it may only be called right after
    // nextIsLetter() returned true, which leaves the cursor on the letter.
    QChar takeLetter() { return m_data[m_at++]; }

    // A number ends at the first character that cannot continue it, so separators are optional:
    // "1.5.5-2" reads as 1.5, .5 and -2.
    std::optional<double> number() {
        skipSeparators();
        const qsizetype start = m_at;
        if (m_at < m_data.size() && m_data[m_at] == u'-') {
            ++m_at;
        }
        if (m_at >= m_data.size() || !(m_data[m_at].isDigit() || m_data[m_at] == u'.')) {
            return std::nullopt;
        }
        bool point = false;
        while (m_at < m_data.size() && (m_data[m_at].isDigit() || (m_data[m_at] == u'.' && !point))) {
            point = point || m_data[m_at] == u'.';
            ++m_at;
        }
        bool ok = false;
        const double value = QStringView(m_data).mid(start, m_at - start).toDouble(&ok);
        // A lone point gets past the digit check but does not convert, and so ends here as no
        // number.
        return ok ? std::optional<double>(value) : std::nullopt;
    }

private:
    // A reference, not a copy: the string must outlive the reader.
    const QString& m_data;
    qsizetype m_at = 0;
};

} // namespace

std::optional<QPainterPath> parse(const QString& data, const QRectF& target, double designWidth,
                                  double designHeight) {
    // The negated comparisons refuse NaN along with zero and negative sizes, before the divisions
    // below.
    if (!(designWidth > 0) || !(designHeight > 0)) {
        return std::nullopt;
    }
    const double sx = target.width() / designWidth;
    const double sy = target.height() / designHeight;
    Reader reader(data);
    // Qt's y grows downwards like the design's, so a design point maps without a flip.
    auto point = [&]() -> std::optional<QPointF> {
        const std::optional<double> x = reader.number();
        const std::optional<double> y = x ? reader.number() : std::nullopt;
        if (!y) {
            return std::nullopt;
        }
        // With a target 48 wide at left 10 and a design width of 24, sx is 2 and x = 5 lands at
        // 20.
        return QPointF(target.left() + *x * sx, target.top() + *y * sy);
    };
    QPainterPath path;
    while (!reader.atEnd()) {
        if (!reader.nextIsLetter()) {
            return path;
        }
        const QChar command = reader.takeLetter();
        if (command == u'M' || command == u'L') {
            const std::optional<QPointF> p = point();
            if (!p) {
                return std::nullopt;
            }
            command == u'M' ? path.moveTo(*p) : path.lineTo(*p);
        } else if (command == u'C') {
            // One C may carry several curves: groups of three points are read until a letter or
            // the end of the data follows.
            do {
                const std::optional<QPointF> c1 = point();
                const std::optional<QPointF> c2 = c1 ? point() : std::nullopt;
                const std::optional<QPointF> end = c2 ? point() : std::nullopt;
                if (!end) {
                    return std::nullopt;
                }
                path.cubicTo(*c1, *c2, *end);
            } while (!reader.atEnd() && !reader.nextIsLetter());
        } else if (command == u'Z' || command == u'z') {
            path.closeSubpath();
        } else {
            return std::nullopt;
        }
    }
    return path;
}

} // namespace SVGPath
