<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>CTexts</name>
    <message>
        <source>目标所在的磁盘已满</source>
        <translation>the disk that holds the target is full</translation>
    </message>
    <message>
        <source>文件超过了文件系统允许的大小</source>
        <translation>the file is larger than the file system allows</translation>
    </message>
    <message>
        <source>输入/输出错误（介质损坏或设备已断开）</source>
        <translation>input/output error (damaged medium, or the device was disconnected)</translation>
    </message>
    <message>
        <source>设备已不存在（已拔出或已分离）</source>
        <translation>the device is gone (unplugged or detached)</translation>
    </message>
    <message>
        <source>文件或文件夹不存在</source>
        <translation>the file or folder does not exist</translation>
    </message>
    <message>
        <source>没有权限</source>
        <translation>no permission</translation>
    </message>
    <message>
        <source>不允许的操作</source>
        <translation>the operation is not permitted</translation>
    </message>
    <message>
        <source>只读文件系统</source>
        <translation>read-only file system</translation>
    </message>
    <message>
        <source>这是一个文件夹</source>
        <translation>it is a folder</translation>
    </message>
    <message>
        <source>设备正被占用</source>
        <translation>the device is in use</translation>
    </message>
    <message>
        <source>超出磁盘配额</source>
        <translation>the disk quota is exceeded</translation>
    </message>
    <message>
        <source>%1 字节</source>
        <translation>%1 bytes</translation>
    </message>
    <message>
        <source>序列号 %1</source>
        <translation>serial %1</translation>
    </message>
    <message>
        <source>后备文件 %1</source>
        <translation>backing file %1</translation>
    </message>
    <message>
        <source>WWN %1</source>
        <translation>WWN %1</translation>
    </message>
    <message>
        <source>%1（%2 字节）</source>
        <translation>%1 (%2 bytes)</translation>
    </message>
    <message>
        <source>%1：%2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>，</source>
        <translation>, </translation>
    </message>
    <message>
        <source>%1 已不是选择时的那块磁盘（设备编号在此期间变了：有磁盘或回环设备接入或移除）。
选择时：%2
现在：%3</source>
        <translation>%1 is no longer the disk it was when chosen (the device numbers changed meanwhile: a disk or a loop device came or went).
When chosen: %2
Now: %3</translation>
    </message>
    <message>
        <source>没有这个磁盘</source>
        <translation>no such disk</translation>
    </message>
    <message>
        <source>；</source>
        <translation>; </translation>
    </message>
    <message>
        <source>原因：%1。</source>
        <translation>Reason: %1.</translation>
    </message>
    <message>
        <source>详细信息（程序原文）：%1</source>
        <translation>Details (as the program says them): %1</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>ddrescue 映射文件 (*.map);;所有文件 (*)</source>
        <translation>ddrescue mapfiles (*.map);;All files (*)</translation>
    </message>
    <message>
        <source>ddrescue 映射文件 (*.map *.mapfile *.log);;所有文件 (*)</source>
        <translation>ddrescue mapfiles (*.map *.mapfile *.log);;All files (*)</translation>
    </message>
    <message>
        <source>挂载到（空文件夹）</source>
        <translation>Mount at (an empty folder)</translation>
    </message>
    <message>
        <source>文本 (*.txt);;JSON (*.json);;所有文件 (*)</source>
        <translation>Text (*.txt);;JSON (*.json);;All files (*)</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CAboutDlg</name>
    <message>
        <source>关于 Corvane</source>
        <translation>About Corvane</translation>
    </message>
    <message>
        <source>Corvane Recovery For HP EVA  V1.0</source>
        <translation>Corvane Recovery For HP EVA  V1.0</translation>
    </message>
    <message>
        <source>README.md</source>
        <translation>README.md</translation>
    </message>
    <message>
        <source>MIT 许可证</source>
        <translation>MIT licence</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>找不到 README.md：它既不在程序旁边，也不在 /usr/share/doc/corvane 中。</source>
        <translation>README.md cannot be found: it is neither beside the program nor in /usr/share/doc/corvane.</translation>
    </message>
    <message>
        <source>没有可以打开 README.md 的程序。
请用文本编辑器或浏览器打开：
%1</source>
        <translation>No program is installed that can open README.md.
