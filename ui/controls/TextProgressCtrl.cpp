/*
 * Implements a self-drawn progress bar driven by progress-bar style messages, taken either as
 * direct WindowProc calls or as CWindowMessage events whose number falls in the control's ranges.
 * WindowProc hands each message to TextMessage, ColorMessage or BarMessage, and these call the
 * typed setters. Most setters store the value and repaint a visible control before returning, so a
 * sender blocked on the message finds the bar already redrawn. A paint draws into a CDirMemDC
 * image: Draw splits the interior into gap, bar and rest, fills them, then draws the text once per
 * part, clipped, in that part's colour. The marquee is a timer whose ticks walk the position up
 * and down.
 */
#include "ui/controls/TextProgressCtrl.h"

#include "ui/common/WindowMessages.h"
#include "ui/controls/DirMemDC.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QTimerEvent>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>

namespace corvane::ui {

// Static, so every running marquee reads and flips this same direction.
int CTextProgressCtrl::s_nMarqueeDir = 1;

namespace {

// Saturates a 64-bit sum, so INT_MAX + 1 yields INT_MAX instead of wrapping.
int ClampToInt(long long v)
{
    return int(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// Drops the fraction (toward zero) without leaving the int range.
int TruncToInt(double v)
{
    // NaN fails v == v and becomes 0; infinities are clamped to the int limits.
    if (!(v == v))
        return 0;
    return int(std::clamp(std::trunc(v), double(INT_MIN), double(INT_MAX)));
}

// The low 32 bits of a parameter, as a signed value.
int ParamInt(std::uintmax_t v)
{
    // Masks to 32 bits and reinterprets the result as signed, so 0xFFFFFFFF reads as -1 whatever
    // the width of the parameter type.
    return int(std::int32_t(std::uint32_t(v & 0xFFFFFFFFu)));
}

bool IsControlMessage(int type)
{
    // The PBM_ block 1025..1034, the TPCM_ block 1124..1132, and PBM_SETBKCOLOR, which lies
    // outside both.
    return (type >= int(PBM_SETRANGE) && type <= int(PBM_SETMARQUEE)) ||
           (type >= int(TPCM_GETBARCOLOR) && type <= int(TPCM_SETMARQUEEWIDTH)) || type == int(PBM_SETBKCOLOR);
}

// A rectangle by its edges, right and bottom exclusive, as the layout rules
// are stated.
struct Edges {
    int left, top, right, bottom;
    // Width and height are the edge differences, so equal edges give an empty QRect.
    QRect Rect() const { return QRect(left, top, right - left, bottom - top); }
};

} // namespace

CTextProgressCtrl::CTextProgressCtrl(QWidget* parent, std::uint32_t style) : QWidget(parent), m_dwStyle(style)
{
    // Every pixel is painted from the off-screen picture: nothing to erase.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
}

CTextProgressCtrl::~CTextProgressCtrl() = default;

QSize CTextProgressCtrl::sizeHint() const
{
    const QFontMetrics fm(font());
    // Wide enough for the sample text plus 16 pixels of edge and margin, high enough for one line
    // plus 8.
    return QSize(fm.horizontalAdvance(QStringLiteral("0000M/0000M")) + 16, fm.height() + 8);
}

LRESULT CTextProgressCtrl::WindowProc(std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_ERASEBKGND:
        // Reports the background as erased; the paint covers every pixel anyway.
        return 1;
    case WM_PAINT:
        // Paints synchronously instead of queueing an update.
        RepaintNow();
        return 0;
    case WM_TIMER:
        OnTimer(wParam);
        return 0;
    case WM_SETTEXT:
    case WM_GETTEXTLENGTH:
    case WM_GETTEXT:
        return TextMessage(message, wParam, lParam);
    case PBM_SETBARCOLOR:
    case PBM_SETBKCOLOR:
    case TPCM_GETBARCOLOR:
    case TPCM_GETBKCOLOR:
    case TPCM_SETTEXTCOLOR:
    case TPCM_GETTEXTCOLOR:
    case TPCM_SETTEXTBARCOLOR:
    case TPCM_GETTEXTBARCOLOR:
        return ColorMessage(message, lParam);
    default:
        // Everything else, unknown numbers included, goes to BarMessage, which returns 0 for what
        // it does not know.
        return BarMessage(message, wParam, lParam);
    }
}

LRESULT CTextProgressCtrl::TextMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_SETTEXT) {
        const auto* text = reinterpret_cast<const char16_t*>(lParam);
        // A null lParam clears the text; a non-null one must be NUL-terminated UTF-16. The result
        // is always 1.
        SetWindowText(text ? QString::fromUtf16(text) : QString());
        return 1;
    }
    if (message == WM_GETTEXTLENGTH)
        return LRESULT(m_strText.size());
    // WM_GETTEXT; wParam: buffer size in characters, with room for the NUL.
    auto* buffer = reinterpret_cast<char16_t*>(lParam);
    // At most wParam - 1 characters are copied, then a NUL: the text 'Done' into a buffer of 3
    // gives 'Do' and returns 2.
    if (!buffer || wParam == 0)
        return 0;
    const auto count = std::min<std::uintmax_t>(std::uintmax_t(m_strText.size()), wParam - 1);
    std::memcpy(buffer, m_strText.utf16(), std::size_t(count) * sizeof(char16_t));
    buffer[count] = u'\0';
    return LRESULT(count);
}

