/*
 * Draws named SVG symbols in a given colour. A paint call looks up the parsed file, renders it
 * once into a square image of the needed device pixels, tints the image and keeps it, so later
 * calls with the same name, pixel size and colour only draw the stored image. The parsed files and
 * the images live in function-local statics without a lock, which is why painting is bound to the
 * main thread.
 */
#include "core/Symbols.h"

#include "base/ThreadCheck.h"

#include <QColor>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>
#include <memory>

namespace {

QString resourcePath(const QString& name) {
    return QStringLiteral(":/symbols/") + name + QStringLiteral(".svg");
}

// Rendered symbols by name, device size and colour; the handful of symbols and sizes the windows use keeps it
// small, and it starts over when it grows past that.
QHash<QString, QImage>& renderedCache() {
    static QHash<QString, QImage> cache;
    return cache;
}

// A name whose file does not load is stored as null, so the failure is remembered and the file is
// not parsed again. The map owns the renderer.
QSvgRenderer* renderer(const QString& name) {
    static QHash<QString, std::shared_ptr<QSvgRenderer>> renderers;
    auto found = renderers.find(name);
    if (found == renderers.end()) {
        auto made = std::make_shared<QSvgRenderer>(resourcePath(name));
        found = renderers.insert(name, made->isValid() ? made : nullptr);
    }
    return found->get();
}

} // namespace

namespace Symbols {

bool exists(const QString& name) {
    return QFile::exists(resourcePath(name));
}

void paint(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color) {
    VELMORA_ASSERT_MAIN_THREAD();
    QSvgRenderer* svg = renderer(name);
    if (!svg || rect.isEmpty()) {
        return;
    }
    const double side = std::min(rect.width(), rect.height());
    const double scale = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const int pixels = std::max(1, int(std::ceil(side * scale)));
    // A symbol of side 20 at scale 2 and one of side 40 at scale 1 share an entry, since both need
    // 40 pixels. The colour counts with its alpha.
    const QString key = name + u'|' + QString::number(pixels) + u'|' + QString::number(color.rgba(), 16);
    QHash<QString, QImage>& cache = renderedCache();
    auto found = cache.constFind(key);
    if (found == cache.constEnd()) {
        QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            // This painter ends with the block, before the image is changed and copied into the
            // cache.
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            svg->render(&p, QRectF(0, 0, pixels, pixels));
            // The files are drawn in black; the colour goes where they drew.
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(image.rect(), color);
        }
        image.setDevicePixelRatio(scale);
        if (cache.size() > 256) {
            cache.clear();
        }
        // Inserted after any clearing, so the iterator drawn from below stays valid.
        found = cache.insert(key, image);
    }
    const QRectF target(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    painter.drawImage(target, *found);
}

} // namespace Symbols