Open it with a text editor or a browser:
%1</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CCaseLogDlg</name>
    <message>
        <source>案件日志</source>
        <translation>Case log</translation>
    </message>
    <message>
        <source>镜像文件旁的 case.log</source>
        <translation>case.log beside the image</translation>
    </message>
    <message>
        <source>浏览...</source>
        <translation>Browse...</translation>
    </message>
    <message>
        <source>每次导出和成像计划都在此文件末尾追加一行 JSON：工具和版本、命令、开始和结束时间、每个源的身份、分析和预测、遇到的每个无法读取的范围、结果和校验值。留空：写在镜像文件（或成像计划的文件夹）旁的 case.log。</source>
        <translation>Every export and imaging plan appends one JSON line to this file: tool and version, command, start and end time, each source&apos;s identity, the analysis and forecast, every unreadable range met, the result and hashes. Empty: case.log beside the image file (or in the imaging plan&apos;s folder).</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CChooseDevice</name>
    <message>
        <source>添加镜像文件</source>
        <translation>Add Image File</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>选择源</source>
        <translation>Choose Sources</translation>
    </message>
    <message>
        <source>设备名称</source>
        <translation>Device Name</translation>
    </message>
    <message>
        <source>信息</source>
        <translation>Information</translation>
    </message>
    <message>
        <source>映射文件...</source>
        <translation>Mapfile...</translation>
    </message>
    <message>
        <source>为选中的镜像文件指定 GNU ddrescue 映射文件：映射中未标记为 + 的字节按不可读处理</source>
        <translation>Give the selected image its GNU ddrescue mapfile: bytes the map does not mark + are taken as unreadable</translation>
    </message>
    <message>
        <source>ddrescue 映射文件：%1</source>
        <translation>ddrescue mapfile: %1</translation>
    </message>
    <message>
        <source>请先选中一个镜像文件。</source>
        <translation>Select an image file first.</translation>
    </message>
    <message>
        <source>%1 不是 ddrescue 映射文件。</source>
        <translation>%1 is not a ddrescue mapfile.</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CDamageReport</name>
    <message>
        <source>%1 字节（%2）</source>
        <translation>%1 bytes (%2)</translation>
    </message>
    <message>
        <source>导出失败，目标上的数据不完整。</source>
        <translation>The export failed; the data on the target is incomplete.</translation>
    </message>
    <message>
        <source>导出已停止，目标上的数据不完整。</source>
        <translation>The export was stopped; the data on the target is incomplete.</translation>
    </message>
    <message>
        <source>导出成功！</source>
        <translation>Export succeeded!</translation>
    </message>
    <message>
        <source>导出报告</source>
        <translation>Export Report</translation>
    </message>
    <message>
        <source>LUN：组 %1，id %2</source>
        <translation>LUN: group %1, id %2</translation>
    </message>
    <message>
        <source>目标：%1</source>
        <translation>Target: %1</translation>
    </message>
    <message>
        <source>已写入：%1 / %2 字节</source>
        <translation>Written: %1 / %2 bytes</translation>
    </message>
    <message>
        <source>从成员读取：%1</source>
        <translation>Read from the members: %1</translation>
    </message>
    <message>
        <source>由校验重建：%1</source>
        <translation>Rebuilt from parity: %1</translation>
    </message>
    <message>
        <source>无法恢复（已填零）：%1</source>
        <translation>Not recoverable (zero-filled): %1</translation>
    </message>
    <message>
        <source>目标的校验值：%1</source>
        <translation>Hash of the target: %1</translation>
    </message>
    <message>
        <source>无法恢复的 LUN 字节范围（%1 个；偏移和长度，可选中复制）：</source>
        <translation>LUN byte ranges that could not be recovered (%1; offset and length, select to copy):</translation>
    </message>
    <message>
        <source>偏移</source>
        <translation>Offset</translation>
    </message>
    <message>
        <source>长度</source>
        <translation>Length</translation>
    </message>
    <message>
        <source>%1 字节</source>
        <translation>%1 bytes</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>复制范围</source>
        <translation>Copy Ranges</translation>
    </message>
    <message>
        <source>另存映射文件...</source>
        <translation>Save Map As...</translation>
    </message>
    <message>
        <source>损坏映射（GNU ddrescue 格式）已保存到：%1</source>
        <translation>Damage map (GNU ddrescue format) saved to: %1</translation>
    </message>
    <message>
        <source>损坏映射未保存。</source>
        <translation>The damage map was not saved.</translation>
    </message>
    <message>
        <source>从上次的映射继续：前 %1 字节已在目标上，本次从这里开始；下面的读取和重建只计本次。</source>
        <translation>Resumed from the earlier map: the first %1 bytes were already on the target; this run started there, and the read and rebuilt figures below count this run only.</translation>
    </message>
    <message>
        <source>各源的读取情况（无法读取的位置为成员偏移）：</source>
        <translation>Reads per source (unreadable positions are member offsets):</translation>
    </message>
    <message>
        <source>读取</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>无法读取</source>
        <translation>Unreadable</translation>
    </message>
    <message>
        <source>范围（首个位置）</source>
        <translation>Ranges (first at)</translation>
    </message>
    <message>
        <source>重试</source>
        <translation>Retries</translation>
    </message>
    <message>
        <source>%1（%2）</source>
        <translation>%1 (%2)</translation>
    </message>
    <message>
        <source>源（成员）</source>
        <translation>Source (member)</translation>
    </message>
    <message>
        <source>LUN：%1</source>
        <translation>LUN: %1</translation>
    </message>
    <message>
        <source>导出已完成，但有 %1（%2 字节，%3 个范围）无法恢复，目标上的这些字节已填零。</source>
        <translation>The export is complete, but %1 (%2 bytes in %3 ranges) could not be recovered; those bytes are zeros on the target.</translation>
    </message>
    <message>
        <source>导出已完成，但有 %1 个条带的数据与校验不一致：有成员可能是过时的。</source>
        <translation>The export is complete, but the data of %1 stripes disagrees with their parity: a member may be stale.</translation>
    </message>
    <message>
        <source>已排除（按缺失处理，由校验重建）：%1</source>
        <translation>Excluded (treated as missing, rebuilt from parity): %1</translation>
    </message>
    <message>
        <source>，</source>
        <translation>, </translation>
    </message>
    <message>
        <source>奇偶校验：%1 个条带一致，%2 个不一致，%3 个无法校验</source>
        <translation>Parity: %1 stripes consistent, %2 inconsistent, %3 not verifiable</translation>
    </message>
    <message>
        <source>可能过时的成员：%1（参与了全部不一致的条带；可在源树中排除它后重新导出）</source>
        <translation>Likely stale member: %1 (it takes part in every inconsistent stripe; exclude it in the source tree and export again)</translation>
    </message>
    <message>
        <source>不一致的范围已保存到：%1</source>
        <translation>The inconsistent ranges were saved to: %1</translation>
    </message>
    <message>
        <source>导出结束时无法再读取的成员：%1</source>
        <translation>Member that no longer read when the export ended: %1</translation>
    </message>
    <message>
        <source>可以用“恢复导出”从映射记下的位置继续。</source>
        <translation>&quot;Resume export&quot; continues it where the map says.</translation>
    </message>
    <message>
        <source>受损的文件</source>
        <translation>Damaged files</translation>
    </message>
    <message>
        <source>LUN 映射图</source>
        <translation>LUN map</translation>
    </message>
    <message>
        <source>LUN 没有受损的字节：没有受损的文件。</source>
        <translation>The LUN has no damaged bytes: no file is damaged.</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CDamagedFiles</name>
    <message>
        <source>丢失</source>
        <translation>lost</translation>
    </message>
    <message>
        <source>未复制</source>
        <translation>not copied</translation>
    </message>
    <message>
        <source>不一致</source>
        <translation>inconsistent</translation>
    </message>
    <message>
        <source>记录受损</source>
        <translation>record damaged</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>路径</source>
        <translation>Path</translation>
    </message>
    <message>
        <source>类别</source>
        <translation>Kind</translation>
    </message>
    <message>
        <source>大小</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>inode</source>
        <translation>inode</translation>
    </message>
    <message>
        <source>首个受损偏移</source>
        <translation>First damaged offset</translation>
    </message>
    <message>
        <source>分区</source>
        <translation>Partition</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>复制清单</source>
        <translation>Copy List</translation>
    </message>
    <message>
        <source>保存清单...</source>
        <translation>Save List...</translation>
    </message>
    <message>
        <source>正在查找受损的文件（读取 LUN 的分区和文件系统）...</source>
        <translation>Looking for damaged files (reading the LUN&apos;s partitions and file systems)...</translation>
    </message>
    <message>
        <source>无法启动查找受损文件的线程。</source>
        <translation>The search for damaged files could not start its thread.</translation>
    </message>
    <message>
        <source>正在取消...</source>
        <translation>Cancelling...</translation>
    </message>
    <message>
        <source>正在查找受损的文件：已检查 %1 个文件和目录...</source>
        <translation>Looking for damaged files: %1 files and directories checked...</translation>
    </message>
    <message>
        <source>查找已取消，下面的清单不完整：</source>
        <translation>The search was cancelled; the list below is incomplete: </translation>
    </message>
    <message>
        <source>%1 个文件受损，%2 个文件系统结构受损（%3 个分区）。</source>
        <translation>%1 files damaged, %2 file-system structures damaged (%3 partitions).</translation>
    </message>
    <message>
        <source>分区 %1（%2）：%3</source>
        <translation>Partition at %1 (%2): %3</translation>
    </message>
    <message>
        <source>%1（%2，%3）</source>
        <translation>%1 (%2, %3)</translation>
    </message>
    <message>
        <source>无文件系统</source>
        <translation>no file system</translation>
    </message>
    <message>
        <source>（已删除）</source>
        <translation> (deleted)</translation>
    </message>
    <message>
        <source>结构：</source>
        <translation>structure: </translation>
    </message>
    <message>
        <source>无法保存清单。