LRESULT CTextProgressCtrl::ColorMessage(std::uint32_t message, LPARAM lParam)
{
    // Each colour by the message that sets it and the one that reads it.
    static const struct {
        std::uint32_t set, get;
        COLORREF (CTextProgressCtrl::*setter)(COLORREF);
        COLORREF (CTextProgressCtrl::*getter)() const;
    } kColors[] = {
        {PBM_SETBARCOLOR, TPCM_GETBARCOLOR, &CTextProgressCtrl::SetBarColor, &CTextProgressCtrl::GetBarColor},
        {PBM_SETBKCOLOR, TPCM_GETBKCOLOR, &CTextProgressCtrl::SetBkColor, &CTextProgressCtrl::GetBkColor},
        {TPCM_SETTEXTCOLOR, TPCM_GETTEXTCOLOR, &CTextProgressCtrl::SetTextColor, &CTextProgressCtrl::GetTextColor},
        {TPCM_SETTEXTBARCOLOR, TPCM_GETTEXTBARCOLOR, &CTextProgressCtrl::SetTextBarColor,
         &CTextProgressCtrl::GetTextBarColor},
    };
    // The first row whose set or get number matches decides; setters take lParam as the colour and
    // ignore wParam. A number in neither column returns 0.
    for (const auto& c : kColors) {
        if (message == c.set)
            return (this->*c.setter)(COLORREF(lParam));
        if (message == c.get)
            return (this->*c.getter)();
    }
    return 0;
}

