/*
 * Takes the documentation pictures: a list of named takers, each returning a pixmap, is run in
 * order and each result is saved as a PNG. The built-in takers are put at the front of that list
 * on the first run, ahead of any added earlier through RegisterScreenshot. The grab helpers show a
 * window or popup, let the event loop run with SettleEvents so it is laid out and painted, grab it
 * and then close or hide it. TakeScreenshots resets the frame's progress bar before each taker, so
 * no picture depends on the state the one before it left behind.
 */
#include "ui/screenshots/Screenshots.h"

#include "ui/app/AboutDlg.h"
#include "ui/app/MainFrm.h"
#include "ui/controls/TextProgressCtrl.h"
#include "ui/common/WindowMessages.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QTextStream>
#include <QTimer>
#include <QToolTip>

#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::ui {

namespace {

// A function-local static, so the list exists before any registration reaches it and keeps the
// order takers were added in.
std::vector<std::pair<QString, ScreenshotTaker>>& Registry()
{
    static std::vector<std::pair<QString, ScreenshotTaker>> list;
    return list;
}

} // namespace

QPixmap GrabMenu(CMainFrame* frame, int index)
{
    const QList<QAction*> menus = frame->menuBar()->actions();
    // An index past the end, or an action with no menu, gives a null pixmap, which TakeScreenshots
    // counts as a failure.
    if (index >= menus.size() || !menus[index]->menu())
        return QPixmap();
    // The whole window with the menu open, as a user sees it.
    QMenu* menu = menus[index]->menu();
    const QRect at = frame->menuBar()->actionGeometry(menus[index]);
    menu->popup(frame->menuBar()->mapToGlobal(at.bottomLeft()));
    // The popup is a window of its own, so the frame's grab leaves it out; it is painted onto the
    // frame's picture at its position mapped into frame coordinates.
    SettleEvents(300);
    QPixmap shot = frame->grab();
    {
        QPainter p(&shot);
        const QPoint offset = frame->mapFromGlobal(menu->mapToGlobal(QPoint(0, 0)));
        p.drawPixmap(offset, menu->grab());
    }
    menu->hide();
    SettleEvents(100);
    return shot;
}

namespace {

void RegisterBuiltIns()
{
    // Guards against a second call putting the built-ins in the list a second time.
    static bool done = false;
    if (done)
        return;
    done = true;
    auto& list = Registry();
    // Inserting at begin puts these takers before any added earlier through RegisterScreenshot, so
    // they run first.
    list.insert(list.begin(), {
                                  {QStringLiteral("main-window"), [](CMainFrame* frame) { return frame->grab(); }},
                                  {QStringLiteral("menu-file"), [](CMainFrame* f) { return GrabMenu(f, 0); }},
                                  {QStringLiteral("menu-view"), [](CMainFrame* f) { return GrabMenu(f, 2); }},
                                  {QStringLiteral("menu-help"), [](CMainFrame* f) { return GrabMenu(f, 3); }},
                                  {QStringLiteral("about-box"),
                                   [](CMainFrame* frame) {
                                       CAboutDlg about(frame);
                                       return GrabAndClose(&about);
                                   }},
                                  {QStringLiteral("main-window-export"),
                                   [](CMainFrame* frame) {
                                       ProgressFromAWorker(1024, 384);
                                       return frame->grab();
                                   }},
                              });
}

} // namespace

const PicturePair& PicturesOnce(const QString& key, CMainFrame* frame,
                                const std::function<void(CMainFrame* frame, PicturePair& pictures)>& take)
{
    static std::map<QString, PicturePair> taken;
    // try_emplace default-constructs the pair only on the first request for a key; take fills it
    // in place, and map nodes never move, so the returned reference stays valid.
    const auto [at, first] = taken.try_emplace(key);
    if (first)
        take(frame, at->second);
    return at->second;
}

void ProgressFromAWorker(std::uint32_t total, std::uint32_t done)
{
    // The worker waits for the frame, so the loop keeps running until it
    // is back.
    std::atomic<bool> back{false};
    // back is read across threads, so it is atomic; the lambda captures it by reference, which
    // holds because join comes before the function returns.
    std::thread worker([&back, total, done] {
        SendExportProgress(total, done);
        back = true;
    });
    // Runs the event loop in 20 ms slices so the frame can handle what the worker sends while the
    // worker waits.
    while (!back)
        SettleEvents(20);
    worker.join();
    // Gives the progress bar time to repaint with the new values before the caller grabs the
    // frame.
    SettleEvents(200);
}

void RegisterScreenshot(const QString& name, ScreenshotTaker take)
{
    Registry().emplace_back(name, std::move(take));
}

QPixmap GrabAndClose(QWidget* window)
{
    window->show();
    SettleEvents(300);
    QPixmap shot = window->grab();
    window->close();
    SettleEvents(100);
    return shot;
}

QPixmap GrabWithToolTip(QWidget* window)
{
    QPixmap shot = window->grab();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // A tooltip is a top-level window of its own, found here by its class name and painted
        // onto the window's picture.
        if (w->isVisible() && w->inherits("QTipLabel")) {
            QPainter p(&shot);
            p.drawPixmap(window->mapFromGlobal(w->mapToGlobal(QPoint(0, 0))), w->grab());
        }
    }
    QToolTip::hideText();
    SettleEvents(100);
    return shot;
}

void SettleEvents(int ms)
{
    QEventLoop loop;
    // The nested loop ends when the single-shot timer fires, so events are processed for about ms
    // milliseconds.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int TakeScreenshots(CMainFrame* frame, const QString& dir)
{
    RegisterBuiltIns();
    QTextStream err(stderr);
    // A folder that cannot be created returns 1 before any picture is taken.
    if (!QDir().mkpath(dir)) {
        err << "screenshots: cannot create " << dir << '\n';
        return 1;
    }
    frame->raise();
    frame->activateWindow();
    SettleEvents(500);
    // A second run (another language) takes only some pictures, under
    // names of their own: CORVANE_SCREENSHOT_ONLY lists them, comma-separated,
    // and CORVANE_SCREENSHOT_SUFFIX goes before ".png".
    const QStringList only =
        qEnvironmentVariable("CORVANE_SCREENSHOT_ONLY").split(QLatin1Char(','), Qt::SkipEmptyParts);
    const QString suffix = qEnvironmentVariable("CORVANE_SCREENSHOT_SUFFIX");
    int failures = 0;
    for (const auto& [name, take] : Registry()) {
        if (!only.isEmpty() && !only.contains(name))
            continue;
        // Each picture starts from an idle bar, not from what the one
        // before left on it.
        frame->Progress()->SetPos(0);
        frame->Progress()->SetWindowText(QStringLiteral("0M/0M"));
        const QPixmap shot = take(frame);
        // With a suffix of "-en", "about-box" is written as "about-box-en.png"; with no suffix
        // set, the file is plain "about-box.png".
        const QString path = QDir(dir).filePath(name + suffix + QStringLiteral(".png"));
        if (shot.isNull() || !shot.save(path)) {
            err << "screenshots: failed: " << path << '\n';
            ++failures;
        } else {
            err << "screenshots: wrote " << path << '\n';
        }
    }
    // Zero only when every selected picture was saved.
    return failures;
}

} // namespace corvane::ui
