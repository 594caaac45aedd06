#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "remote/chatviews/chat_turn_trace_view_model.h"
#include "remote/chatviews/qt/codex_shimmer_painter.h"

class QVBoxLayout;

namespace hx {

// One pressable line of the trace block: a symbol and a title, which
// shimmer while live, then trailing texts and a chevron drawn plain.
class TraceLineButton : public QAbstractButton {
 public:
  struct Trailing {
    QString text;
    QFont font;
    QColor color;
  };
  struct Look {
    std::string symbol;
    QColor symbolColor;
    double symbolPoints = 12;
    double symbolFrame = 16;
    double spacing = 7;
    QString title;
    QFont titleFont;
    QColor titleColor;
    std::vector<Trailing> trailing;
    // False: the trailing texts and chevron follow the title, not the far edge.
    bool trailingAtEnd = true;
    std::optional<std::string> chevron;
    double chevronPoints = 10;
    QColor chevronColor;
    bool shimmer = false;
    bool reduceMotion = false;
    CodexShimmerConfig shimmerConfig;
  };

  explicit TraceLineButton(Look look, QWidget* parent = nullptr);
  ~TraceLineButton() override;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool shimmering() const { return look_.shimmer && !look_.reduceMotion; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  // The symbol and title in their own colours, at the screen's pixel ratio.
  QImage glyphs(double width) const;

  Look look_;
  ShimmerPainter shimmer_;
};

// The collapsible block of one Codex turn, drawn from the view-model's
// state; presses go back through the actions.
class ChatTurnTraceView : public QWidget {
 public:
  struct Actions {
    std::function<void()> pressHeader;
    std::function<void(const std::string&)> pressStep;
  };
  static constexpr int maxWidth = 520;

  explicit ChatTurnTraceView(Actions actions, QWidget* parent = nullptr);

  // The desktop's colour scheme and motion setting come with each state.
  void setState(const ChatTurnTraceViewState& state, bool reduceMotion);

 private:
  void rebuild();

  Actions actions_;
  ChatTurnTraceViewState state_;
  bool reduceMotion_ = false;
  bool built_ = false;
  QVBoxLayout* layout_;
};

}  // namespace hx
