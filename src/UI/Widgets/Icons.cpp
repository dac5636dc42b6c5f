#include "UI/Widgets/Icons.h"

#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <array>
#include <memory>

// The icons are compiled into this static library; a static library's resources are registered
// only when asked for by name.
static void registerIconResources()
{
    Q_INIT_RESOURCE(icons);
}

namespace daze {

namespace {

// The table: symbol name → SVG resource. A symbol is added here and in icons.qrc.
constexpr std::array kSymbols {
    "arrow.down",
    "arrow.down.left",
    "arrow.down.right",
    "arrow.left",
    "arrow.right",
    "arrow.up",
    "arrow.up.left",
    "arrow.up.right",
    "calendar",
    "camera.macro",
    "car.fill",
    "checkmark",
    "checkmark.circle.fill",
    "chevron.backward.to.line",
    "chevron.forward.to.line",
    "chevron.left",
    "chevron.right",
    "circle",
    "circle.fill",
    "circle.lefthalf.filled",
    "clock",
    "clock.arrow.circlepath",
    "dot.radiowaves.left.and.right",
    "ellipsis.circle",
    "exclamationmark.triangle",
    "exclamationmark.triangle.fill",
    "face.smiling",
    "figure.walk",
    "gearshape",
    "hare",
    "light.beacon.max",
    "lightbulb",
    "line.3.horizontal",
    "line.3.horizontal.decrease.circle",
    "list.bullet.rectangle",
    "lock",
    "mic",
    "mic.fill",
    "mic.slash",
    "minus",
    "minus.magnifyingglass",
    "moon.stars",
    "mountain.2",
    "pause.fill",
    "pawprint.fill",
    "play.fill",
    "plus",
    "plus.circle",
    "plus.magnifyingglass",
    "shippingbox.fill",
    "smallcircle.filled.circle",
    "speaker.slash",
    "speaker.wave.2",
    "speaker.wave.2.fill",
    "square.grid.2x2",
    "square.grid.3x3",
    "star",
    "star.fill",
    "sun.max",
    "tortoise",
    "trash",
    "video.fill",
};

QString resourcePath(QStringView symbol)
{
    return QStringLiteral(":/icons/%1.svg").arg(symbol);
}

// One parsed renderer per symbol, made on first use (main thread: icons are GUI objects).
std::shared_ptr<QSvgRenderer> renderer(QStringView symbol)
{
    static const bool registered = (registerIconResources(), true);
    Q_UNUSED(registered);
    static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
    const QString key = symbol.toString();
    if (auto found = cache.find(key); found != cache.end())
        return *found;
    if (!Icons::has(symbol))
        return nullptr;
    auto made = std::make_shared<QSvgRenderer>(resourcePath(symbol));
    if (!made->isValid())
        made.reset();
    cache.insert(key, made);
    return made;
}

QPixmap draw(QSvgRenderer &svg, QSize size, const QColor &colour, qreal devicePixelRatio)
{
    if (size.isEmpty())
        return {};
    QImage image(size * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        svg.render(&painter);
        // The shapes are drawn in black; the colour replaces them where they cover.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), colour);
    }
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

class SymbolEngine : public QIconEngine
{
public:
    SymbolEngine(std::shared_ptr<QSvgRenderer> svg, QColor colour)
        : m_svg(std::move(svg))
        , m_colour(colour)
    { }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, ratio));
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1);
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        QColor colour = m_colour;
        if (mode == QIcon::Disabled)
            colour.setAlphaF(colour.alphaF() * 0.35);
        return draw(*m_svg, size, colour, scale);
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine *clone() const override { return new SymbolEngine(m_svg, m_colour); }
    QString key() const override { return QStringLiteral("daze-symbol"); }

private:
    std::shared_ptr<QSvgRenderer> m_svg;
    QColor m_colour;
};

} // namespace

bool Icons::has(QStringView symbol)
{
    return std::any_of(kSymbols.begin(), kSymbols.end(),
                       [&](const char *name) { return symbol == QLatin1String(name); });
}

QStringList Icons::symbols()
{
    QStringList names;
    for (const char *name : kSymbols)
        names.append(QString::fromLatin1(name));
    names.sort();
    return names;
}

QIcon Icons::icon(QStringView symbol, const QColor &colour)
{
    auto svg = renderer(symbol);
    if (!svg)
        return {};
    return QIcon(new SymbolEngine(std::move(svg), colour));
}

QIcon Icons::applicationIcon()
{
    static const bool registered = (registerIconResources(), true);
    Q_UNUSED(registered);
    QIcon own;
    QSvgRenderer svg(QStringLiteral(":/icons/com.lumora.daze.svg"));
    if (svg.isValid()) {
        for (const int size : { 16, 24, 32, 48, 64, 128, 256 }) {
            QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            svg.render(&painter);
            painter.end();
            own.addPixmap(QPixmap::fromImage(std::move(image)));
        }
    }
    return QIcon::fromTheme(QStringLiteral("com.lumora.daze"), own);
}

QPixmap Icons::pixmap(QStringView symbol, QSize size, const QColor &colour, qreal devicePixelRatio)
{
    // Lists paint the same few symbols on every card, every frame of a scroll: each drawn once.
    // Main thread only, as pixmaps are; a handful of symbols, sizes and colours are in use, and
    // the cache starts over should it ever hold more. Never destroyed: pixmaps must not outlive
    // the application object, which goes before static objects do.
    static auto &drawn = *new QHash<QString, QPixmap>;
    const QString key = symbol.toString() + u'|' + QString::number(size.width()) + u'x'
        + QString::number(size.height()) + u'|' + QString::number(colour.rgba(), 16) + u'|'
        + QString::number(devicePixelRatio);
    if (const auto found = drawn.constFind(key); found != drawn.constEnd())
        return *found;
    auto svg = renderer(symbol);
    if (!svg)
        return {};
    if (drawn.size() >= 256)
        drawn.clear();
    return drawn.insert(key, draw(*svg, size, colour, devicePixelRatio)).value();
}

} // namespace daze
