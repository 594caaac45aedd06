#include "host/app/qt/widget_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTabBar>
#include <QWidget>
#include <cstdlib>
#include <fstream>

#include "core/codec/json_codec.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger reportLog("app");

std::string pathOf(const QWidget* widget) {
  std::string path;
  for (const QObject* at = widget; at != nullptr; at = at->parent()) {
    const std::string name = at->objectName().toStdString();
    if (name.empty()) continue;
    path = path.empty() ? name : name + "/" + path;
  }
  return path;
}

Json rectangle(const std::string& path, const QWidget* widget, const QRect& local) {
  const QPoint origin = widget->mapToGlobal(local.topLeft());
  return {{"path", path}, {"x", origin.x()}, {"y", origin.y()}, {"width", local.width()},
          {"height", local.height()}};
}

void describeWidget(const QWidget* widget, std::string& out) {
  if (!widget->isVisible()) return;
  const std::string path = pathOf(widget);
  if (!widget->objectName().isEmpty()) {
    Json entry = rectangle(path, widget, widget->rect());
    if (widget->isWindow()) entry["title"] = widget->windowTitle().toStdString();
    if (const auto* label = qobject_cast<const QLabel*>(widget)) entry["text"] = label->text().toStdString();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
      entry["text"] = button->text().toStdString();
      if (button->isCheckable()) entry["checked"] = button->isChecked();
      entry["enabled"] = button->isEnabled();
    }
    out += dumpJson(entry) + "\n";
  }
  if (const auto* bar = qobject_cast<const QTabBar*>(widget)) {
    for (int i = 0; i < bar->count(); ++i) {
      out += dumpJson(rectangle(path + "/tab:" + bar->tabText(i).toStdString(), bar, bar->tabRect(i))) + "\n";
    }
  }
  for (const QObject* child : widget->children()) {
    if (const auto* w = qobject_cast<const QWidget*>(child); w != nullptr && !w->isWindow()) describeWidget(w, out);
  }
}

}  // namespace

std::unique_ptr<WidgetReport> WidgetReport::fromEnvironment() {
  const char* file = std::getenv("HX_WIDGET_REPORT");
  if (file == nullptr || *file == '\0') return nullptr;
  const std::filesystem::path path(file);
  struct stat folder {};
  if (!path.is_absolute() || ::stat(path.parent_path().c_str(), &folder) != 0 || folder.st_uid != ::getuid() ||
      (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reportLog.warning("HX_WIDGET_REPORT is ignored: its folder must be this user's own, writable by nobody else");
    return nullptr;
  }
  return std::make_unique<WidgetReport>(path);
}

WidgetReport::WidgetReport(std::filesystem::path file) : file_(std::move(file)) {
  connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });
  timer_.start(100);
}

std::string WidgetReport::describe() {
  std::string out;
  for (const QWidget* window : QApplication::topLevelWidgets()) describeWidget(window, out);
  return out;
}

void WidgetReport::refresh() {
  std::string now = describe();
  if (now == written_) return;
  const std::filesystem::path partial = file_.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << now;
    if (!out) return;
  }
  std::error_code ignored;
  std::filesystem::rename(partial, file_, ignored);
  written_ = std::move(now);
}

}  // namespace hx