LRESULT CTextProgressCtrl::BarMessage(std::uint32_t message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case PBM_SETRANGE:
        // The low word is the lower bound and the high word the upper, both unsigned: lParam
        // 0x00640000 sets 0..100.
        return LRESULT(
            SetRange(std::uint16_t(LOWORD(std::uintmax_t(lParam))), std::uint16_t(HIWORD(std::uintmax_t(lParam)))));
    case PBM_SETPOS:
        return SetPos(ParamInt(wParam));
    case PBM_DELTAPOS:
        return OffsetPos(ParamInt(wParam));
    case PBM_SETSTEP:
        return SetStep(ParamInt(wParam));
    case PBM_STEPIT:
        return StepIt();
    case PBM_SETRANGE32:
        // Both bounds are signed 32-bit: wParam is the lower, lParam the upper.
        return LRESULT(SetRange32(ParamInt(wParam), ParamInt(std::uintmax_t(lParam))));
    case PBM_GETRANGE:
        // lParam may be null. The result is the lower bound when wParam is non-zero, else the
        // upper.
        if (auto* range = reinterpret_cast<PBRANGE*>(lParam)) {
            range->iLow = m_nMin;
            range->iHigh = m_nMax;
        }
        return wParam ? m_nMin : m_nMax;
    case PBM_GETPOS:
        return m_nPos;
    case TPCM_SHOWPERCENT:
        return SetShowPercent(ParamInt(wParam));
    case TPCM_SETTEXTALIGN:
        return SetTextAlign(ParamInt(wParam));
    case PBM_SETMARQUEE:
        // wParam switches the marquee, lParam is the interval; the result echoes wParam.
        SetMarquee(wParam != 0, ParamInt(std::uintmax_t(lParam)));
        return LRESULT(wParam);
    case TPCM_SETMARQUEEWIDTH:
        return SetMarqueeWidth(ParamInt(wParam));
    default:
        return 0;
    }
}

bool CTextProgressCtrl::event(QEvent* e)
{
    const int type = int(e->type());
    // When Receive refuses the event (its sender was released), it falls through to QWidget::event
    // like any other event.
    if (IsControlMessage(type)) {
        if (auto* msg = CWindowMessage::Receive(e, e->type())) {
            // The result travels back to the blocked sender inside the message.
            msg->SetResult(WindowProc(std::uint32_t(type), msg->wParam(), msg->lParam()));
            return true;
        }
    }
    if (e->type() == QEvent::FontChange)
        m_bVerticalFontMade = false; // made again from the new font
    return QWidget::event(e);
}

void CTextProgressCtrl::ModifyStyle(std::uint32_t remove, std::uint32_t add)
{
    // Bits in remove are cleared before add is applied, so a bit in both ends up set. The repaint
    // is queued, not immediate.
    m_dwStyle = (m_dwStyle & ~remove) | add;
    update();
}

void CTextProgressCtrl::SetWindowText(const QString& text)
{
    if (text == m_strText)
        return;
    m_strText = text;
    // Shown at once: the frame sets the text after the position, and the
    // bar must not lag one message behind.
    RepaintNow();
}

std::uint32_t CTextProgressCtrl::SetRange(std::uint16_t lower, std::uint16_t upper)
{
    return SetRange32(lower, upper);
}

std::uint32_t CTextProgressCtrl::SetRange32(int lower, int upper)
{
    const std::uint32_t old = MAKELONG(std::uint32_t(m_nMin), std::uint32_t(m_nMax));
    m_nMin = lower;
    m_nMax = upper;
    // Not painted now (the position usually follows at once), but not left
    // stale either.
    update();
    return old;
}

void CTextProgressCtrl::GetRange(int& lower, int& upper) const
{
    lower = m_nMin;
    upper = m_nMax;
}

int CTextProgressCtrl::SetPos(int pos)
{
    const int old = m_nPos;
    int n = pos;
    // The lower bound is checked first, so in an inverted range the upper bound wins.
    if (n < m_nMin)
        n = m_nMin;
    // In marquee style the upper bound lies above m_nMax so the block can slide fully out: range
    // 0..100 with width 20 allows 120.
    const int upper = (m_dwStyle & PBS_MARQUEE) ? MarqueeUpper() : m_nMax;
    if (n > upper)
        n = upper;
    m_nPos = n;
    RepaintNow();
    return old;
}

int CTextProgressCtrl::OffsetPos(int delta)
{
    // Summed in 64 bits and saturated before SetPos clamps to the range.
    return SetPos(ClampToInt(static_cast<long long>(m_nPos) + delta));
}

int CTextProgressCtrl::SetStep(int step)
{
    const int old = m_nStep;
    m_nStep = step;
    return old;
}