%1</source>
        <translation>The list could not be saved.
%1</translation>
    </message>
    <message>
        <source>清单已保存到：%1</source>
        <translation>List saved to: %1</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CExportSeting</name>
    <message>
        <source>导出设置</source>
        <translation>Export Settings</translation>
    </message>
    <message>
        <source>只读设备</source>
        <translation>read-only device</translation>
    </message>
    <message>
        <source>没有写入权限</source>
        <translation>no permission to write</translation>
    </message>
    <message>
        <source>设备名称</source>
        <translation>Device Name</translation>
    </message>
    <message>
        <source>信息</source>
        <translation>Information</translation>
    </message>
    <message>
        <source>偏移位置(扇区)</source>
        <translation>Offset (sectors)</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>不可用：%1；%2</source>
        <translation>Unusable: %1; %2</translation>
    </message>
    <message>
        <source>请输入一个整数。</source>
        <translation>Please enter an integer.</translation>
    </message>
    <message>
        <source>偏移位置不能为负数。</source>
        <translation>The offset cannot be negative.</translation>
    </message>
    <message>
        <source>偏移位置太大：起始位置超出了磁盘可寻址的范围。</source>
        <translation>The offset is too large: the start lies beyond what a disk can address.</translation>
    </message>
    <message>
        <source>请选择一个目标磁盘。</source>
        <translation>Please choose a target disk.</translation>
    </message>
    <message>
        <source>只能选择一个目标磁盘：请只勾选或选中一行。</source>
        <translation>Only one target disk can be chosen: check or select a single row.</translation>
    </message>
    <message>
        <source>校验奇偶</source>
        <translation>Check parity</translation>
    </message>
    <message>
        <source>导出时读取每个条带的全部五个段并核对校验，找出过时的成员；导出会慢一些</source>
        <translation>Read all five segments of every stripe while exporting and check them against their parity, to find a stale member; the export is slower</translation>
    </message>
    <message>
        <source>不能写入 %1：%2</source>
        <translation>%1 cannot be written: %2</translation>
    </message>
    <message>
        <source>容量不足：从扇区 %1 起需要 %2，设备只有 %3</source>
        <translation>too small: from sector %1 the LUN needs %2, the device holds %3</translation>
    </message>
    <message>
        <source>是源、与源共用存储或正被系统使用（%1）</source>
        <translation>a source, sharing storage with one, or in use by the system (%1)</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CImagingPlanDlg</name>
    <message>
        <source>成像计划</source>
        <translation>Imaging plan</translation>
    </message>
    <message>
        <source>正在分析源的元数据……</source>
        <translation>Analysing the sources&apos; metadata...</translation>
    </message>
    <message>
        <source>复制命令</source>
        <translation>Copy commands</translation>
    </message>
    <message>
        <source>每个源的 GNU ddrescue 命令（只成像域文件中标为“+”的字节）：</source>
        <translation>The GNU ddrescue command of each source (it images only the bytes its domain file marks &quot;+&quot;):</translation>
    </message>
    <message>
        <source>分析失败，未写入成像计划：%1</source>
        <translation>The analysis failed; no imaging plan was written: %1</translation>
    </message>
    <message>
        <source>成像计划无法写入：%1</source>
        <translation>The imaging plan cannot be written: %1</translation>
    </message>
    <message>
        <source>成像计划已写入 %1：共 %2 MiB 待成像（域中共 %3 MiB）。</source>
        <translation>The imaging plan is in %1: %2 MiB to image (%3 MiB in the domains).</translation>
    </message>
    <message>
        <source>分析在无法读取的字节上失败：%1。这些字节在域中：让 ddrescue 重试它们（-r）。</source>
        <translation>The analysis fails on bytes that do not read: %1. They are in the domains: let ddrescue retry them (-r).</translation>
    </message>
    <message>
        <source>分析还需要尚未成像的字节：用下面的命令成像后再次制定计划。</source>
        <translation>The analysis needs bytes not imaged yet: image them with the commands below, then plan again.</translation>
    </message>
    <message>
        <source>分析已完成。</source>
        <translation>The analysis completes.</translation>
    </message>
    <message>
        <source>DISK 代表制作镜像的磁盘：镜像的映射文件尚未记录它。</source>
        <translation>DISK stands for the disk an image is made from: the image&apos;s mapfile does not record it yet.</translation>
    </message>
    <message>
        <source>无需成像</source>
        <translation>nothing to image</translation>
    </message>
    <message>
        <source>选择存放成像计划的文件夹</source>
        <translation>Choose the folder for the imaging plan</translation>
    </message>
    <message>
        <source>成像计划...</source>
        <translation>Imaging plan...</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CJobReport</name>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CLeftView</name>
    <message>
        <source>缺少成员的槽位（行,列）：%1</source>
        <translation>Slots without a member (row,column): %1</translation>
    </message>
    <message>
        <source>无成员标记：前 1 KiB 无法读取</source>
        <translation>No member tag: the first 1 KiB cannot be read</translation>
    </message>
    <message>
        <source>磁盘 id：%1</source>
        <translation>Disk id: %1</translation>
    </message>
    <message>
        <source>
后面的源带有同一磁盘 id，取代了它</source>
        <translation>
A later source carries the same disk id and replaced it</translation>
    </message>
    <message>
        <source>
槽位（行,列）：%1</source>
        <translation>
