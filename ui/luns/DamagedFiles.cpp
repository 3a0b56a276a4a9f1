/*
 * Shows a LUN's damage in two ways: CLunMapView paints the LUN as a grid of coloured blocks with a
 * legend and per-block tooltips, and CDamagedFiles runs the file search on its own thread and
 * lists the damaged objects it finds. The worker posts progress and the finished report back to
 * the widget's thread with queued calls. OnDone joins the thread, fills the table and emits found.
 * When found is connected to the picture's SetFiles, that report lets block tooltips name the
 * objects overlapping each damaged block, while the block states themselves are computed once from
 * the damage and rebuilt sets.
 */
#include "ui/luns/DamagedFiles.h"

#include "files/Report.h"
#include "ui/common/Texts.h"
#include "ui/luns/ExportDialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

namespace corvane::ui {

namespace {

// Passed with the LUN size to PictureBlockSize to choose m_blockSize.
constexpr std::uint64_t kMaxBlocks = 1024;
// Squares are painted kCell - 1 = 8 pixels wide, which leaves a one-pixel gap between them.
constexpr int kCell = 9;     // pixels per block, gap included
// There are never more columns than this, so a wider widget leaves space on the right; sizeHint
// uses 64 × 9 = 576 pixels.
constexpr int kColumns = 64; // blocks per row when the width allows
// A block's tooltip names at most this many objects and counts the rest.
constexpr std::size_t kFilesInTip = 8;

// Pairs one block state with its colour and its name, which is translated later.
struct StateLook {
    BlockState state;
    QColor colour;
    const char* name;
};
// paintEvent reads kLooks[state] for each grid square, so the entry at index n must be the one for
// the state whose value is n.
const std::array<StateLook, kBlockStates> kLooks{{
    {BlockState::Read, QColor(0x3c, 0xa0, 0x5a), QT_TRANSLATE_NOOP("corvane::ui::CLunMapView", "已读取")},
    {BlockState::Rebuilt, QColor(0x3a, 0x7b, 0xd5), QT_TRANSLATE_NOOP("corvane::ui::CLunMapView", "由校验重建")},
    {BlockState::NotCopied, QColor(0xb8, 0xb8, 0xb8), QT_TRANSLATE_NOOP("corvane::ui::CLunMapView", "尚未复制")},
    {BlockState::Inconsistent, QColor(0xe8, 0x9a, 0x1c), QT_TRANSLATE_NOOP("corvane::ui::CLunMapView", "校验不一致")},
    {BlockState::Lost, QColor(0xd0, 0x2c, 0x2c), QT_TRANSLATE_NOOP("corvane::ui::CLunMapView", "丢失")},
}};

QString Hex(std::uint64_t v)
{
    // This version is unpadded, so 0x1F4 stays 0x1F4.
    return QStringLiteral("0x") + QString::number(v, 16).toUpper();
}

QString Path(const std::string& p)
{
    // Paths and texts from the search are read as UTF-8 bytes.
    return QString::fromUtf8(p.data(), qsizetype(p.size()));
}

// The kinds a damaged object has, as corvane-cli files names them.
QString Kinds(const DamagedObject& o)
{
    QStringList kinds;
    // Names each kind with a non-zero byte count, joined by '+'. For example, lost and
    // inconsistent bytes give 丢失+不一致. With no such bytes, the fallback label marks the object's
    // record as damaged.
    if (o.bytes[DamageKind::Lost])
        kinds << CDamagedFiles::tr("丢失");
    if (o.bytes[DamageKind::NotCopied])
        kinds << CDamagedFiles::tr("未复制");
    if (o.bytes[DamageKind::Inconsistent])
        kinds << CDamagedFiles::tr("不一致");
    if (kinds.isEmpty())
        kinds << CDamagedFiles::tr("记录受损");
    return kinds.join(QLatin1Char('+'));
}

} // namespace

// ---------------------------------------------------------------------------
// The picture

CLunMapView::CLunMapView(std::uint64_t size, const DamageSet& damage, const JFileHandle::ExtentSet& rebuilt,
                         QWidget* parent)
    : QWidget(parent), m_size(size), m_blockSize(PictureBlockSize(size, kMaxBlocks)), m_damage(damage),
      m_rebuilt(rebuilt), m_states(BlockStates(size, m_blockSize, damage, rebuilt))
{
    setObjectName(QStringLiteral("lunMap"));
    setMouseTracking(true);
    // The widget takes all the width it is offered, and the number of columns follows that width.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void CLunMapView::SetFiles(const FilesReport& report)
{
    // The report is copied into m_files before pointers are taken, so m_objects points into this
    // copy and stays valid until the next SetFiles.
    m_files = report;
    m_objects.clear();
    for (const PartitionDamage& p : m_files.partitions)
        for (const auto* list : {&p.files, &p.metadata})
            for (const DamagedObject& o : *list)
                m_objects.push_back(&o);
    // From here on, tooltips for damaged blocks list objects instead of saying they are not known
    // yet.
    m_filesKnown = true;
}

QString CLunMapView::BlockText(std::size_t block) const
{
    // BlockAt's "no block" value, m_states.size(), gives empty text, which hides the tooltip.
    if (block >= m_states.size())
        return QString();
    // The last block may be short. For example, a 10 MiB LUN with 4 MiB blocks ends with a 2 MiB
    // block at 8 MiB.
    const std::uint64_t from = block * m_blockSize, length = std::min(m_blockSize, m_size - from);
    QStringList lines;
    lines << tr("LUN %1 – %2（%3 字节）").arg(Hex(from), Hex(from + length - 1), QString::number(length));
    // Counts each kind of damage inside this block only.
    const DamageBytes d = m_damage.Count(from, length);
    // A block is described as rebuilt only when no damage falls inside it.
    if (d.Any())
        lines << tr("丢失 %1 字节，尚未复制 %2 字节，校验不一致 %3 字节")
                     .arg(d[DamageKind::Lost])
                     .arg(d[DamageKind::NotCopied])
                     .arg(d[DamageKind::Inconsistent]);
    else if (m_states[block] == BlockState::Rebuilt)
        lines << tr("全部可用，部分由校验重建");
    else
        lines << tr("全部已读取");
    if (d.Any() && !m_filesKnown)
        lines << tr("受损的文件尚未查明。");
    // Every file or metadata object whose extents meet the block counts, but only the first
    // kFilesInTip are named. For example, 11 matches show 8 paths and "……还有 3 个".
    if (m_filesKnown && d.Any()) {
        QStringList names;
        std::size_t more = 0;
        for (const DamagedObject* o : m_objects)
            if (o->where.Intersects(from, length)) {
                if (std::size_t(names.size()) < kFilesInTip)
                    names << Path(o->path);
                else
                    ++more;
            }
        // Damage that falls in no object lies outside every file.
        if (names.isEmpty())
            lines << tr("不在任何文件中（未分配的空间或松弛空间）");
        else
            lines << tr("受损的文件：") << names;
        if (more)
            lines << tr("……还有 %1 个").arg(more);
    }
    return lines.join(QLatin1Char('\n'));
}

std::vector<QString> CLunMapView::LegendItems() const
{
    // Bytes per state, indexed like kLooks: each damage kind's total, rebuilt bytes with damage
    // removed, and Read as whatever is left of the LUN.
    std::array<std::uint64_t, kBlockStates> bytes{};
    bytes[std::size_t(BlockState::Lost)] = m_damage[DamageKind::Lost].Total();
    bytes[std::size_t(BlockState::NotCopied)] = m_damage[DamageKind::NotCopied].Total();
    bytes[std::size_t(BlockState::Inconsistent)] = m_damage[DamageKind::Inconsistent].Total();
    // Within clips rebuilt extents to [0, m_size), and removing damage keeps a byte from counting
    // as both rebuilt and damaged.
    JFileHandle::ExtentSet rebuilt = m_rebuilt.Within(0, m_size);
    for (const JFileHandle::Extent& e : m_damage.All())
        rebuilt.Remove(e.offset, e.length);
    bytes[std::size_t(BlockState::Rebuilt)] = rebuilt.Total();
    std::uint64_t rest = m_size;
    // Each subtraction is clamped so rest never wraps. For example, size 100 with 30 lost and 80
    // rebuilt leaves 0 read, not a huge number.
    for (std::uint64_t b : bytes)
        rest -= std::min(rest, b);
    bytes[std::size_t(BlockState::Read)] = rest;
    std::vector<QString> items;
    for (const StateLook& l : kLooks)
        items.push_back(tr("%1 %2").arg(tr(l.name), FormatBytes(bytes[std::size_t(l.state)])));
    return items;
}

QString CLunMapView::LegendText() const
{
    QStringList lines;
    for (const QString& item : LegendItems())
        lines << item;
    return lines.join(QLatin1Char('\n'));
}

int CLunMapView::LegendItemWidth(const QString& item) const
{
    // The width is the square, a 3-pixel gap, the text, and 14 pixels before the next item.
    return kCell + 3 + fontMetrics().horizontalAdvance(item) + 14;
}

int CLunMapView::LegendLines(int width) const
{
    // Wraps greedily: an item moves to a new line when it would pass the width, unless it is first
    // on its line. paintEvent wraps the same way, so the height computed here fits what is
    // painted.
    int lines = 1, x = 0;
    for (const QString& item : LegendItems()) {
        if (x > 0 && x + LegendItemWidth(item) > width) {
            ++lines;
            x = 0;
        }
        x += LegendItemWidth(item);
    }
    return lines;
}

int CLunMapView::Columns(int width) const
{
    // Clamped to 1..64 columns. A width of 300 gives 33 columns and a width of 5 gives 1.
    return std::max(1, std::min(kColumns, width / kCell));
}

int CLunMapView::GridHeight(int width) const
{
    const int columns = Columns(width);
    // Rounds up, so 1024 blocks in 33 columns need 32 rows, or 288 pixels.
    const int rows = int((m_states.size() + std::size_t(columns) - 1) / std::size_t(columns));
    return rows * kCell;
}

// Adds one text line for the block-size caption. The 8 pixels include the 6-pixel gap that
// paintEvent leaves above the legend.
int CLunMapView::heightForWidth(int width) const
{
    // The grid, then the legend's lines and the block size under it.
    return GridHeight(width) + fontMetrics().height() * (LegendLines(width) + 1) + 8;
}

QSize CLunMapView::sizeHint() const
{
    // Sized for all 64 columns, 576 pixels wide.
    return QSize(kColumns * kCell, heightForWidth(kColumns * kCell));
}

QSize CLunMapView::minimumSizeHint() const
{
    // Narrower would make the grid taller than a screen.
    return sizeHint();
}

std::size_t CLunMapView::BlockAt(const QPoint& p) const
{
    // Points left of, above or right of the grid map to m_states.size(), meaning no block.
    const int columns = Columns(width());
    if (p.x() < 0 || p.y() < 0 || p.x() >= columns * kCell)
        return m_states.size();
    const std::size_t i = std::size_t(p.y() / kCell) * std::size_t(columns) + std::size_t(p.x() / kCell);
    // Points below the last block are also clamped to m_states.size().
    return std::min(i, m_states.size());
}

void CLunMapView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const int columns = Columns(width());
    for (std::size_t i = 0; i < m_states.size(); ++i) {
        // Blocks run left to right, then down. With 64 columns, block 70 sits in column 6 of row
        // 1.
        const int x = int(i % std::size_t(columns)) * kCell, y = int(i / std::size_t(columns)) * kCell;
        painter.fillRect(x, y, kCell - 1, kCell - 1, kLooks[std::size_t(m_states[i])].colour);
    }
    // The legend: a square, the state and its bytes, flowing onto more
    // lines where the width ends.
    int x = 0;
    // The legend starts 6 pixels below the grid.
    int y = GridHeight(width()) + 6;
    const int h = fontMetrics().height();
    const std::vector<QString> items = LegendItems();
    painter.setPen(palette().color(QPalette::WindowText));
    for (std::size_t i = 0; i < items.size(); ++i) {
        // This uses the same wrapping rule as LegendLines.
        if (x > 0 && x + LegendItemWidth(items[i]) > width()) {
            x = 0;
            y += h;
        }
        // kLooks[i] matches items[i] because LegendItems builds its items in kLooks order.
        painter.fillRect(x, y + (h - kCell) / 2, kCell - 1, kCell - 1, kLooks[i].colour);
        painter.drawText(x + kCell + 3, y, fontMetrics().horizontalAdvance(items[i]) + 2, h, Qt::AlignVCenter,
                         items[i]);
        x += LegendItemWidth(items[i]);
    }
    // The caption goes on the line after the last legend line.
    painter.drawText(0, y + h, width(), h, Qt::AlignVCenter,
                     tr("每格 %1，共 %2 格").arg(FormatBytes(m_blockSize)).arg(m_states.size()));
}

bool CLunMapView::event(QEvent* e)
{
    // Tooltips are built on demand for the block under the pointer. Returning true marks the event
    // handled even when the tooltip is hidden.
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const QString text = BlockText(BlockAt(help->pos()));
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, this);
        return true;
    }
    return QWidget::event(e);
}