int CTextProgressCtrl::StepIt()
{
    const long long n = static_cast<long long>(m_nPos) + m_nStep;
    // Wraps by the overshoot: in 0..100, position 95 with step 10 gives 105 and lands on 5; step
    // -10 from 5 gives -5 and lands on 95.
    if (n < m_nMin)
        return SetPos(ClampToInt(m_nMax - (m_nMin - n)));
    if (n > m_nMax)
        return SetPos(ClampToInt(m_nMin + (n - m_nMax)));
    return SetPos(int(n));
}

COLORREF CTextProgressCtrl::SetBarColor(COLORREF color)
{
    // Stored before the repaint, so the new colour shows at once.
    const COLORREF old = m_crBar;
    m_crBar = color;
    RepaintNow();
    return old;
}

COLORREF CTextProgressCtrl::SetBkColor(COLORREF color)
{
    const COLORREF old = m_crBk;
    m_crBk = color;
    RepaintNow();
    return old;
}

COLORREF CTextProgressCtrl::SetTextColor(COLORREF color)
{
    const COLORREF old = m_crText;
    m_crText = color;
    RepaintNow();
    return old;
}

COLORREF CTextProgressCtrl::SetTextBarColor(COLORREF color)
{
    const COLORREF old = m_crTextOnBar;
    m_crTextOnBar = color;
    RepaintNow();
    return old;
}

COLORREF CTextProgressCtrl::Effective(COLORREF stored, int role) const
{
    // CLR_DEFAULT resolves to the palette colour on every call, so a palette change shows without
    // resetting the stored colour.
    if (stored != CLR_DEFAULT)
        return stored;
    return FromQColor(palette().color(QPalette::Active, QPalette::ColorRole(role)));
}

COLORREF CTextProgressCtrl::GetBarColor() const
{
    return Effective(m_crBar, QPalette::Highlight);
}
COLORREF CTextProgressCtrl::GetBkColor() const
{
    return Effective(m_crBk, QPalette::Button);
}
COLORREF CTextProgressCtrl::GetTextColor() const
{
    return Effective(m_crText, QPalette::WindowText);
}
COLORREF CTextProgressCtrl::GetTextBarColor() const
{
    return Effective(m_crTextOnBar, QPalette::HighlightedText);
}

int CTextProgressCtrl::SetShowPercent(int show)
{
    const int old = m_bShowPercent;
    m_bShowPercent = show;
    RepaintNow();
    return old;
}

int CTextProgressCtrl::SetTextAlign(int align)
{
    const int old = m_nTextAlign;
    m_nTextAlign = align;
    RepaintNow();
    return old;
}

bool CTextProgressCtrl::SetMarquee(bool on, int intervalMs)
{
    // Switching the marquee either way turns the percentage off; stopping it does not turn the
    // percentage back on.
    m_bShowPercent = 0;
    if (on) {
        m_dwStyle |= PBS_MARQUEE;
        // A zero or negative interval would spin the event loop.
        m_marqueeTimer.start(std::max(10, intervalMs), this);
    } else {
        m_marqueeTimer.stop();
        m_dwStyle &= ~PBS_MARQUEE;
    }
    RepaintNow();
    // Returns the requested state, not the previous one.
    return on;
}

int CTextProgressCtrl::SetMarqueeWidth(int percent)
{
    // No range check here; Draw clamps the block it derives to the bar's length.
    m_nMarqueeWidth = percent;
    RepaintNow();
    return m_nMarqueeWidth;
}

int CTextProgressCtrl::MarqueeUpper() const
{
    // Width 20, max 100: (120 * 100 + 0.5) / 100 = 120.005, truncated to 120. Only m_nMax enters,
    // not the lower bound.
    return TruncToInt(((double(m_nMarqueeWidth) + 100.0) * double(m_nMax) + 0.5) / 100.0);
}