Slots (row,column): %1</translation>
    </message>
    <message>
        <source>移除源(&amp;R)</source>
        <translation>&amp;Remove Source</translation>
    </message>
    <message>
        <source>正在分析或导出，源 %1 未添加。</source>
        <translation>An analysis or export is running; the source %1 was not added.</translation>
    </message>
    <message>
        <source>成员映射(&amp;M)...</source>
        <translation>&amp;Member Map...</translation>
    </message>
    <message>
        <source>警告：%1</source>
        <translation>Warning: %1</translation>
    </message>
    <message>
        <source>映射文件：%1</source>
        <translation>Mapfile: %1</translation>
    </message>
    <message>
        <source>GNU ddrescue 映射文件：其中未标记为 + 的字节按不可读处理</source>
        <translation>GNU ddrescue mapfile: bytes it does not mark + are taken as unreadable</translation>
    </message>
    <message>
        <source>排除(&amp;X)</source>
        <translation>E&amp;xclude</translation>
    </message>
    <message>
        <source>打开本源，但按缺失处理：下次导出由校验重建它的段（例如过时的成员）</source>
        <translation>Open this source but treat it as missing: the next export rebuilds its segments from parity (a stale member, for example)</translation>
    </message>
    <message>
        <source>已排除：按缺失处理，导出时由校验重建</source>
        <translation>Excluded: treated as missing, rebuilt from parity when exported</translation>
    </message>
    <message>
        <source>已排除（按缺失处理）：%1</source>
        <translation>Excluded (treated as missing): %1</translation>
    </message>
    <message>
        <source>正在搜索丢失的LUN：已检查 %1 / %2 个段</source>
        <translation>Scanning for lost LUNs: %1 of %2 segments examined</translation>
    </message>
    <message>
        <source>丢失的LUN：%1 个（检查了 %2 / %3 个段）</source>
        <translation>Lost LUNs: %1 (%2 of %3 segments examined)</translation>
    </message>
    <message>
        <source>无成员标记（空白或外来磁盘）</source>
        <translation>No member tag (blank or foreign disk)</translation>
    </message>
    <message>
        <source>无法排除这个源。</source>
        <translation>This source cannot be excluded.</translation>
    </message>
    <message>
        <source>
分析已取消，没有读取任何源。请移除这个源，再重新添加要读取的磁盘。</source>
        <translation>
The analysis was not run; no source was read. Remove this source, then add the disk to read again.</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CLunMapView</name>
    <message>
        <source>已读取</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>由校验重建</source>
        <translation>Rebuilt from parity</translation>
    </message>
    <message>
        <source>尚未复制</source>
        <translation>Not yet copied</translation>
    </message>
    <message>
        <source>校验不一致</source>
        <translation>Inconsistent</translation>
    </message>
    <message>
        <source>丢失</source>
        <translation>lost</translation>
    </message>
    <message>
        <source>LUN %1 – %2（%3 字节）</source>
        <translation>LUN %1 – %2 (%3 bytes)</translation>
    </message>
    <message>
        <source>丢失 %1 字节，尚未复制 %2 字节，校验不一致 %3 字节</source>
        <translation>%1 bytes lost, %2 not yet copied, %3 inconsistent</translation>
    </message>
    <message>
        <source>全部可用，部分由校验重建</source>
        <translation>All available, some rebuilt from parity</translation>
    </message>
    <message>
        <source>全部已读取</source>
        <translation>All read</translation>
    </message>
    <message>
        <source>受损的文件尚未查明。</source>
        <translation>The damaged files are not known yet.</translation>
    </message>
    <message>
        <source>不在任何文件中（未分配的空间或松弛空间）</source>
        <translation>In no file (unallocated space or slack)</translation>
    </message>
    <message>
        <source>受损的文件：</source>
        <translation>Damaged files:</translation>
    </message>
    <message>
        <source>……还有 %1 个</source>
        <translation>... and %1 more</translation>
    </message>
    <message>
        <source>%1 %2</source>
        <translation>%1 %2</translation>
    </message>
    <message>
        <source>每格 %1，共 %2 格</source>
        <translation>%1 per block, %2 blocks</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CMainFrame</name>
    <message>
        <source>corvane recovery for hp eva 1.2</source>
        <translation>corvane recovery for hp eva 1.2</translation>
    </message>
    <message>
        <source>添加设备(&amp;N)	Ctrl+N</source>
        <translation>&amp;Add Device	Ctrl+N</translation>
    </message>
    <message>
        <source>添加设备
添加设备(Add)</source>
        <translation>Add a device
Add Device</translation>
    </message>
    <message>
        <source>打开(&amp;O)...</source>
        <translation>&amp;Open...</translation>
    </message>
    <message>
        <source>打开现有文档
打开</source>
        <translation>Open an existing document
Open</translation>
    </message>
    <message>
        <source>保存(&amp;S)</source>
        <translation>&amp;Save</translation>
    </message>
    <message>
        <source>保存活动文档
保存</source>
        <translation>Save the active document
Save</translation>
    </message>
    <message>
        <source>打印(&amp;P)...</source>
        <translation>&amp;Print...</translation>
    </message>
    <message>
        <source>打印活动文档
打印</source>
        <translation>Print the active document
Print</translation>
    </message>
    <message>
        <source>最近的文件</source>
        <translation>Recent File</translation>
    </message>
    <message>
        <source>打开此文档</source>
        <translation>Open this document</translation>
    </message>
    <message>
        <source>退出(&amp;X)</source>
        <translation>E&amp;xit</translation>
    </message>
    <message>
        <source>退出应用程序；提示保存文档
退出</source>
        <translation>Quit the application; prompts to save documents
Exit</translation>
    </message>
    <message>
        <source>撤消(&amp;U)</source>
        <translation>&amp;Undo</translation>
    </message>
    <message>
        <source>撤消上一操作
撤消</source>
        <translation>Undo the last action
Undo</translation>
    </message>
    <message>
        <source>剪切(&amp;T)</source>
        <translation>Cu&amp;t</translation>
    </message>
    <message>
        <source>剪切所选内容，将其放入剪贴板
剪切</source>
        <translation>Cut the selection and put it on the Clipboard
Cut</translation>
    </message>
    <message>
        <source>复制(&amp;C)</source>
        <translation>&amp;Copy</translation>
    </message>
    <message>
        <source>复制所选内容，将其放入剪贴板
复制</source>
        <translation>Copy the selection and put it on the Clipboard
Copy</translation>
    </message>
    <message>
        <source>粘贴(&amp;P)</source>
        <translation>&amp;Paste</translation>
    </message>
    <message>
        <source>插入剪贴板内容
粘贴</source>
        <translation>Insert Clipboard contents
Paste</translation>
    </message>
    <message>
        <source>初始化lun信息</source>
        <translation>Initialise LUN Information</translation>
    </message>
    <message>
        <source>工具栏(&amp;T)</source>
        <translation>&amp;Toolbar</translation>
    </message>
    <message>
        <source>显示或隐藏工具栏
切换工具栏</source>
        <translation>Show or hide the toolbar
