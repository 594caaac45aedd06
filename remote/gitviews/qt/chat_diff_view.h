#pragma once

#include <QAbstractScrollArea>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "remote/gitviews/chat_diff_content.h"

namespace hx {

// The diff viewer's widget: one scroll area of file cards whose headers and
// line rows it draws itself, laying out only the rows in view, so a diff of
// any size holds a bounded number of child widgets (headers, add-comment
// buttons and comment bubbles of the rows in view). It draws the state it is
// given and hands the person's actions to `Actions`, whose owner posts them
// to the view-model's loop.
class ChatDiffView : public QAbstractScrollArea {
 public:
  struct Actions {
    std::function<void(std::int64_t sectionID)> toggleSection;
    std::function<void(const std::string& path)> loadFullDiff;
    std::function<void(const std::string& path)> loadSource;
    // A tap on a line that is no hunk header, or its add-comment button.
    std::function<void(std::int64_t sectionID, std::int64_t lineID)> rowTapped;
    // The remove button of a comment bubble.
    std::function<void(const Uuid& comment)> removeComment;
  };

  explicit ChatDiffView(Actions actions, QWidget* parent = nullptr);
  ~ChatDiffView() override;

  void setState(ChatDiffViewState state);
  const ChatDiffViewState& state() const;

  // The text selected across the rows, lines joined with line feeds.
  QString selectedText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Inside;
  std::unique_ptr<Inside> inside_;
};

}  // namespace hx
