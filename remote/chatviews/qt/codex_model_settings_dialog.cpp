#include "remote/chatviews/qt/codex_model_settings_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "remote/gitviews/qt/qt_text.h"
#include "remote/gitviews/qt/symbol_icon.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

constexpr int sheetWidth = 440;
constexpr int sheetHeight = 450;
constexpr int offlineSymbolPoints = 16;

QString text(std::string_view value) { return toQString(std::string(value)); }

QLabel* secondaryLabel(double points) {
  auto* label = new QLabel;
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setFont(ViewStyle::font(points));
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// A row of a text and a "Reload" button.
QWidget* noticeRow(QLabel* label, QPushButton* button) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  label->setWordWrap(true);
  layout->addWidget(label, 1);
  layout->addWidget(button);
  return row;
}

}  // namespace

CodexModelSettingsDialog::CodexModelSettingsDialog(Actions actions, QWidget* parent)
    : QDialog(parent), actions_(std::move(actions)) {
  using View = CodexModelSettingsView;
  setObjectName("codexModelSettings");
  setWindowTitle(text(View::title));
  setMinimumSize(sheetWidth, sheetHeight);

  auto* outer = new QVBoxLayout(this);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* content = new QWidget;
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, 0, 0, 0);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  offline_ = new QWidget;
  offline_->setObjectName("offline");
  auto* offlineLayout = new QHBoxLayout(offline_);
  offlineLayout->setContentsMargins(0, 0, 0, 0);
  auto* offlineIcon = new QLabel;
  offlineIcon->setPixmap(SymbolIcon::pixmap(
      View::offlineSymbol, offlineSymbolPoints,
      ViewStyle::color(ColorRole::secondary, ViewStyle::current()), devicePixelRatioF()));
  offlineLayout->addWidget(offlineIcon);
  offlineLayout->addWidget(new QLabel(text(View::offlineText)), 1);
  rows->addWidget(offline_);

  scope_ = new QWidget;
  scope_->setObjectName("scope");
  auto* scopeLayout = new QHBoxLayout(scope_);
  scopeLayout->setContentsMargins(0, 0, 0, 0);
  scopeLayout->addWidget(new QLabel(text(View::scopeLabel)));
  thisChat_ = new QPushButton(text(View::thisChat));
  thisChat_->setObjectName("scopeThisChat");
  allChats_ = new QPushButton(text(View::allChats));
  allChats_->setObjectName("scopeAllChats");
  auto* group = new QButtonGroup(scope_);
  for (QPushButton* button : {thisChat_, allChats_}) {
    button->setCheckable(true);
    group->addButton(button);
    scopeLayout->addWidget(button);
  }
  group->setExclusive(true);
  // A segmented choice: the chosen half stands out in either scheme (the
  // desktop style draws a pressed button barely darker on a dark palette).
  scope_->setStyleSheet(
      "QPushButton { padding: 3px 12px; border: 1px solid palette(mid);"
      " border-radius: 4px; background: palette(button); }"
      "QPushButton:checked { background: palette(highlight); color: palette(highlighted-text);"
      " border-color: palette(highlight); }");
  scopeLayout->addStretch(1);
  connect(thisChat_, &QPushButton::clicked, this, [this] { actions_.chooseScope(true); });
  connect(allChats_, &QPushButton::clicked, this, [this] { actions_.chooseScope(false); });
  rows->addWidget(scope_);

  summary_ = new QGroupBox;
  summary_->setObjectName("summary");
  auto* summaryLayout = new QVBoxLayout(summary_);
  summaryText_ = new QLabel;
  summaryText_->setObjectName("summaryText");
  summaryText_->setWordWrap(true);
  summaryFolder_ = secondaryLabel(11);
  summaryFolder_->setObjectName("summaryFolder");
  summaryAccess_ = secondaryLabel(13);
  summaryAccess_->setObjectName("summaryAccess");
  summaryLayout->addWidget(summaryText_);
  summaryLayout->addWidget(summaryFolder_);
  summaryLayout->addWidget(summaryAccess_);
  rows->addWidget(summary_);

  modelSection_ = new QGroupBox;
  modelSection_->setObjectName("modelSection");
  auto* modelLayout = new QFormLayout(modelSection_);
  model_ = new QComboBox;
  model_->setObjectName("modelPicker");
  model_->setAccessibleName(text(View::modelLabel));
  effort_ = new QComboBox;
  effort_->setObjectName("effortPicker");
  effort_->setAccessibleName(text(View::effortLabel));
  effortLabel_ = new QLabel(text(View::effortLabel));
  planMode_ = new QCheckBox(text(View::planModeLabel));
  planMode_->setObjectName("planMode");
  modelFooter_ = secondaryLabel(11);
  modelFooter_->setObjectName("modelFooter");
  modelLayout->addRow(text(View::modelLabel), model_);
  modelLayout->addRow(effortLabel_, effort_);
  modelLayout->addRow(planMode_);
  modelLayout->addRow(modelFooter_);
  rows->addWidget(modelSection_);

  accessSection_ = new QGroupBox(text(View::accessLabel));
  accessSection_->setObjectName("accessSection");
  auto* accessLayout = new QFormLayout(accessSection_);
  access_ = new QComboBox;
  access_->setObjectName("accessPicker");
  access_->setAccessibleName(text(View::accessLabel));
  accessDescription_ = secondaryLabel(12);
  accessDescription_->setObjectName("accessDescription");
  approvals_ = new QComboBox;
  approvals_->setObjectName("approvalPicker");
  approvals_->setAccessibleName(text(View::approvalsLabel));
  accessLayout->addRow(text(View::accessLabel), access_);
  accessLayout->addRow(accessDescription_);
  accessLayout->addRow(text(View::approvalsLabel), approvals_);
  rows->addWidget(accessSection_);

  // `activated` comes only from the person, never from a fill.
  const auto chosen = [this](QComboBox* combo, auto action) {
    connect(combo, &QComboBox::activated, this, [this, combo, action](int index) {
      (actions_.*action)(combo->itemData(index).toString().toStdString());
    });
  };
  chosen(model_, &Actions::chooseModel);
  chosen(effort_, &Actions::chooseEffort);
  chosen(access_, &Actions::chooseAccess);
  chosen(approvals_, &Actions::chooseApproval);
  connect(planMode_, &QCheckBox::toggled, this, [this](bool on) { actions_.setPlanMode(on); });

  auto* conflictReload = new QPushButton(text(View::reloadLabel));
  conflictReload->setObjectName("conflictReload");
  conflict_ = noticeRow(new QLabel(text(View::conflictText)), conflictReload);
  conflict_->setObjectName("conflict");
  connect(conflictReload, &QPushButton::clicked, this, [this] { actions_.reload(); });
  rows->addWidget(conflict_);

  progress_ = new QWidget;
  progress_->setObjectName("progress");
  auto* progressLayout = new QHBoxLayout(progress_);
  progressLayout->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QProgressBar;
  bar->setRange(0, 0);
  bar->setMaximumWidth(120);
  progressLayout->addWidget(bar);
  progressLayout->addWidget(new QLabel(text(View::waitingText)), 1);
  rows->addWidget(progress_);

  auto* errorReload = new QPushButton(text(View::reloadLabel));
  errorReload->setObjectName("errorReload");
  errorText_ = new QLabel;
  errorText_->setObjectName("errorText");
  error_ = noticeRow(errorText_, errorReload);
  error_->setObjectName("error");
  connect(errorReload, &QPushButton::clicked, this, [this] { actions_.reloadAfterError(); });
  rows->addWidget(error_);
  rows->addStretch(1);

  auto* buttons = new QDialogButtonBox;
  QPushButton* close = buttons->addButton(text(View::closeLabel), QDialogButtonBox::RejectRole);
  close->setObjectName("close");
  save_ = buttons->addButton(text(View::saveLabel), QDialogButtonBox::AcceptRole);
  save_->setObjectName("save");
  connect(close, &QPushButton::clicked, this, [this] { actions_.close(); });
  connect(save_, &QPushButton::clicked, this, [this] { actions_.save(); });
  outer->addWidget(buttons);

  for (QWidget* content :
       {offline_, scope_, static_cast<QWidget*>(summary_), static_cast<QWidget*>(modelSection_),
        static_cast<QWidget*>(accessSection_), conflict_, progress_, error_})
    content->hide();
}

