#pragma once

#include <QString>
#include <memory>

class QLineEdit;
class QPlainTextEdit;

namespace hx {

// A text field whose value a view-model on another loop also holds: each edit
// is posted there, and every state that comes back carries the model's value.
// A state made before the person's last keystroke arrives after it, so the
// widget owns its text while any edit it posted has not reached the model;
// only then is a different value one the person did not type (a clear after a
// commit, a choice that empties the answer) and shown.
class EditedText {
 public:
  // Rides in the posted edit: the edit counts as on its way until the last
  // copy of the token is dropped on the loop, after the edit ran there or was
  // dropped unrun.
  using Token = std::shared_ptr<const void>;

  EditedText();

  Token posting();
  // Shows `value` unless edits are on their way or the field already shows it;
  // no edit signal fires, and the cursor goes to the end of the new text.
  void show(QLineEdit& field, const QString& value) const;
  void show(QPlainTextEdit& field, const QString& value) const;
  bool editsOnTheirWay() const { return *inFlight_ > 0; }

 private:
  std::shared_ptr<int> inFlight_;
};

}  // namespace hx