// ---------------------------------------------------------------------------
// The list

CDamagedFiles::CDamagedFiles(FilesSearch search, QWidget* parent) : QWidget(parent), m_search(std::move(search))
{
    setObjectName(QStringLiteral("damagedFiles"));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("filesStatus"));
    m_status->setWordWrap(true);
    m_bar = new QProgressBar(this);
    m_bar->setRange(0, 0); // the number of objects is not known before the walk
    m_bar->setMaximumHeight(m_status->sizeHint().height());
    m_cancel = new QPushButton(tr("取消"), this);
    m_cancel->setObjectName(QStringLiteral("cancelFiles"));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &CDamagedFiles::Cancel);

    // The table must exist before the layout below adds it.
    m_table = MakeTable();

    m_copy = new QPushButton(tr("复制清单"), this);
    m_copy->setObjectName(QStringLiteral("copyFiles"));
    m_copy->setAutoDefault(false);
    // Copy and save stay disabled until OnDone has a report.
    m_copy->setEnabled(false);
    connect(m_copy, &QPushButton::clicked, this, [this] { CopyRows(); });
    m_save = new QPushButton(tr("保存清单..."), this);
    m_save->setObjectName(QStringLiteral("saveFiles"));
    m_save->setAutoDefault(false);
    m_save->setEnabled(false);
    connect(m_save, &QPushButton::clicked, this, &CDamagedFiles::OnSave);

    auto* progress = new QHBoxLayout;
    progress->addWidget(m_bar, 1);
    progress->addWidget(m_cancel);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_copy);
    buttons->addWidget(m_save);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_status);
    layout->addLayout(progress);
    layout->addWidget(m_table, 1);
    layout->addLayout(buttons);
}