QString CTextProgressCtrl::DisplayText() const
{
    if (!m_bShowPercent)
        return m_strText;
    // Min 0, max 200, pos 50 gives 0.25, shown as 25.0000000000%: ten decimals in a field at least
    // twelve wide.
    const double f = (double(m_nPos) - double(m_nMin)) / (double(m_nMax) - double(m_nMin));
    return QString::asprintf("%12.10f%%", f * 100.0);
}

void CTextProgressCtrl::timerEvent(QTimerEvent* e)
{
    // The marquee timer takes the same OnTimer path as a WM_TIMER message with kMarqueeTimerId.
    if (e->timerId() == m_marqueeTimer.timerId())
        OnTimer(kMarqueeTimerId);
    else
        QWidget::timerEvent(e);
}

void CTextProgressCtrl::OnTimer(WPARAM id)
{
    if (id != kMarqueeTimerId)
        return;
    const int p = GetPos();
    // Turns at either end and steps in the same tick: going up at 120 with MarqueeUpper() 120, the
    // direction becomes -1 and the position 119.
    if (s_nMarqueeDir == 1 && p >= MarqueeUpper())
        s_nMarqueeDir = -1;
    else if (s_nMarqueeDir == -1 && p <= m_nMin)
        s_nMarqueeDir = 1;
    SetPos(ClampToInt(static_cast<long long>(p) + s_nMarqueeDir));
}

void CTextProgressCtrl::RepaintNow()
{
    // Painted before the caller goes on, like every position change.
    if (isVisible())
        repaint();
}

QColor CTextProgressCtrl::ToQColor(COLORREF color)
{
    return QColor(GetRValue(color), GetGValue(color), GetBValue(color));
}

COLORREF CTextProgressCtrl::FromQColor(const QColor& color)
{
    const QColor rgb = color.toRgb();
    // Converted to RGB first, so a colour held in another colour spec still yields its red, green
    // and blue bytes.
    return RGB(std::uint8_t(rgb.red()), std::uint8_t(rgb.green()), std::uint8_t(rgb.blue()));
}

void CTextProgressCtrl::paintEvent(QPaintEvent* e)
{
    // An empty or inverted range has nothing to show. Returning here still
    // ends the paint: the request does not stay pending.
    if (m_nMin >= m_nMax)
        return;
    QPainter painter(this);
    painter.setFont(font());
    // The image covers only the exposed rect while Draw paints the whole widget; whatever falls
    // outside the image is dropped.
    CDirMemDC dc(painter, this, e->rect());
    Draw(dc.dc());
}

namespace {

// Draws the sunken flat edge, two pixels: shadow outside, button face
// inside. in becomes what is left inside; false when nothing is.
bool DrawEdges(QPainter& p, const QPalette& palette, Edges& in)
{
    // Outer ring in the shadow colour, inner ring in the button face, each one pixel wide.
    const QColor edges[2] = {palette.color(QPalette::Active, QPalette::Dark),
                             palette.color(QPalette::Active, QPalette::Button)};
    for (const QColor& c : edges) {
        // A control 4 pixels high has nothing left after both rings and returns false; 5 pixels
        // leave one row.
        if (in.right - in.left <= 0 || in.bottom - in.top <= 0)
            return false;
        const QRect r = in.Rect();
        p.setPen(Qt::NoPen);
        p.fillRect(QRect(r.left(), r.top(), r.width(), 1), c);
        // QRect::bottom() and right() are the last row and column inside the rectangle, so each
        // line lies on its border.
        p.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), c);
        p.fillRect(QRect(r.left(), r.top(), 1, r.height()), c);
        p.fillRect(QRect(r.right(), r.top(), 1, r.height()), c);
        in = Edges{in.left + 1, in.top + 1, in.right - 1, in.bottom - 1};
    }
    return in.right > in.left && in.bottom > in.top;
}

// The interior in three parts along the bar's axis: the gap a marquee
// leaves before its block, the bar (or block), and what follows it.
struct BarParts {
    Edges gap, bar, rest;
    bool useGap = false;
    bool useRest = true;
};

