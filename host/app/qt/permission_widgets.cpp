#include "host/app/qt/permission_widgets.h"

#include <unistd.h>

#include <algorithm>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDrag>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "host/app/qt/qt_text.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger guideLog("app");

QColor colorOf(PermissionRow::Color color) {
  switch (color) {
    case PermissionRow::Color::red: return QColor("#E53935");
    case PermissionRow::Color::blue: return QColor("#1E88E5");
    case PermissionRow::Color::green: return QColor("#43A047");
    case PermissionRow::Color::purple: return QColor("#8E24AA");
  }
  return Qt::gray;
}

// A glyph the usual fonts have, for each row's symbol.
QString glyphOf(const std::string& symbol) {
  if (symbol == "rectangle.dashed.badge.record") return "●";
  if (symbol == "accessibility") return "✋";
  if (symbol == "lock.open") return "🔓";
  if (symbol == "terminal") return ">_";
  return "•";
}

QPixmap tilePixmap(const std::string& symbol, PermissionRow::Color color) {
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(0, 0, 0, 22);
  const QColor base = colorOf(color);
  gradient.setColorAt(0, base.lighter(120));
  gradient.setColorAt(1, base);
  QPainterPath tile;
  tile.addRoundedRect(QRectF(0, 0, 22, 22), 5, 5);
  painter.fillPath(tile, gradient);
  QFont font = painter.font();
  font.setPixelSize(12);
  font.setWeight(QFont::DemiBold);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRect(0, 0, 22, 22), Qt::AlignCenter, glyphOf(symbol));
  return pixmap;
}

QLabel* secondary(const QString& value) {
  auto* label = new QLabel(value);
  label->setWordWrap(true);
  label->setForegroundRole(QPalette::PlaceholderText);
  QFont small = label->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  label->setFont(small);
  return label;
}

// The program's tile: dragging it offers the program's file.
class ProgramTile : public QFrame {
 public:
  ProgramTile() {
    setObjectName("program-tile");
    setAccessibleName("Halvix Host");
    setFrameShape(QFrame::StyledPanel);
    setStyleSheet("#program-tile { border-radius: 10px; background: palette(midlight); }");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(12);
    const auto program = runningProgram();
    auto* icon = new QLabel;
    icon->setPixmap(QFileIconProvider().icon(QFileInfo(toQString(program.string()))).pixmap(48, 48));
    icon->setFixedSize(48, 48);
    row->addWidget(icon);
    auto* names = new QVBoxLayout;
    auto* name = new QLabel(toQString(program.filename().string()));
    QFont medium = name->font();
    medium.setWeight(QFont::Medium);
    name->setFont(medium);
    names->addWidget(name);
    names->addWidget(secondary("Halvix Host"));
    row->addLayout(names);
    row->addStretch(1);
    row->addWidget(new QLabel("✋"));
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) pressedAt_ = event->position().toPoint();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!(event->buttons() & Qt::LeftButton)) return;
    if ((event->position().toPoint() - pressedAt_).manhattanLength() < QApplication::startDragDistance()) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(programDragData());
    drag->exec(Qt::CopyAction | Qt::LinkAction);
  }

 private:
  QPoint pressedAt_;
};

}  // namespace

QWidget* makeSettingsIcon(const std::string& symbol, PermissionRow::Color color) {
  auto* tile = new QLabel;
  tile->setPixmap(tilePixmap(symbol, color));
  tile->setFixedSize(22, 22);
  // The row's title carries the meaning.
  tile->setAccessibleName({});
  return tile;
}

PermissionSectionWidget::PermissionSectionWidget(std::function<void(PermissionKind)> allow,
                                                 std::function<void()> checkAgain)
    : QGroupBox(PermissionSection::kHeader), allow_(std::move(allow)) {
  setObjectName("permission-section");
  auto* column = new QVBoxLayout(this);
  auto* rows = new QWidget;
  rows_ = new QVBoxLayout(rows);
  rows_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(rows);
  auto* footer = new QHBoxLayout;
  footer->addWidget(secondary(PermissionSection::kFooter));
  footer->addStretch(1);
  auto* again = new QPushButton(PermissionSection::kCheckAgain);
  again->setFlat(true);
  again->setCursor(Qt::PointingHandCursor);
  connect(again, &QPushButton::clicked, this, [check = std::move(checkAgain)] { check(); });
  footer->addWidget(again);
  column->addLayout(footer);
}

void PermissionSectionWidget::draw(const PermissionFlags& flags) {
  if (shown_ == flags) return;
  shown_ = flags;
  while (auto* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& row : PermissionSection::rows(flags)) {
    auto* line = new QWidget;
    line->setObjectName(toQString("permission-" + row.title));
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(10);
    layout->addWidget(makeSettingsIcon(row.symbol, row.color));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new QLabel(toQString(row.title)));
    texts->addWidget(secondary(toQString(row.subtitle)));
    layout->addLayout(texts);
    layout->addStretch(1);
    if (row.granted) {
      auto* on = new QLabel(QString("✔ ") + PermissionSection::kOn);
      on->setStyleSheet("color: #2E7D32");
      layout->addWidget(on);
    } else {
      auto* button = new QPushButton(PermissionSection::kAllow);
      connect(button, &QPushButton::clicked, this, [this, kind = row.kind] { allow_(kind); });
      layout->addWidget(button);
    }
    rows_->addWidget(line);
  }
}

