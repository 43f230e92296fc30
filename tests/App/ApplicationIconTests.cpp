#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>

#include "app/ApplicationIcon.h"
#include "support/TestSupport.h"

using namespace quorvel;

TEST(ApplicationIcon, IsTheInstalledDrawingAndRendersAtEverySize) {
    const QIcon icon = applicationIcon();
    ASSERT_FALSE(icon.isNull());
    // The window icon and the icon the install puts in the theme are one drawing.
    QFile bundled(QStringLiteral(":/app-icon/quorvel.svg"));
    ASSERT_TRUE(bundled.open(QIODevice::ReadOnly));
    EXPECT_EQ(bundled.readAll().toStdString(),
              test::readFile(std::string(QUORVEL_SOURCE_DIR) + "/data/icons/hicolor/scalable/apps/quorvel.svg"));
    for (int size : {16, 32, 64, 256}) {
        const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.width(), size) << size;
        // Opaque in the middle, transparent in the rounded corner, and not one flat colour.
        EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255) << size;
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << size;
        EXPECT_NE(image.pixel(size / 2, size / 2), image.pixel(size / 2, size / 8)) << size;
        if (size == 256) {
            // Kept beside the build for a look.
            QDir().mkpath(QString::fromStdString(test::binaryDir() + "/screenshots"));
            image.save(QString::fromStdString(test::binaryDir() + "/screenshots/application-icon.png"));
        }
    }
}