// Horizontal: filled from the left. fraction: the position in the range;
// block: a marquee's block width (0: no marquee).
BarParts LayOutHorizontal(const Edges& in, double fraction, bool marquee, int block)
{
    BarParts parts{in, in, in};
    Edges& b = parts.bar;
    // Truncated toward zero: width 200 at fraction 0.333 gives 66 pixels.
    b.right = in.left + TruncToInt((in.right - in.left) * fraction);
    if (!marquee) {
        // A position a marquee left beyond the range stays in the bar.
        b.right = std::clamp(b.right, in.left, in.right);
        parts.rest.left = b.right;
        return parts;
    }
    // The position marks the block's right end and the block reaches back from it: interior
    // 0..200, fraction 0.6, block 40 gives gap 0..80, bar 80..120, rest 120..200.
    b.left = b.right - block;
    if (b.left > in.left) {
        parts.gap.right = b.left;
        parts.useGap = true;
    } else {
        // The block ran off the start: no gap, and the bar begins at the interior's left.
        b.left = in.left;
    }
    if (b.right < in.right) {
        parts.rest.left = b.right;
    } else {
        // Positions up to MarqueeUpper() make the fraction exceed 1; the block is then cut at the
        // right edge and no rest follows.
        b.right = in.right;
        parts.useRest = false;
    }
    return parts;
}

// Vertical: filled from the bottom.
BarParts LayOutVertical(const Edges& in, double fraction, bool marquee, int block)
{
    BarParts parts{in, in, in};
    Edges& b = parts.bar;
    // Measured up from the bottom: interior rows 0..100 at fraction 0.25 put the bar's top at 75.
    b.top = in.bottom - TruncToInt((in.bottom - in.top) * fraction);
    if (!marquee) {
        b.top = std::clamp(b.top, in.top, in.bottom);
        parts.rest.bottom = b.top;
        return parts;
    }
    // The block reaches down from the position's edge, so the gap lies below it, toward the bottom
    // where filling starts.
    b.bottom = b.top + block;
    if (b.bottom < in.bottom) {
        parts.gap.top = b.bottom;
        parts.useGap = true;
    } else {
        b.bottom = in.bottom;
    }
    if (b.top > in.top) {
        parts.rest.bottom = b.top;
    } else {
        b.top = in.top;
        parts.useRest = false;
    }
    return parts;
}

// Runs draw once for each part in use, clipped to it, with the pen of the
// part: the text colour off the bar, the text-on-bar colour on it.
void DrawInParts(QPainter& p, const BarParts& parts, const Edges& interior, const QColor& text, const QColor& onBar,
                 const std::function<void()>& draw)
{
    const struct {
        const Edges* rect;
        bool used;
        QColor color;
    } each[3] = {{&parts.gap, parts.useGap, text}, {&parts.bar, true, onBar}, {&parts.rest, parts.useRest, text}};
    // Each clip is cut to the interior so no text covers the edges; each of the up to three passes
    // shows only its slice, which gives the two-colour text where it crosses the bar.
    for (const auto& part : each) {
        if (!part.used)
            continue;
        // Keeps the clip, pen and, for vertical text, the translation and rotation from reaching
        // the next pass.
        p.save();
        p.setClipRect(part.rect->Rect() & interior.Rect());
        p.setPen(part.color);
        draw();
        p.restore();
    }
}

// Where the text goes on a horizontal bar: its font's baseline, aligned as
// the control says.
void DrawHorizontalText(QPainter& p, const Edges& in, const BarParts& parts, const QString& text, int align,
                        const QColor& color, const QColor& onBar)
{
    const QFontMetrics fm(p.font());
    const int w = fm.horizontalAdvance(text);
    // Centred by default; TPC_ALIGN_START starts 2 pixels in from the left, TPC_ALIGN_END ends 3
    // pixels in from the right.
    int x = in.left + (in.right - in.left - w) / 2;
    if (align == TPC_ALIGN_START)
        x = in.left + 2;
    else if (align == TPC_ALIGN_END)
        x = in.right - w - 3;
    const int y = in.top + (in.bottom - in.top - fm.height()) / 2;
    // y is the top of the line box; drawText takes a baseline, hence the added ascent.
    DrawInParts(p, parts, in, color, onBar, [&] { p.drawText(QPoint(x, y + fm.ascent()), text); });
}