std::filesystem::path runningProgram() {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : program;
}

QMimeData* programDragData() {
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(toQString(runningProgram().string()))});
  return data;
}

namespace {

// xdg-open on `folder`; `cannot` runs when it cannot start or ends with a
// status other than 0 (a desktop with nothing set to open folders).
void openFolder(const QString& folder, const std::function<void()>& cannot) {
  auto* opener = new QProcess;
  QObject::connect(opener, &QProcess::finished, opener,
                   [opener, cannot](int status, QProcess::ExitStatus how) {
                     opener->deleteLater();
                     if (how == QProcess::NormalExit && status == 0) return;
                     guideLog.warning("xdg-open could not open the folder (status " +
                                      std::to_string(status) + ")");
                     cannot();
                   });
  QObject::connect(opener, &QProcess::errorOccurred, opener,
                   [opener, cannot](QProcess::ProcessError error) {
                     if (error != QProcess::FailedToStart) return;
                     opener->deleteLater();
                     guideLog.warning("xdg-open could not be started");
                     cannot();
                   });
  opener->setStandardOutputFile(QProcess::nullDevice());
  opener->setStandardErrorFile(QProcess::nullDevice());
  opener->start("xdg-open", {folder});
}

}  // namespace

void showInFiles(const std::filesystem::path& file,
                 std::function<void(const QString&)> failed) {
  const QString uri = QUrl::fromLocalFile(toQString(file.string())).toString(QUrl::FullyEncoded);
  const QString folder = toQString(file.parent_path().string());
  const auto cannot = [failed, folder] {
    if (!failed) return;
    failed("No file manager is set up on this computer to show it. The program is in " + folder +
           "; copy its path from above.");
  };
  auto message = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems");
  message << QStringList{uri} << QString();
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message, 2000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [folder, cannot](QDBusPendingCallWatcher* done) {
                     done->deleteLater();
                     if (!done->isError()) return;
                     guideLog.info("no file manager on the session bus (" +
                                   done->error().message().toStdString() + "), opening the folder");
                     openFolder(folder, cannot);
                   });
}

PermissionGuideDialog::PermissionGuideDialog(std::function<void()> check) : check_(std::move(check)) {
  setObjectName("permission-guide");
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint);
  setWindowTitle(GuidePlacement::kTitle);
  setFixedWidth(GuidePlacement::kWidth);
  setMinimumHeight(GuidePlacement::kHeight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(14);
  title_ = new QLabel;
  QFont headline = title_->font();
  headline.setBold(true);
  title_->setFont(headline);
  column->addWidget(title_);
  instruction_ = new QLabel;
  instruction_->setWordWrap(true);
  instruction_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(instruction_);
  column->addWidget(new ProgramTile);
  path_ = new QLabel(toQString(runningProgram().string()));
  path_->setObjectName("program-path");
  QFont mono("monospace");
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSizeF(path_->font().pointSizeF() * 0.85);
  path_->setFont(mono);
  path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(path_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* reveal = new QPushButton("Show in Files");
  revealFailed_ = new QLabel;
  revealFailed_->setObjectName("reveal-failed");
  revealFailed_->setWordWrap(true);
  revealFailed_->setStyleSheet("color: #E65100");
  revealFailed_->hide();
  connect(reveal, &QPushButton::clicked, this, [this] {
    revealFailed_->hide();
    showInFiles(runningProgram(), [label = QPointer<QLabel>(revealFailed_)](const QString& why) {
      if (!label) return;
      label->setText(why);
      label->show();
    });
  });
  buttons->addWidget(reveal);
  buttons->addStretch(1);
  column->addLayout(buttons);
  column->addWidget(revealFailed_);
  nextStep_ = secondary({});
  column->addWidget(nextStep_);
  auto* statusRow = new QHBoxLayout;
  status_ = new QLabel;
  statusRow->addWidget(status_);
  statusRow->addStretch(1);
  auto* checkButton = new QPushButton("Check");
  connect(checkButton, &QPushButton::clicked, this, [this] { check_(); });
  statusRow->addWidget(checkButton);
  column->addLayout(statusRow);
  restart_ = secondary({});
  column->addWidget(restart_);
  column->addStretch(1);
}

void PermissionGuideDialog::present(PermissionKind kind, const PermissionFlags& flags) {
  kind_ = kind;
  const auto content = PermissionGuideContent::of(kind, RemoteUnlockSetup::installedModule(), processDesktopBackend());
  title_->setText(toQString(content.title));
  instruction_->setText(toQString(content.instruction));
  nextStep_->setText(toQString(content.nextStep));
  restart_->setText(toQString(content.restartNote.value_or("")));
  restart_->setVisible(content.restartNote.has_value());
  follow(flags);
  // 420×340, taller only when a long instruction needs it.
  resize(GuidePlacement::kWidth, std::max(GuidePlacement::kHeight, sizeHint().height()));
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    const auto origin = GuidePlacement::origin(area.x(), area.y(), area.width(), frameGeometry().width());
    move(origin.x, origin.y);
  }
  show();
  raise();
  activateWindow();
}

void PermissionGuideDialog::follow(const PermissionFlags& flags) {
  if (!kind_) return;
  status_->setText(flags.granted(*kind_) ? "✔ On" : "○ Off");
}

}  // namespace hx
