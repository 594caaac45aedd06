#include "remote/app/qt/pairing_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace hx {

PairingDialog::PairingDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(RemoteViews::kDialogTitle);
  setObjectName("pairingDialog");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(RemoteViews::kDialogPrompt, this));

  field_ = new QLineEdit(this);
  field_->setObjectName("pairingField");
  field_->setAccessibleName(RemoteViews::kFieldPlaceholder);
  field_->setPlaceholderText(RemoteViews::kFieldPlaceholder);
  layout->addWidget(field_);

  auto* busyRow = new QHBoxLayout;
  busy_ = new QProgressBar(this);
  busy_->setObjectName("pairingBusy");
  busy_->setRange(0, 0);  // turning, no amount
  busy_->setTextVisible(false);
  busy_->setMaximumWidth(80);
  busyText_ = new QLabel(RemoteViews::kBusy, this);
  busyRow->addWidget(busy_);
  busyRow->addWidget(busyText_);
  busyRow->addStretch();
  layout->addLayout(busyRow);

  refusal_ = new QLabel(this);
  refusal_->setObjectName("pairingRefusal");
  refusal_->setWordWrap(true);
  layout->addWidget(refusal_);

  auto* buttons = new QDialogButtonBox(this);
  pair_ = buttons->addButton(RemoteViews::kPairAction, QDialogButtonBox::AcceptRole);
  pair_->setObjectName("pairingSubmit");
  pair_->setDefault(true);
  auto* cancel = buttons->addButton(RemoteViews::kCancelAction, QDialogButtonBox::RejectRole);
  cancel->setObjectName("pairingCancel");
  // Enter pairs, never cancels, wherever the focus is.
  cancel->setAutoDefault(false);
  layout->addWidget(buttons);

  connect(field_, &QLineEdit::textChanged, this, [this] { updateButtons(); });
  connect(pair_, &QPushButton::clicked, this, [this] {
    if (!RemoteViews::canSubmit(field_->text().toStdString(), view_.busy)) return;
    if (onSubmit) onSubmit(field_->text().toStdString());
  });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  present(PairingDialogView{});
}

void PairingDialog::present(const PairingDialogView& view) {
  const bool refused = view.refusal && view.refusal != view_.refusal;
  view_ = view;
  busy_->setVisible(view.busy);
  busyText_->setVisible(view.busy);
  // Read-only rather than disabled while an attempt runs: a disabled field
  // would hand the focus on to "Cancel", where typing goes nowhere.
  field_->setReadOnly(view.busy);
  refusal_->setText(QString::fromStdString(view.refusal.value_or("")));
  refusal_->setVisible(view.refusal.has_value());
  updateButtons();
  if (refused) {
    // Ready for the entry to be corrected or typed over.
    field_->setFocus(Qt::OtherFocusReason);
    field_->selectAll();
  }
  if (view.done) accept();
}

void PairingDialog::reject() {
  if (onCancel) onCancel();
  QDialog::reject();
}

void PairingDialog::updateButtons() {
  pair_->setEnabled(RemoteViews::canSubmit(field_->text().toStdString(), view_.busy));
}

}  // namespace hx