Toggle Toolbar</translation>
    </message>
    <message>
        <source>状态栏(&amp;S)</source>
        <translation>&amp;Status Bar</translation>
    </message>
    <message>
        <source>显示或隐藏状态栏
切换状态栏</source>
        <translation>Show or hide the status bar
Toggle Status Bar</translation>
    </message>
    <message>
        <source>拆分(&amp;P)</source>
        <translation>S&amp;plit</translation>
    </message>
    <message>
        <source>将活动窗口拆分为多个窗格
拆分</source>
        <translation>Split the active window into panes
Split</translation>
    </message>
    <message>
        <source>下一窗格</source>
        <translation>Next Pane</translation>
    </message>
    <message>
        <source>切换到下一个窗格
下一窗格</source>
        <translation>Switch to the next window pane
Next Pane</translation>
    </message>
    <message>
        <source>上一窗格</source>
        <translation>Previous Pane</translation>
    </message>
    <message>
        <source>切换回上一个窗格
上一窗格</source>
        <translation>Switch back to the previous window pane
Previous Pane</translation>
    </message>
    <message>
        <source>大图标(&amp;G)</source>
        <translation>Lar&amp;ge Icons</translation>
    </message>
    <message>
        <source>使用大图标显示项
大图标</source>
        <translation>Display items by using large icons
Large Icons</translation>
    </message>
    <message>
        <source>小图标(&amp;M)</source>
        <translation>S&amp;mall Icons</translation>
    </message>
    <message>
        <source>使用小图标显示项
小图标</source>
        <translation>Display items by using small icons
Small Icons</translation>
    </message>
    <message>
        <source>列表(&amp;L)</source>
        <translation>&amp;List</translation>
    </message>
    <message>
        <source>以列表方式显示项
列表</source>
        <translation>Display items in a list
List</translation>
    </message>
    <message>
        <source>详细信息(&amp;D)</source>
        <translation>&amp;Details</translation>
    </message>
    <message>
        <source>显示窗口中每一项的相关信息
详细信息</source>
        <translation>Display information about each item in the window
Details</translation>
    </message>
    <message>
        <source>对齐图标(&amp;I)</source>
        <translation>L&amp;ine Up Icons</translation>
    </message>
    <message>
        <source>以网格方式排列图标</source>
        <translation>Arrange icons in a grid</translation>
    </message>
    <message>
        <source>按名称排序(&amp;N)</source>
        <translation>Sort by &amp;Name</translation>
    </message>
    <message>
        <source>按字母顺序对图标排序</source>
        <translation>Sort the icons alphabetically</translation>
    </message>
    <message>
        <source>关于 Corvane (&amp;A)...</source>
        <translation>&amp;About Corvane...</translation>
    </message>
    <message>
        <source>显示程序信息、版本号和版权信息
关于</source>
        <translation>Display program information, version number and copyright
About</translation>
    </message>
    <message>
        <source>文件(&amp;F)</source>
        <translation>&amp;File</translation>
    </message>
    <message>
        <source>编辑(&amp;E)</source>
        <translation>&amp;Edit</translation>
    </message>
    <message>
        <source>视图(&amp;V)</source>
        <translation>&amp;View</translation>
    </message>
    <message>
        <source>帮助(&amp;H)</source>
        <translation>&amp;Help</translation>
    </message>
    <message>
        <source>当前用户：</source>
        <translation>Current user:</translation>
    </message>
    <message>
        <source>成员映射(&amp;M)...</source>
        <translation>&amp;Member Map...</translation>
    </message>
    <message>
        <source>显示每个槽位由哪个源提供
成员映射</source>
        <translation>Show which source holds each slot
Member map</translation>
    </message>
    <message>
        <source>为 GNU ddrescue 写出每个源的域文件：只成像分析读取的元数据
成像计划</source>
        <translation>Write a domain file per source for GNU ddrescue: image only the metadata the analysis reads
Imaging plan</translation>
    </message>
    <message>
        <source>案件日志(&amp;L)...</source>
        <translation>Case &amp;log...</translation>
    </message>
    <message>
        <source>选择每次导出和成像计划追加记录的文件
案件日志</source>
        <translation>Choose the file every export and imaging plan appends its record to
Case log</translation>
    </message>
    <message>
        <source>搜索丢失的LUN</source>
        <translation>Scan for lost LUNs</translation>
    </message>
    <message>
        <source>分析后在没有LUN使用的段中查找索引项已删除的LUN
搜索丢失的LUN</source>
        <translation>Analyse, then look for LUNs whose index entry is gone in the segments no LUN uses
Scan for lost LUNs</translation>
    </message>
    <message>
        <source>停止导出(&amp;T)</source>
        <translation>S&amp;top Export</translation>
    </message>
    <message>
        <source>停止正在进行的导出或奇偶校验，保存映射并显示报告
停止导出 (Esc)</source>
        <translation>Stop the running export or parity check, save its map and show its report
Stop Export (Esc)</translation>
    </message>
    <message>
        <source>读取设置(&amp;R)...</source>
        <translation>&amp;Read settings...</translation>
    </message>
    <message>
        <source>读取失败的块重试几次，成员的读取等多久就放弃
读取设置</source>
        <translation>How often a block that fails to read is tried again, and how long a member read may take
Read settings</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CMemberMapDlg</name>
    <message>
        <source>与 %1 带有同一磁盘 id %2，槽位归 %1，本源未使用</source>
        <translation>carries disk id %2 like %1; the slots go to %1 and this source is not used</translation>
    </message>
    <message>
        <source>前 1 KiB 无法读取，本源未使用</source>
        <translation>its first KiB cannot be read; this source is not used</translation>
    </message>
    <message>
        <source>RAID 信息中没有磁盘 id %1 的槽位，本源未使用</source>
        <translation>no slot of the RAID information names disk id %1; this source is not used</translation>
    </message>
    <message>
        <source>%1：%2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>成员映射</source>
        <translation>Member Map</translation>
    </message>
    <message>
        <source>行 %1</source>
        <translation>Row %1</translation>
    </message>
    <message>
        <source>列 %1</source>
        <translation>Column %1</translation>
    </message>
    <message>
        <source>%1
磁盘 id %2</source>
        <translation>%1
disk id %2</translation>
    </message>
    <message>
        <source>
同一磁盘 id 也由 %1 携带（未使用）</source>
        <translation>
the same disk id is also carried by %1 (not used)</translation>
    </message>
    <message>
        <source>条目为空</source>
        <translation>empty entry</translation>
    </message>
    <message>
        <source>无源带有磁盘 id %1</source>
        <translation>no source carries disk id %1</translation>
    </message>
    <message>
        <source>缺失
%1</source>
        <translation>missing