void CodexModelSettingsDialog::fill(QComboBox* combo, const CodexSettingsPicker& picker) {
  const QSignalBlocker blocker(combo);
  combo->clear();
  for (const CodexSettingsPickerRow& row : picker.rows)
    combo->addItem(toQString(row.text), toQString(row.tag));
  auto* items = qobject_cast<QStandardItemModel*>(combo->model());
  for (std::size_t i = 0; i < picker.rows.size(); ++i) {
    if (!picker.rows[i].enabled) items->item(int(i))->setEnabled(false);
  }
  combo->setCurrentIndex(picker.chosen ? int(*picker.chosen) : -1);
}

void CodexModelSettingsDialog::setForm(const CodexModelSettingsForm& form) {
  offline_->setVisible(form.offline);
  scope_->setVisible(form.scopeToThread.has_value());
  if (form.scopeToThread) {
    const QSignalBlocker one(thisChat_);
    const QSignalBlocker other(allChats_);
    (*form.scopeToThread ? thisChat_ : allChats_)->setChecked(true);
  }

  const bool sections = form.sections.has_value();
  summary_->setVisible(sections);
  modelSection_->setVisible(sections);
  accessSection_->setVisible(sections && form.sections->access);
  if (sections) {
    const CodexModelSettingsForm::Sections& s = *form.sections;
    summary_->setTitle(literalText(s.summary.header));
    summaryText_->setText(toQString(s.summary.text));
    summaryFolder_->setVisible(s.summary.folder.has_value());
    summaryFolder_->setText(toQString(s.summary.folder.value_or("")));
    summaryAccess_->setVisible(s.summary.access.has_value());
    summaryAccess_->setText(toQString(s.summary.access.value_or("")));
    fill(model_, s.model);
    effortLabel_->setVisible(s.effort.has_value());
    effort_->setVisible(s.effort.has_value());
    if (s.effort) fill(effort_, *s.effort);
    planMode_->setVisible(s.planMode.has_value());
    {
      const QSignalBlocker blocker(planMode_);
      planMode_->setChecked(s.planMode.value_or(false));
    }
    modelFooter_->setText(toQString(s.modelFooter));
    if (s.access) {
      fill(access_, s.access->access);
      accessDescription_->setVisible(s.access->description.has_value());
      accessDescription_->setText(toQString(s.access->description.value_or("")));
      fill(approvals_, s.access->approvals);
    }
  }
  for (QWidget* section : {static_cast<QWidget*>(scope_), static_cast<QWidget*>(summary_),
                           static_cast<QWidget*>(modelSection_),
                           static_cast<QWidget*>(accessSection_), conflict_, error_})
    section->setEnabled(form.rowsEnabled);
  conflict_->setVisible(form.conflict);
  progress_->setVisible(form.progress);
  error_->setVisible(form.error.has_value());
  errorText_->setText(toQString(form.error.value_or("")));
  save_->setEnabled(form.saveEnabled);
  showConfirmation(form.confirmFullAccess);
}

