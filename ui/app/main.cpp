// corvane: the desktop program.
#include "ui/app/HelpVersion.h"
#include "ui/app/MainFrm.h"
#include "ui/app/TessalyApp.h"
#include "ui/sources/ChooseDevice.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    // Before the application object: it needs a display.
    if (int code = 0; corvane::ui::HandleHelpVersion(argc, argv, code))
        return code;
    try {
        corvane::ui::CTessalyApp app(argc, argv);
        // Ctrl+N, the toolbar button and the menu entry open "选择源".
        corvane::ui::CMainFrame::SetAddDeviceDialog(&corvane::ui::RunChooseDevice);
        if (!app.InitInstance())
            return app.ExitInstance(1);
        const int code = app.exec();
        return app.ExitInstance(code);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane: %s\n", e.what());
        return 1;
    }
}