%1</translation>
    </message>
    <message>
        <source>槽位（%1,%2）缺少成员：%3</source>
        <translation>Slot (%1,%2) has no member: %3</translation>
    </message>
    <message>
        <source>源</source>
        <translation>Source</translation>
    </message>
    <message>
        <source>原因</source>
        <translation>Reason</translation>
    </message>
    <message>
        <source>每个源都在成员映射中。</source>
        <translation>Every source is in the member map.</translation>
    </message>
    <message>
        <source>未使用的源：</source>
        <translation>Sources not used:</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>分析没有得到成员映射（未找到 RAID 信息）。</source>
        <translation>The analysis gave no member map (no RAID information was found).</translation>
    </message>
    <message>
        <source>
勾选“排除”：本源按缺失处理，下次导出由校验重建它的段</source>
        <translation>
Check &quot;exclude&quot;: this source is treated as missing and the next export rebuilds its segments from parity</translation>
    </message>
    <message>
        <source>红色：缺少成员的槽位&#x3000;黄色：磁盘 id 相同的源所在的槽位，以及未使用的源&#x3000;灰色：已排除的源（勾选“排除”）</source>
        <translation>Red: slots without a member   Yellow: slots of sources with the same disk id, and sources left out   Grey: excluded sources (&quot;exclude&quot; checked)</translation>
    </message>
    <message>
        <source>无成员标记（空白或外来磁盘），本源未使用</source>
        <translation>no member tag (blank or foreign disk); the source is not used</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CParityReport</name>
    <message>
        <source>奇偶校验失败，只检查了 %1 / %2 个条带。</source>
        <translation>The parity check failed after %1 of %2 stripes.</translation>
    </message>
    <message>
        <source>奇偶校验已停止，只检查了 %1 / %2 个条带。</source>
        <translation>The parity check was stopped after %1 of %2 stripes.</translation>
    </message>
    <message>
        <source>发现 %1 个条带的数据与校验不一致：有成员可能是过时的。</source>
        <translation>The data of %1 stripes disagrees with their parity: a member may be stale.</translation>
    </message>
    <message>
        <source>没有发现不一致，但有 %1 个条带无法校验（缺少成员或读取失败）。</source>
        <translation>No stripe disagrees, but %1 stripes could not be checked (a member missing, or reads failed).</translation>
    </message>
    <message>
        <source>奇偶校验完成：所有条带的数据与校验一致。</source>
        <translation>Parity check finished: the data of every stripe agrees with its parity.</translation>
    </message>
    <message>
        <source>奇偶校验报告</source>
        <translation>Parity Report</translation>
    </message>
    <message>
        <source>LUN：组 %1，id %2</source>
        <translation>LUN: group %1, id %2</translation>
    </message>
    <message>
        <source>已检查的条带：%1 / %2（一致 %3，不一致 %4，无法校验 %5）</source>
        <translation>Stripes checked: %1 of %2 (%3 consistent, %4 inconsistent, %5 not verifiable)</translation>
    </message>
    <message>
        <source>已排除（按缺失处理，未参与校验）：%1</source>
        <translation>Excluded (treated as missing, not checked): %1</translation>
    </message>
    <message>
        <source>不一致的 LUN 字节范围（%1 个）：</source>
        <translation>Inconsistent LUN byte ranges (%1):</translation>
    </message>
    <message>
        <source>源</source>
        <translation>Source</translation>
    </message>
    <message>
        <source>参与的条带</source>
        <translation>Stripes</translation>
    </message>
    <message>
        <source>其中不一致</source>
        <translation>Inconsistent</translation>
    </message>
    <message>
        <source>可能过时的成员：%1（它参与了全部 %2 个不一致的条带）。排除它后，导出由其余成员和校验重建它的段。</source>
        <translation>Likely stale member: %1 (it takes part in all %2 inconsistent stripes). Once it is excluded, an export rebuilds its segments from the other members and parity.</translation>
    </message>
    <message>
        <source>排除 %1</source>
        <translation>Exclude %1</translation>
    </message>
    <message>
        <source>不一致的条带不全由同一个成员参与：无法判断哪个成员过时。</source>
        <translation>No single member takes part in every inconsistent stripe: which one is stale cannot be told.</translation>
    </message>
    <message>
        <source>已排除 %1：下次导出时按缺失处理。</source>
        <translation>%1 is excluded: the next export treats it as missing.</translation>
    </message>
    <message>
        <source>各源参与的条带：</source>
        <translation>Stripes each source takes part in:</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CReadSettingsDlg</name>
    <message>
        <source>读取设置</source>
        <translation>Read settings</translation>
    </message>
    <message>
        <source>读取失败的块再试的次数（--retries）</source>
        <translation>Extra tries of a block that fails to read (--retries)</translation>
    </message>
    <message>
        <source> 秒</source>
        <translation> s</translation>
    </message>
    <message>
        <source>不限</source>
        <translation>none</translation>
    </message>
    <message>
        <source>成员的一次读取超过这个时间就放弃：该范围按不可读处理，能由校验重建的就重建（--read-timeout）</source>
        <translation>A member read that takes longer is given up: its range counts as unreadable and is rebuilt from parity where it can be (--read-timeout)</translation>
    </message>
    <message>
        <source>重试次数(&amp;R):</source>
        <translation>&amp;Retries:</translation>
    </message>
    <message>
        <source>读取超时(&amp;T):</source>
        <translation>Read &amp;timeout:</translation>
    </message>
    <message>
        <source>用于之后的分析、导出、校验和挂载。</source>
        <translation>Used by the next analysis, export, parity check and mount.</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CTessalyApp</name>
    <message>
        <source>corvane recovery for hp eva 1.2</source>
        <translation>corvane recovery for hp eva 1.2</translation>
    </message>
    <message>
        <source>无法打开文档 %1。</source>
        <translation>Cannot open the document %1.</translation>
    </message>
    <message>
        <source>打开</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>所有文件 (*.*)</source>
        <translation>All Files (*.*)</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CTessalyDoc</name>
    <message>
        <source>corvane recovery for hp eva</source>
        <translation>corvane recovery for hp eva</translation>
    </message>
    <message>
        <source>另存为</source>
        <translation>Save As</translation>
    </message>
    <message>
        <source>所有文件 (*.*)</source>
        <translation>All Files (*.*)</translation>
    </message>