void CodexModelSettingsDialog::showConfirmation(bool shown) {
  using View = CodexModelSettingsView;
  if (shown && !confirmation_) {
    confirmation_ = new QMessageBox(QMessageBox::Warning, text(View::fullAccessTitle),
                                    text(View::fullAccessTitle), QMessageBox::NoButton, this);
    confirmation_->setObjectName("fullAccessConfirmation");
    confirmation_->setInformativeText(text(View::fullAccessMessage));
    confirmation_->addButton(QMessageBox::Cancel);
    QPushButton* allow =
        confirmation_->addButton(text(View::allowLabel), QMessageBox::DestructiveRole);
    connect(
        confirmation_, &QMessageBox::buttonClicked, this,
        [this, allow](QAbstractButton* pressed) { actions_.answerFullAccess(pressed == allow); });
    // Escape and the window's close answer as the cancel.
    connect(confirmation_, &QMessageBox::rejected, this,
            [this] { actions_.answerFullAccess(false); });
    confirmation_->open();
  } else if (!shown && confirmation_) {
    QMessageBox* closing = std::exchange(confirmation_, nullptr);
    closing->disconnect(this);
    closing->hide();
    closing->deleteLater();
  }
}

void CodexModelSettingsDialog::reject() { actions_.close(); }

void CodexModelSettingsDialog::dismiss() { QDialog::done(QDialog::Rejected); }

}  // namespace hx
