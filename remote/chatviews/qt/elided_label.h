#pragma once

#include <QString>
#include <QWidget>

namespace hx {

// Text on one line at most, cut with an ellipsis where its width ends; the
// whole text stays its accessible name and tool tip.
class ElidedLabel : public QWidget {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return text_; }
  // The part of the text that fits now.
  QString shownText() const;
  void setColor(const QColor& color);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

}  // namespace hx
