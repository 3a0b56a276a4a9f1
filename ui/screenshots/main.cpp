// corvane-screenshots: the desktop program as it starts, with the pictures
// of its windows for the documentation written to the folder
// CORVANE_SCREENSHOT_DIR names (see Screenshots.h); it ends once they are
// written. Not installed: scripts/screenshots runs it from the build tree.
#include "ui/app/MainFrm.h"
#include "ui/app/TessalyApp.h"
#include "ui/screenshots/JobScreenshots.h"
#include "ui/screenshots/LunScreenshots.h"
#include "ui/screenshots/Screenshots.h"
#include "ui/screenshots/SourceScreenshots.h"
#include "ui/sources/ChooseDevice.h"

#include <QTimer>

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    const QString shots = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
    if (shots.isEmpty()) {
        std::fprintf(stderr, "corvane-screenshots: CORVANE_SCREENSHOT_DIR names no folder\n");
        return 64;
    }
    try {
        corvane::ui::CTessalyApp app(argc, argv);
        corvane::ui::CMainFrame::SetAddDeviceDialog(&corvane::ui::RunChooseDevice);
        if (!app.InitInstance())
            return app.ExitInstance(1);
        corvane::ui::RegisterLunScreenshots();
        corvane::ui::RegisterSourceScreenshots();
        corvane::ui::RegisterJobScreenshots();
        QTimer::singleShot(0, &app, [&app, shots] {
            const int failures = corvane::ui::TakeScreenshots(app.MainFrame(), shots);
            app.exit(failures == 0 ? 0 : 1);
        });
        return app.ExitInstance(app.exec());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-screenshots: %s\n", e.what());
        return 1;
    }
}