// The text runs upward from (x, y), the tops of its glyphs towards the left.
void DrawVerticalText(QPainter& p, const Edges& in, const BarParts& parts, const QString& text, int align,
                      const QColor& color, const QColor& onBar)
{
    const QFontMetrics fm(p.font());
    const int w = fm.horizontalAdvance(text);
    // Rotated by -90 degrees the text runs upward from y, so y is its lower end: centred, that is
    // w below the centred top. TPC_ALIGN_START puts it 3 pixels above the bottom, TPC_ALIGN_END
    // puts the far end 2 pixels below the top.
    int y = in.top + w + (in.bottom - in.top - w) / 2;
    if (align == TPC_ALIGN_START)
        y = in.bottom - 3;
    else if (align == TPC_ALIGN_END)
        y = in.top + w + 2;
    // After rotation the line height lies along x, so it is centred across the width.
    const int x = in.left + (in.right - in.left - fm.height()) / 2;
    DrawInParts(p, parts, in, color, onBar, [&] {
        p.translate(x, y);
        p.rotate(-90.0);
        p.drawText(QPoint(0, fm.ascent()), text);
    });
}

} // namespace

void CTextProgressCtrl::Draw(QPainter& p)
{
    p.setFont(font());
    Edges in{0, 0, width(), height()};
    // Nothing inside the edges means no bar and no text.
    if (!DrawEdges(p, palette(), in))
        return;
    // Draw is only called from paintEvent, which returns early unless max exceeds min, so this
    // division never divides by zero.
    const double f = (double(m_nPos) - double(m_nMin)) / (double(m_nMax) - double(m_nMin));
    const bool vertical = (m_dwStyle & PBS_VERTICAL) != 0;
    const bool marquee = (m_dwStyle & PBS_MARQUEE) != 0;
    if (vertical && !m_bVerticalFontMade) {
        // A plain copy: the turning comes from the painter transform in DrawVerticalText.
        m_fontVertical = font();
        m_bVerticalFontMade = true;
    }
    const long long extent = vertical ? in.bottom - in.top : in.right - in.left;
    // Rounded to the nearest pixel and kept within the bar: extent 150 at width 20 gives (3000 +
    // 50) / 100 = 30.
    const int block = int(std::clamp<long long>((extent * m_nMarqueeWidth + 50) / 100, 0, extent));
    const BarParts parts = vertical ? LayOutVertical(in, f, marquee, block) : LayOutHorizontal(in, f, marquee, block);
    const QColor crBk = ToQColor(GetBkColor());
    // Gap and rest share the background colour, with the bar filled between them.
    if (parts.useGap)
        p.fillRect(parts.gap.Rect(), crBk);
    p.fillRect(parts.bar.Rect(), ToQColor(GetBarColor()));
    if (parts.useRest)
        p.fillRect(parts.rest.Rect(), crBk);
    const QString text = DisplayText();
    // With no text, the filled parts are all there is to draw.
    if (text.isEmpty())
        return;
    const QColor color = ToQColor(GetTextColor()), onBar = ToQColor(GetTextBarColor());
    if (!vertical) {
        DrawHorizontalText(p, in, parts, text, m_nTextAlign, color, onBar);
        return;
    }
    p.setFont(m_fontVertical);
    DrawVerticalText(p, in, parts, text, m_nTextAlign, color, onBar);
    // Restores the widget font so later drawing on this painter does not use the vertical copy.
    p.setFont(font());
}

} // namespace corvane::ui
