// Turns the icon drawn by hand as an XPM into the PNG that desktop icon themes ask for, at
// build time, so that the XPM stays the one source of the icon's pixels.
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ICON.xpm ICON.png\n", argv[0]);
        return 2;
    }
    const QString from = QString::fromLocal8Bit(argv[1]);
    const QString to = QString::fromLocal8Bit(argv[2]);
    const QImage image(from, "XPM");
    if (image.isNull()) {
        std::fprintf(stderr, "%s: %s is not a readable XPM image\n", argv[0], argv[1]);
        return 1;
    }
    // The XPM's transparent colour becomes the PNG's alpha channel.
    if (!image.convertToFormat(QImage::Format_ARGB32).save(to, "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
