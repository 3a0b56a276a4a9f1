/*
 * Paints a window area through an off-screen image and copies the image onto the target painter
 * when the object goes out of scope. On a printer it sets up no image: it only fills the area on
 * the target. The constructor fills the surface with the colour BackgroundFor picks, so drawing
 * starts on a cleared area. The destructor's copy is the only step that makes off-screen drawing
 * visible.
 */
#include "ui/controls/DirMemDC.h"

#include <QDialog>
#include <QPaintDevice>
#include <QWidget>

#include <cmath>

namespace corvane::ui {

CDirMemDC::CDirMemDC(QPainter& target, const QWidget* window, const QRect& rect)
    : m_pDC(&target), m_bMemDC(!target.device() || target.device()->devType() != QInternal::Printer), m_rect(rect)
{
    const QColor background = BackgroundFor(target, window);
    // Printers get no off-screen copy, and the destructor then does nothing.
    if (!m_bMemDC) {
        target.fillRect(m_rect, background);
        return;
    }
    // In device pixels, so the copy is one-to-one on high-density screens.
    const qreal ratio = target.device() ? target.device()->devicePixelRatioF() : 1.0;
    // Rounded up so a fractional ratio never cuts off the last row or column, e.g. width 101 at
    // ratio 1.5 gives 152 pixels.
    const QSize pixels(int(std::ceil(m_rect.width() * ratio)), int(std::ceil(m_rect.height() * ratio)));
    m_bitmap = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    m_bitmap.setDevicePixelRatio(ratio);
    m_bitmap.fill(background);
    m_memDC.begin(&m_bitmap);
    // Same logical coordinates as the window: its top-left maps to the
    // image's origin.
    m_memDC.translate(-m_rect.topLeft());
    m_memDC.setFont(target.font());
}

CDirMemDC::~CDirMemDC()
{
    if (!m_bMemDC)
        return;
    m_memDC.end();
    // Drawn at the logical top-left; the image's device pixel ratio makes it cover exactly m_rect.
    m_pDC->drawImage(m_rect.topLeft(), m_bitmap);
}

QColor CDirMemDC::BackgroundFor(const QPainter& target, const QWidget* window)
{
    if (!window)
        return target.background().color();
    // Walks up to the top-level window: a dialog anywhere on the way means the button face colour
    // of the window's own palette.
    for (const QWidget* w = window; w; w = w->parentWidget()) {
        if (qobject_cast<const QDialog*>(w))
            return window->palette().color(QPalette::Active, QPalette::Button);
        if (w->isWindow())
            break;
    }
    if (window->autoFillBackground())
        return window->palette().color(QPalette::Active, window->backgroundRole());
    return target.background().color();
}

} // namespace corvane::ui