</context>
<context>
    <name>corvane::ui::CTessalyView</name>
    <message>
        <source>操作LUN</source>
        <translation>LUN Actions</translation>
    </message>
    <message>
        <source>导出到</source>
        <translation>Export to</translation>
    </message>
    <message>
        <source>镜像文件</source>
        <translation>Image file</translation>
    </message>
    <message>
        <source>磁盘设备</source>
        <translation>Disk device</translation>
    </message>
    <message>
        <source>导出数据配置</source>
        <translation>Export data configuration</translation>
    </message>
    <message>
        <source>拒绝 %1：%2</source>
        <translation>Refusing %1: %2</translation>
    </message>
    <message>
        <source>拒绝 %1：设备只有 %2 字节，导出需要 %3 字节（偏移 %4 + LUN %5）</source>
        <translation>Refusing %1: the device holds %2 bytes; the export needs %3 bytes (offset %4 + LUN %5)</translation>
    </message>
    <message>
        <source>无法保存损坏映射。</source>
        <translation>The damage map cannot be saved.</translation>
    </message>
    <message>
        <source>%1 已存在且不是映射文件，未覆盖；可另存到别处。</source>
        <translation>%1 exists and is not a mapfile; it was left alone. The map can be saved elsewhere.</translation>
    </message>
    <message>
        <source>声明大小：%1 字节（%2）</source>
        <translation>Declared size: %1 bytes (%2)</translation>
    </message>
    <message>
        <source>条带记录：%1 个，覆盖 %2 字节（%3）</source>
        <translation>Stripe records: %1, covering %2 bytes (%3)</translation>
    </message>
    <message>
        <source>条带记录只覆盖声明大小的一部分：导出只含覆盖的部分。</source>
        <translation>The stripe records cover only part of the declared size: an export holds only the covered part.</translation>
    </message>
    <message>
        <source>读取的源（%1 个）：</source>
        <translation>Sources read (%1):</translation>
    </message>
    <message>
        <source>没有成员的槽位（行,列）：%1</source>
        <translation>Slots without a member (row,column): %1</translation>
    </message>
    <message>
        <source>Lun组</source>
        <translation>LUN Group</translation>
    </message>
    <message>
        <source>id</source>
        <translation>id</translation>
    </message>
    <message>
        <source>大小</source>
        <translation>Size</translation>
    </message>
    <message>
        <source>警告（%1 个）：</source>
        <translation>Warnings (%1):</translation>
    </message>
    <message>
        <source>恢复导出</source>
        <translation>Resume export</translation>
    </message>
    <message>
        <source>从映射文件恢复导出...</source>
        <translation>Resume export from a map file...</translation>
    </message>
    <message>
        <source>校验值</source>
        <translation>Hash</translation>
    </message>
    <message>
        <source>不计算</source>
        <translation>None</translation>
    </message>
    <message>
        <source>%1：未计算（只有完成的导出才有）</source>
        <translation>%1: not computed (only a finished export has one)</translation>
    </message>
    <message>
        <source>无法读取映射文件 %1。</source>
        <translation>Cannot read the map file %1.</translation>
    </message>
    <message>
        <source>映射文件 %1 表明这次导出已经完成，没有要继续的部分。</source>
        <translation>The map file %1 says this export is finished; there is nothing to resume.</translation>
    </message>
    <message>
        <source>映射文件 %1 没有记下导出的目标（可能被其他程序改写过），无法继续。</source>
        <translation>The map file %1 does not name the export&apos;s target (another program may have rewritten it); the export cannot be resumed.</translation>
    </message>
    <message>
        <source>

%1 是磁盘设备（%2，%3 字节），从扇区 %4 起的原有数据将被覆盖。</source>
        <translation>

%1 is a disk device (%2, %3 bytes); the data on it from sector %4 on will be overwritten.</translation>
    </message>
    <message>
        <source>

确定要继续吗？</source>
        <translation>

Do you want to continue?</translation>
    </message>
    <message>
        <source>未识别到文件系统</source>
        <translation>no file system recognised</translation>
    </message>
    <message>
        <source>，卷标“%1”</source>
        <translation>, label “%1”</translation>
    </message>
    <message>
        <source>，UUID %1</source>
        <translation>, UUID %1</translation>
    </message>
    <message>
        <source>内容：未识别到任何内容</source>
        <translation>Content: nothing recognised</translation>
    </message>
    <message>
        <source>分区表：%1，%2 个分区</source>
        <translation>Partition table: %1, %2 partitions</translation>
    </message>
    <message>
        <source>  分区 %1：起始 %2 字节，大小 %3，类型 %4：%5</source>
        <translation>  Partition %1: starts at byte %2, size %3, type %4: %5</translation>
    </message>
    <message>
        <source>扩展分区</source>
        <translation>extended partition</translation>
    </message>
    <message>
        <source>整个 LUN 的文件系统：%1</source>
        <translation>File system on the whole LUN: %1</translation>
    </message>
    <message>
        <source>探测读取的 %1 字节中有 %2 字节无法恢复，按零处理</source>
        <translation>Of the %1 bytes the probe read, %2 could not be recovered and were read as zeros</translation>
    </message>
    <message>
        <source>探测时读取失败：%1</source>
        <translation>A read for the probe failed: %1</translation>
    </message>
    <message>
        <source>挂载(只读)</source>
        <translation>Mount read-only</translation>
    </message>
    <message>
        <source>无法挂载到 %1：文件夹不存在。</source>
        <translation>Cannot mount at %1: the folder does not exist.</translation>
    </message>
    <message>
        <source>无法挂载到 %1：文件夹不是空的。请选择一个空文件夹。</source>
        <translation>Cannot mount at %1: the folder is not empty. Choose an empty folder.</translation>
    </message>
    <message>
        <source>找不到 corvane-cli（本程序旁边、../cli/ 和 PATH 中都没有），无法挂载。</source>
        <translation>Cannot mount: corvane-cli was not found (not next to this program, not in ../cli/, not on PATH).</translation>
    </message>
    <message>
        <source>无法启动 %1：%2</source>
        <translation>Cannot start %1: %2</translation>
    </message>
    <message>
        <source>corvane-cli 在 %1 分钟内没有完成挂载，已被终止。
%2</source>
        <translation>corvane-cli did not finish mounting within %1 minutes and was stopped.
%2</translation>
    </message>
    <message>
        <source>挂载失败（corvane-cli 退出码 %1）：
%2</source>
        <translation>Mounting failed (corvane-cli exit status %1):
%2</translation>
    </message>
    <message>
        <source>丢失的 LUN：索引项已不在，由搜索在未使用的段中找到</source>
        <translation>Lost LUN: its index entry is gone; the scan found it in segments no LUN uses</translation>
    </message>
    <message>
        <source>头部副本（%1 个）：</source>
        <translation>Header copies (%1):</translation>
    </message>
    <message>
        <source>被新 LUN 重用的条带（按现有内容读取）：%1</source>
        <translation>Stripes a newer LUN took (read as they are now): %1</translation>
    </message>
    <message>
        <source>被新 LUN 重用的条带（导出时按丢失处理）：%1</source>
        <translation>Stripes a newer LUN took (lost in an export): %1</translation>
    </message>
    <message>
        <source>LUN %1</source>
        <translation>LUN %1</translation>
    </message>
    <message>
        <source>组 %1，id %2</source>
        <translation>group %1, id %2</translation>
    </message>
    <message>
        <source>即将写入磁盘设备 %1（%2）：