QTableWidget* CDamagedFiles::MakeTable()
{
    // The table has nine columns, matching the cells that Fill sets in each row.
    auto* table = new QTableWidget(0, 9, this);
    table->setObjectName(QStringLiteral("filesTable"));
    table->setHorizontalHeaderLabels({tr("路径"), tr("类别"), tr("丢失"), tr("未复制"), tr("不一致"), tr("大小"),
                                      tr("inode"), tr("首个受损偏移"), tr("分区")});
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The table stays hidden until Fill finds at least one row.
    table->setHidden(true);
    auto* copyAction = new QAction(tr("复制"), table);
    // With WidgetShortcut, Ctrl+C copies rows only while the table has focus.
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setShortcutContext(Qt::WidgetShortcut);
    connect(copyAction, &QAction::triggered, this, [this] { CopyRows(); });
    table->addAction(copyAction);
    table->setContextMenuPolicy(Qt::ActionsContextMenu);
    return table;
}

CDamagedFiles::~CDamagedFiles()
{
    // Raising m_stop before joining lets a search that checks it end early. Joining first keeps
    // the worker from using members that are about to be destroyed.
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

void CDamagedFiles::Start()
{
    // Returns without starting when a worker is still joinable or when no find function is set.
    if (m_thread.joinable() || !m_search.find)
        return;
    m_status->setText(tr("正在查找受损的文件（读取 LUN 的分区和文件系统）..."));
    try {
        m_thread = std::thread([this] {
            FilesReport report = m_search.find(m_stop, [this](std::uint64_t objects) {
                // Progress is queued to the widget's thread, so only that thread touches the
                // widgets.
                QMetaObject::invokeMethod(
                    this, [this, objects] { OnProgress(objects); }, Qt::QueuedConnection);
            });
            // Dropped when the widget is gone (it joins this thread first).
            QMetaObject::invokeMethod(
                this, [this, r = std::move(report)]() mutable { OnDone(std::move(r)); }, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        // std::thread throws std::system_error when it cannot start. The widget then says so and
        // hides the progress controls, and found is never emitted.
        m_status->setText(tr("无法启动查找受损文件的线程。"));
        m_bar->hide();
        m_cancel->hide();
    }
}

void CDamagedFiles::Cancel()
{
    // This only requests a stop; OnDone still runs when the worker returns.
    m_stop.store(true);
    m_cancel->setEnabled(false);
    m_status->setText(tr("正在取消..."));
}

void CDamagedFiles::OnProgress(std::uint64_t objects)
{
    // Progress arriving after the search is done or cancelled is ignored, so it cannot overwrite
    // the final or cancelling text.
    if (!m_done && !m_stop.load())
        m_status->setText(tr("正在查找受损的文件：已检查 %1 个文件和目录...").arg(objects));
}

void CDamagedFiles::OnDone(FilesReport report)
{
    // Posting OnDone is the worker's last step, so this join returns promptly.
    if (m_thread.joinable())
        m_thread.join();
    m_done = true;
    m_report = std::move(report);
    m_bar->hide();
    m_cancel->hide();
    Fill();
    // A stopped search gets a note in front that the list is incomplete.
    QString text = m_report.stopped ? tr("查找已取消，下面的清单不完整：") : QString();
    std::uint64_t structures = 0;
    // Structures are the metadata objects summed over all partitions.
    for (const PartitionDamage& p : m_report.partitions)
        structures += p.metadata.size();
    text += tr("%1 个文件受损，%2 个文件系统结构受损（%3 个分区）。")
                .arg(m_report.DamagedFiles())
                .arg(structures)
                .arg(m_report.partitions.size());
    QStringList notes;
    // A partition's reason is shown only when that partition has damage.
    for (const PartitionDamage& p : m_report.partitions)
        if (!p.reason.empty() && p.damaged.Any())
            notes << tr("分区 %1（%2）：%3").arg(QString::number(p.start), Path(p.type), Path(p.reason));
    for (const std::string& e : m_report.readErrors)
        notes << Path(e);
    if (!notes.isEmpty())
        text += QLatin1Char('\n') + notes.join(QLatin1Char('\n'));
    m_status->setText(text);
    m_copy->setEnabled(m_table->rowCount() > 0);
    m_save->setEnabled(true);
    // Emitted once per finished search, carrying the report to listeners such as the picture.
    Q_EMIT found(m_report);
}

void CDamagedFiles::Fill()
{
    // Rows are counted first so the table is sized once. Within each partition, files come before
    // metadata, the same order SetFiles uses.
    int rows = 0;
    for (const PartitionDamage& p : m_report.partitions)
        rows += int(p.files.size() + p.metadata.size());
    m_table->setRowCount(rows);
    int row = 0;
    auto number = [](std::uint64_t v) {
        auto* item = new QTableWidgetItem(QString::number(v));
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return item;
    };
    for (const PartitionDamage& p : m_report.partitions) {
        const QString partition = tr("%1（%2，%3）")
                                      .arg(QString::number(p.start), Path(p.type),
                                           p.fileSystem.empty() ? tr("无文件系统") : Path(p.fileSystem));
        for (const auto* list : {&p.files, &p.metadata}) {
            // Metadata rows get a prefix in the kind column.
            const bool structure = list == &p.metadata;
            for (const DamagedObject& o : *list) {
                QString path = Path(o.path);
                if (!o.detail.empty())
                    path += QStringLiteral(" (") + Path(o.detail) + QLatin1Char(')');
                if (o.deleted)
                    path += tr("（已删除）");
                auto* name = new QTableWidgetItem(path);
                name->setToolTip(path);
                m_table->setItem(row, 0, name);
                m_table->setItem(row, 1, new QTableWidgetItem((structure ? tr("结构：") : QString()) + Kinds(o)));
                m_table->setItem(row, 2, number(o.bytes[DamageKind::Lost]));
                m_table->setItem(row, 3, number(o.bytes[DamageKind::NotCopied]));
                m_table->setItem(row, 4, number(o.bytes[DamageKind::Inconsistent]));
                m_table->setItem(row, 5, number(o.size));
                m_table->setItem(row, 6, number(o.inode));
                // kNoOffset leaves the first-damaged cell empty.
                m_table->setItem(
                    row, 7, o.firstDamaged == kNoOffset ? new QTableWidgetItem(QString()) : number(o.firstDamaged));
                m_table->setItem(row, 8, new QTableWidgetItem(partition));
                ++row;
            }
        }
    }
    m_table->setHidden(rows == 0);
    m_table->resizeColumnsToContents();
    // The path column is capped at 320 pixels; the full path is in the tooltip.
    m_table->setColumnWidth(0, std::min(m_table->columnWidth(0), 320));
}

QString CDamagedFiles::CopyRows()
{
    // No selection copies every row. A heading line always leads, cells are tab-separated, and the
    // text ends with a newline, so even an empty table copies its heading.
    std::set<int> rows;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        rows.insert(index.row());
    QStringList lines;
    QStringList heading;
    for (int c = 0; c < m_table->columnCount(); ++c)
        heading << m_table->horizontalHeaderItem(c)->text();
    lines << heading.join(QLatin1Char('\t'));
    for (int r = 0; r < m_table->rowCount(); ++r) {
        if (!rows.empty() && !rows.count(r))
            continue;
        QStringList cells;
        for (int c = 0; c < m_table->columnCount(); ++c)
            cells << (m_table->item(r, c) ? m_table->item(r, c)->text() : QString());
        lines << cells.join(QLatin1Char('\t'));
    }
    const QString text = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    QApplication::clipboard()->setText(text);
    return text;
}

bool CDamagedFiles::SaveList(const QString& path, QString& error) const
{
    // The extension chooses the format: ".json" in any case gives JSON, and anything else gives
    // text.
    const bool json = path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive);
    const std::string text = json ? FilesJson(m_report) : FilesText(m_report);
    std::string why;
    // A missing save function counts as a failure, with whatever reason why holds.
    if (!m_search.save || !m_search.save(QFile::encodeName(path).toStdString(), text, why)) {
        error = QString::fromLocal8Bit(why.c_str());
        return false;
    }
    return true;
}

void CDamagedFiles::OnSave()
{
    // An empty path means the user cancelled the file dialog.
    const QString path = CExportDialogs::Current().filesListFile(this, QStringLiteral("damaged-files.txt"));
    if (path.isEmpty())
        return;
    QString error;
    // On success a line is added to the status, which keeps the search summary above it.
    if (!SaveList(path, error))
        ShowMessage(this, {QMessageBox::NoIcon, AppCaption(), tr("无法保存清单。\n%1").arg(error)});
    else
        m_status->setText(m_status->text() + QLatin1Char('\n') + tr("清单已保存到：%1").arg(path));
}

} // namespace corvane::ui
