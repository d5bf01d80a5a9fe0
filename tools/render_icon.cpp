// Renders the status item's SVG artwork to PNG files at fixed sizes, each also at twice the
// size for high-density screens (name-N.png and name-N@2x.png), so that the agent draws its
// icon without loading an SVG renderer at run time.
//
//   render_icon <artwork.svg> <output folder> <name> <size>...
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fputs("usage: render_icon <artwork.svg> <output folder> <name> <size>...\n", stderr);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "render_icon: cannot read %s\n", argv[1]);
        return 1;
    }
    const QDir output(QString::fromLocal8Bit(argv[2]));
    if (!output.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "render_icon: cannot create %s\n", argv[2]);
        return 1;
    }
    const QString name = QString::fromLocal8Bit(argv[3]);
    for (int i = 4; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || size <= 0 || size > 1024) {
            std::fprintf(stderr, "render_icon: bad size %s\n", argv[i]);
            return 2;
        }
        for (int scale : {1, 2}) {
            QImage image(size * scale, size * scale, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter);
            painter.end();
            const QString file = QStringLiteral("%1-%2%3.png")
                                     .arg(name)
                                     .arg(size)
                                     .arg(scale == 2 ? QStringLiteral("@2x") : QString());
            if (!image.save(output.filePath(file), "PNG")) {
                std::fprintf(stderr, "render_icon: cannot write %s\n", qPrintable(file));
                return 1;
            }
        }
    }
    return 0;
}