%3
容量：%4（%5 字节）

从扇区 %6 开始写入 LUN（%7）的 %8 数据，该范围内磁盘上原有的数据将被覆盖。

确定要继续吗？</source>
        <translation>About to write to the disk device %1 (%2):
%3
Capacity: %4 (%5 bytes)

The %8 of LUN data (%7) will be written from sector %6 on; whatever the disk holds in that range is overwritten.

Do you want to continue?</translation>
    </message>
    <message>
        <source>映射文件 %1 属于另一次导出，不能用来继续这个 LUN（%2）。</source>
        <translation>The map file %1 belongs to another export; it cannot continue this LUN (%2).</translation>
    </message>
    <message>
        <source>继续导出 LUN（%1）到 %2：
映射文件 %3 记下已完成 %4 / %5 字节，从第 %6 字节（条带 %7 / %8）继续。</source>
        <translation>Resume the export of LUN (%1) to %2:
the map file %3 marks %4 of %5 bytes done; the export continues at byte %6 (stripe %7 of %8).</translation>
    </message>
    <message>
        <source>LUN %1 已只读挂载：
%2

关闭本程序后挂载仍然保留；卸载请运行：
fusermount3 -u %3</source>
        <translation>LUN %1 is mounted read-only:
%2

The mount stays after this program closes; to unmount, run:
fusermount3 -u %3</translation>
    </message>
    <message>
        <source>这些导出设置不能一起使用。</source>
        <translation>These export settings do not go together.</translation>
    </message>
    <message>
        <source>排除的源太多：有条带缺少两个或更多的段，无法由校验重建。</source>
        <translation>Too many sources are excluded: stripes lack two or more segments, which parity cannot rebuild.</translation>
    </message>
    <message>
        <source>映射文件不能保存在这里。</source>
        <translation>The map file cannot be kept there.</translation>
    </message>
    <message>
        <source>映射文件的位置上已有一个不是映射文件的文件，未覆盖。</source>
        <translation>A file that is not a map file is where the map would go; it was left alone.</translation>
    </message>
    <message>
        <source>映射文件属于另一次导出（另一个 LUN、偏移或大小）。</source>
        <translation>The map file belongs to another export (another LUN, offset or size).</translation>
    </message>
    <message>
        <source>目标已不是映射文件记录的那个：已被删除、替换或截短。</source>
        <translation>The target is no longer the one the map file records: it was deleted, replaced or cut short.</translation>
    </message>
    <message>
        <source>目标是一个源，或与源共用存储，或正被系统使用。</source>
        <translation>The target is a source, shares storage with one, or is in use by the system.</translation>
    </message>
    <message>
        <source>目标是只读设备。</source>
        <translation>The target is a read-only device.</translation>
    </message>
    <message>
        <source>没有写入目标的权限。</source>
        <translation>There is no permission to write the target.</translation>
    </message>
    <message>
        <source>目标容量不足。</source>
        <translation>The target is too small.</translation>
    </message>
    <message>
        <source>目标的设备编号已指向另一块磁盘。</source>
        <translation>The target&apos;s device number leads to another disk now.</translation>
    </message>
    <message>
        <source>
要从头导出，请用“导出到”。</source>
        <translation>
To export from the start, use &quot;Export to&quot;.</translation>
    </message>
    <message>
        <source>导出时校验奇偶</source>
        <translation>Check parity while exporting</translation>
    </message>
    <message>
        <source>校验奇偶</source>
        <translation>Check parity</translation>
    </message>
    <message>
        <source>停止导出</source>
        <translation>Stop export</translation>
    </message>
    <message>
        <source>无法创建保存映射文件的文件夹 %1。</source>
        <translation>The folder for map files, %1, cannot be created.</translation>
    </message>
    <message>
        <source>（%1）</source>
        <translation> (%1)</translation>
    </message>
    <message>
        <source>正在导出 LUN。是否停止导出并退出？
已写入目标的数据将不完整；映射文件会保存，以后可以用“恢复导出”继续。</source>
        <translation>A LUN is being exported. Stop the export and quit?
The data on the target will be incomplete; the map file is kept, and &quot;Resume export&quot; continues it later.</translation>
    </message>
    <message>
        <source>停止导出，不退出</source>
        <translation>Stop, keep the window</translation>
    </message>
    <message>
        <source>LUN %1:%2 有 %3（%4 字节，%5 个条带）已知无法恢复（缺少两个或更多成员，或上次导出读不出）。

确定：照常挂载，读到这些字节时报告 I/O 错误，程序能知道数据缺失。
按零读取：这些字节读作零，可以整个复制，但其中的数据是零而不是原来的内容。</source>
        <translation>LUN %1:%2 has %3 (%4 bytes in %5 stripes) known to be unrecoverable (two or more members missing, or unreadable in the last export).

OK: mount as it is; reads of those bytes fail with an I/O error, so programs know the data is missing.
Read as zeros: those bytes read as zeros, so the whole LUN can be copied, but they hold zeros, not the original data.</translation>
    </message>
    <message>
        <source>按零读取</source>
        <translation>Read as zeros</translation>
    </message>
    <message>
        <source>

无法恢复的字节读作零。</source>
        <translation>

Unrecoverable bytes read as zeros.</translation>
    </message>
    <message>
        <source>无法校验这个 LUN。</source>
        <translation>This LUN cannot be checked.</translation>
    </message>
    <message>
        <source>已排除、由校验重建的源（%1 个）：</source>
        <translation>Excluded sources, rebuilt from parity (%1):</translation>
    </message>
    <message>
        <source>完整</source>
        <translation>complete</translation>
    </message>
    <message>
        <source>将丢失 %1 MiB</source>
        <translation>will lose %1 MiB</translation>
    </message>
    <message>
        <source>预测（只据元数据）：从成员读取 %1 字节，由校验重建 %2 字节，无法恢复 %3 字节；降级条带 %4 个，丢失数据的条带 %5 个</source>
        <translation>Forecast (from the metadata alone): %1 bytes read from the members, %2 rebuilt from parity, %3 lost; %4 stripes degraded, %5 stripes losing data</translation>
    </message>
    <message>
        <source>损失预测</source>
        <translation>Loss forecast</translation>
    </message>
</context>
</TS>
