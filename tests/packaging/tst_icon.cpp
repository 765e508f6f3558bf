// The icon as the window's title bar and the desktop show it: the hand-drawn XPM must stay a
// 32 × 32, 16-colour blue mug with a black outline, a white rim with one cyan highlight, its
// handle on the right and a transparent background and rim; the theme's PNG must be the same
// pixels, and the SVG must be drawn over the same shape.
#include <QHash>
#include <QImage>
#include <QList>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <climits>

namespace {

constexpr int iconSize = 32;
constexpr QRgb black = 0xff000000;
constexpr QRgb blue = 0xff0000ff;
constexpr QRgb white = 0xffffffff;
constexpr QRgb cyan = 0xff00ffff;

// The sixteen colours of a 4-bit icon.
const QSet<QRgb> sixteenColours = {
    0xff000000,
    0xff800000,
    0xff008000,
    0xff808000,
    0xff000080,
    0xff800080,
    0xff008080,
    0xffc0c0c0,
    0xff808080,
    0xffff0000,
    0xff00ff00,
    0xffffff00,
    0xff0000ff,
    0xffff00ff,
    0xff00ffff,
    0xffffffff,
};

QString path(const char *variable)
{
    return qEnvironmentVariable(variable);
}

QImage load(const QString &file)
{
    return QImage(file).convertToFormat(QImage::Format_ARGB32);
}

bool transparent(const QImage &image, int x, int y)
{
    return qAlpha(image.pixel(x, y)) == 0;
}

const QList<QPoint> &fourNeighbours()
{
    static const QList<QPoint> list = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    return list;
}

// The transparent regions that the background cannot reach: the holes of the drawing.
QList<QList<QPoint>> enclosedRegions(const QImage &image)
{
    QList<int> region(iconSize * iconSize, -1);
    QList<QList<QPoint>> regions;
    for (int y = 0; y < iconSize; ++y) {
        for (int x = 0; x < iconSize; ++x) {
            if (!transparent(image, x, y) || region[y * iconSize + x] != -1)
                continue;
            const int id = int(regions.size());
            QList<QPoint> pixels{{x, y}};
            region[y * iconSize + x] = id;
            bool reachesBorder = false;
            for (qsizetype i = 0; i < pixels.size(); ++i) {
                const QPoint p = pixels.at(i);
                if (p.x() == 0 || p.y() == 0 || p.x() == iconSize - 1 || p.y() == iconSize - 1)
                    reachesBorder = true;
                for (const QPoint &d : fourNeighbours()) {
                    const QPoint n = p + d;
                    if (!image.rect().contains(n) || !transparent(image, n.x(), n.y())
                        || region[n.y() * iconSize + n.x()] != -1)
                        continue;
                    region[n.y() * iconSize + n.x()] = id;
                    pixels.append(n);
                }
            }
            regions.append(reachesBorder ? QList<QPoint>() : pixels);
        }
    }
    regions.removeAll(QList<QPoint>());
    return regions;
}

// The first colour other than black met from `from` going in direction `step`, or 0 when the
// outline gives onto the transparent outside.
QRgb colourBeyondOutline(const QImage &image, QPoint from, QPoint step)
{
    bool crossedOutline = false;
    for (QPoint p = from + step; image.rect().contains(p); p += step) {
        const QRgb colour = image.pixel(p);
        if (qAlpha(colour) == 0) {
            if (crossedOutline)
                return 0;
            continue;
        }
        if (colour != black)
            return colour;
        crossedOutline = true;
    }
    return 0;
}

// Opaque or not, and for opaque pixels the nearest of the icon's four colours.
int shapeClass(QRgb colour)
{
    if (qAlpha(colour) < 128)
        return -1;
    const QList<QRgb> colours = {black, blue, white, cyan};
    int best = 0;
    int bestDistance = INT_MAX;
    for (int i = 0; i < colours.size(); ++i) {
        const int dr = qRed(colour) - qRed(colours[i]);
        const int dg = qGreen(colour) - qGreen(colours[i]);
        const int db = qBlue(colour) - qBlue(colours[i]);
        const int distance = dr * dr + dg * dg + db * db;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

} // namespace

class TestIcon : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void xpmIsTheDescribedMug();
    void themePngHasTheXpmPixels();
    void svgMatchesTheXpm();
};

void TestIcon::xpmIsTheDescribedMug()
{
    const QImage icon = load(path("MORVANE_ICON_XPM"));
    QVERIFY2(!icon.isNull(), qPrintable(path("MORVANE_ICON_XPM")));
    QCOMPARE(icon.size(), QSize(iconSize, iconSize));

    QHash<QRgb, int> counts;
    QList<QPoint> cyanPixels;
    int whiteRight = -1;
    for (int y = 0; y < iconSize; ++y) {
        for (int x = 0; x < iconSize; ++x) {
            const QRgb colour = icon.pixel(x, y);
            if (qAlpha(colour) == 0)
                continue;
            // Pixels are either transparent or opaque.
            QCOMPARE(qAlpha(colour), 255);
            QVERIFY2(sixteenColours.contains(colour),
                     qPrintable(QStringLiteral("(%1, %2) is not one of the 16 colours: #%3")
                                    .arg(x)
                                    .arg(y)
                                    .arg(colour & 0xffffff, 6, 16, QLatin1Char('0'))));
            ++counts[colour];
            if (colour == cyan)
                cyanPixels.append({x, y});
            if (colour == white)
                whiteRight = qMax(whiteRight, x);
            // The outline: no coloured pixel meets the transparent background or holes.
            if (colour != black) {
                for (const QPoint &d : fourNeighbours()) {
                    const QPoint n = QPoint(x, y) + d;
                    QVERIFY2(icon.rect().contains(n) && !transparent(icon, n.x(), n.y()),
                             qPrintable(
                                 QStringLiteral("(%1, %2) lacks its black outline").arg(x).arg(y)));
                }
            }
        }
    }
    for (int i = 0; i < iconSize; ++i) {
        QVERIFY(transparent(icon, i, 0) && transparent(icon, i, iconSize - 1));
        QVERIFY(transparent(icon, 0, i) && transparent(icon, iconSize - 1, i));
    }

    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        most = qMax(most, it.value());
    QCOMPARE(counts.value(blue), most);
    QVERIFY(counts.value(white) > 0);
    QCOMPARE(cyanPixels.size(), 1);
    bool onTheRim = false;
    for (const QPoint &d : fourNeighbours())
        onTheRim = onTheRim || icon.pixel(cyanPixels.first() + d) == white;
    QVERIFY2(onTheRim, "the cyan highlight lies on the white rim");

    // Two holes: the inside of the rim, with the rim above and below it, and the inside of
    // the handle, right of the rim, with blue on both sides.
    const QList<QList<QPoint>> holes = enclosedRegions(icon);
    QCOMPARE(holes.size(), 2);
    int rimHoles = 0;
    int handleHoles = 0;
    for (const QList<QPoint> &hole : holes) {
        const QPoint p = hole.at(hole.size() / 2);
        if (colourBeyondOutline(icon, p, {0, -1}) == white
            && colourBeyondOutline(icon, p, {0, 1}) == white)
            ++rimHoles;
        bool rightOfRim = true;
        for (const QPoint &q : hole)
            rightOfRim = rightOfRim && q.x() > whiteRight;
        if (rightOfRim && colourBeyondOutline(icon, p, {1, 0}) == blue
            && colourBeyondOutline(icon, p, {-1, 0}) == blue)
            ++handleHoles;
    }
    QCOMPARE(rimHoles, 1);
    QCOMPARE(handleHoles, 1);
}

void TestIcon::themePngHasTheXpmPixels()
{
    const QImage xpm = load(path("MORVANE_ICON_XPM"));
    const QImage png = load(path("MORVANE_ICON_PNG"));
    QVERIFY2(!png.isNull(), qPrintable(path("MORVANE_ICON_PNG")));
    QCOMPARE(png.size(), xpm.size());
    for (int y = 0; y < xpm.height(); ++y) {
        for (int x = 0; x < xpm.width(); ++x) {
            if (qAlpha(xpm.pixel(x, y)) == 0)
                QCOMPARE(qAlpha(png.pixel(x, y)), 0);
            else
                QCOMPARE(png.pixel(x, y), xpm.pixel(x, y));
        }
    }
}

void TestIcon::svgMatchesTheXpm()
{
    const QString converter = path("RSVG_CONVERT");
    QVERIFY2(!converter.isEmpty(), "rsvg-convert is missing: install librsvg2-bin");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString rendered = dir.filePath(QStringLiteral("svg.png"));
    QProcess rsvg;
    rsvg.start(converter,
               {QStringLiteral("-w"),
                QString::number(iconSize),
                QStringLiteral("-h"),
                QString::number(iconSize),
                QStringLiteral("-o"),
                rendered,
                path("MORVANE_ICON_SVG")});
    QVERIFY(rsvg.waitForFinished());
    QVERIFY2(rsvg.exitStatus() == QProcess::NormalExit && rsvg.exitCode() == 0,
             rsvg.readAllStandardError().constData());

    const QImage xpm = load(path("MORVANE_ICON_XPM"));
    const QImage svg = load(rendered);
    QCOMPARE(svg.size(), xpm.size());
    // Antialiasing blurs the edges of the outline: most pixels, not all, must agree.
    int sameCoverage = 0;
    int opaqueInBoth = 0;
    int sameColour = 0;
    for (int y = 0; y < iconSize; ++y) {
        for (int x = 0; x < iconSize; ++x) {
            const int a = shapeClass(xpm.pixel(x, y));
            const int b = shapeClass(svg.pixel(x, y));
            if ((a < 0) == (b < 0))
                ++sameCoverage;
            if (a >= 0 && b >= 0) {
                ++opaqueInBoth;
                if (a == b)
                    ++sameColour;
            }
        }
    }
    const double coverage = double(sameCoverage) / (iconSize * iconSize);
    const double colours = double(sameColour) / opaqueInBoth;
    qInfo("same coverage %.3f, same colour %.3f", coverage, colours);
    QVERIFY2(coverage >= 0.95, qPrintable(QString::number(coverage)));
    QVERIFY2(colours >= 0.85, qPrintable(QString::number(colours)));
}

QTEST_GUILESS_MAIN(TestIcon)
#include "tst_icon.moc"
