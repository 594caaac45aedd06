#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "remote/gitviews/chat_git_view.h"

namespace hx {

// The rows of the git panel's change lists, drawn in one widget: no widget
// per file, and only the rows the scroll view shows are painted. A press on a
// file's round button stages or unstages it, elsewhere on a file opens its
// diff, on a folder collapses or expands it.
class ChatGitChangeList : public QWidget {
 public:
  // The views' points of one row, files and folders alike.
  static constexpr int rowHeight = 28;
  static constexpr int indentStep = 14;
  static constexpr int buttonSize = 26;

  struct Actions {
    std::function<void(const std::string& path, bool staged)> toggleStage;
    std::function<void(const std::string& path, bool staged)> openFile;
    std::function<void(const std::string& key)> toggleFolder;
  };

  explicit ChatGitChangeList(Actions actions, QWidget* parent = nullptr);
  ~ChatGitChangeList() override;

  void setSection(GitChangeSection section);
  const GitChangeSection& section() const { return section_; }

  // The row under a point, and the round button of a file row.
  std::optional<std::size_t> rowAt(QPoint point) const;
  QRect buttonRect(std::size_t row) const;
  // What a press on a row does: its button for a file (stage or unstage),
  // the folder's toggle for a folder. Assistive tools press rows this way.
  void pressRow(std::size_t row);

  // The rows painted since the last call: a virtualised list paints only
  // those in view.
  std::size_t takePaintedRows();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void paintRow(QPainter& painter, const GitChangeRow& row, QRect rect) const;

  void dropAccessibleRows();

  Actions actions_;
  GitChangeSection section_;
  // The rows assistive tools were given, by row; dropped with the rows.
  std::vector<unsigned> accessibleRows_;
  friend class ChatGitChangeListAccessible;
  std::optional<std::size_t> pressed_;
  std::size_t painted_ = 0;
};

}  // namespace hx
