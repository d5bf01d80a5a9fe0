// The Linux open-file dialog behind the platform seam: one existing file, hidden files listed
// when asked, the chosen path or nothing when cancelled. Driven through Qt's own dialog on the
// offscreen platform.
#include "app/built_constants.h"
#include "platform/linux/linux_desktop.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace tallowbay;
using namespace tallowbay::test;

namespace {

// Runs action on the dialog once it is up (from the dialog's own event loop).
void whenDialogShows(std::function<void(QFileDialog&)> action) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, action] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(widget);
            if (dialog && dialog->isVisible()) {
                poll->deleteLater();
                poll->stop();
                action(*dialog);
                return;
            }
        }
    });
    poll->start(20);
}

} // namespace

class FileDialogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void choosesOneFileWithHiddenFilesListed() {
        TempHome home;
        const QString legacy = home.path() + "/collector/.private/config.json";
        writeFile(legacy, "{}");
        LinuxDesktop desktop(builtConstants().bundleIdentifier, {}, home.path() + "/activate");

        QString title;
        QFileDialog::FileMode mode = QFileDialog::Directory;
        QDir::Filters filters;
        whenDialogShows([&](QFileDialog& dialog) {
            title = dialog.windowTitle();
            mode = dialog.fileMode();
            filters = dialog.filter();
            dialog.selectFile(legacy);
            static_cast<QDialog&>(dialog).accept(); // QFileDialog hides it
        });
        QCOMPARE(desktop.chooseFile("选择旧采集程序的 .private/config.json", true), legacy);
        QCOMPARE(title, QStringLiteral("选择旧采集程序的 .private/config.json"));
        QCOMPARE(mode, QFileDialog::ExistingFile); // no folder, never several files
        QVERIFY(filters.testFlag(QDir::Hidden));

        whenDialogShows([&](QFileDialog& dialog) {
            filters = dialog.filter();
            dialog.reject();
        });
        QCOMPARE(desktop.chooseFile("t", false), std::nullopt);
        QVERIFY(!filters.testFlag(QDir::Hidden));
    }
};

QTEST_MAIN(FileDialogTest)
#include "test_file_dialog.moc"
