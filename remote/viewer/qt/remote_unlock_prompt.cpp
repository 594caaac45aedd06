#include "remote/viewer/qt/remote_unlock_prompt.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace hx {

RemoteUnlockPrompt::RemoteUnlockPrompt(QWidget* parent) : QDialog(parent) {
  setObjectName("unlockPrompt");
  setWindowTitle(kTitle);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(kTitle, this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  layout->addWidget(new QLabel(kMessage, this));
  auto* buttons = new QDialogButtonBox(this);
  auto* unlock = buttons->addButton(kUnlock, QDialogButtonBox::AcceptRole);
  unlock->setObjectName(kUnlock);
  unlock->setDefault(true);
  auto* cancel = buttons->addButton(kCancel, QDialogButtonBox::RejectRole);
  cancel->setObjectName(kCancel);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(this, &QDialog::finished, this, [this](int result) {
    if (!withdrawing_ && onAnswer) onAnswer(result == QDialog::Accepted);
  });
}

void RemoteUnlockPrompt::withdraw() {
  withdrawing_ = true;
  reject();
  withdrawing_ = false;
}

}  // namespace hx
