#include "remote/gitviews/qt/source_preview_dialog.h"

#include <QDialogButtonBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

// The number column: 40 points, trailing-aligned, 8 from either side.
constexpr int numberColumn = 40;
constexpr int rowPadding = 8;

class NumberedText : public QPlainTextEdit {
 public:
  NumberedText() {
    setObjectName("sourceText");
    setAccessibleName("Source");
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFont(ViewStyle::font(11.5, QFont::Normal, true, this));
    gutter_ = new Gutter(*this);
    setViewportMargins(numberColumn + 2 * rowPadding, 0, 0, 0);
    connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect& rect, int dy) {
      if (dy != 0) {
        gutter_->scroll(0, dy);
      } else {
        gutter_->update(0, rect.y(), gutter_->width(), rect.height());
      }
    });
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QPlainTextEdit::resizeEvent(event);
    const QRect inside = contentsRect();
    gutter_->setGeometry(
        QRect(inside.left(), inside.top(), numberColumn + 2 * rowPadding, inside.height()));
  }

 private:
  class Gutter : public QWidget {
   public:
    explicit Gutter(NumberedText& text) : QWidget(&text), text_(text) {
      setObjectName("sourceNumbers");
    }

   protected:
    void paintEvent(QPaintEvent* event) override {
      QPainter painter(this);
      const ColorScheme scheme = ViewStyle::current();
      painter.fillRect(event->rect(), ViewStyle::color(ColorRole::windowBackground, scheme));
      painter.setFont(ViewStyle::font(10.5, QFont::Normal, true, this));
      painter.setPen(ViewStyle::color(ColorRole::secondary, scheme));
      QTextBlock block = text_.firstVisibleBlock();
      double top = text_.blockBoundingGeometry(block).translated(text_.contentOffset()).top();
      while (block.isValid() && top <= event->rect().bottom()) {
        const double height = text_.blockBoundingRect(block).height();
        if (block.isVisible() && top + height >= event->rect().top()) {
          painter.drawText(QRectF(rowPadding, top, numberColumn, height),
                           Qt::AlignRight | Qt::AlignVCenter,
                           QString::number(block.blockNumber() + 1));
        }
        top += height;
        block = block.next();
      }
    }

   private:
    NumberedText& text_;
  };

  Gutter* gutter_;
};

}  // namespace

SourcePreviewDialog::SourcePreviewDialog(std::function<void()> close, QWidget* parent)
    : QDialog(parent), close_(std::move(close)) {
  setObjectName("sourcePreview");
  setModal(true);
  setMinimumSize(560, 420);
  auto* column = new QVBoxLayout(this);
  auto* buttons = new QDialogButtonBox;
  QPushButton* closeButton = buttons->addButton("Close", QDialogButtonBox::RejectRole);
  column->addWidget(buttons);
  text_ = new NumberedText;
  column->addWidget(text_, 1);
  connect(closeButton, &QPushButton::clicked, this, [this] {
    if (close_) close_();
  });
}

void SourcePreviewDialog::setPreview(const ChatDiffSourceFilePreview& preview) {
  setWindowTitle(QString::fromStdString(preview.title()));
  if (preview.id == shown_) return;
  shown_ = preview.id;
  // One block per row, so the gutter's numbers are the rows'.
  QStringList rows;
  for (const std::string& row : preview.rows())
    rows << QString::fromUtf8(row.data(), qsizetype(row.size()));
  text_->setPlainText(rows.join('\n'));
}

void SourcePreviewDialog::reject() {
  if (close_) close_();
  QDialog::reject();
}

}  // namespace hx
