#include "remote/app/qt/sync_selection_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace hx {

namespace {

// Which kind of row an item is, and its id.
constexpr int kKindRole = Qt::UserRole;
constexpr int kIDRole = Qt::UserRole + 1;
constexpr int kProjectRow = 0;
constexpr int kThreadRow = 1;

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

SyncSelectionDialog::SyncSelectionDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("syncSelection");
  auto* layout = new QVBoxLayout(this);

  prompt_ = new QLabel(this);
  prompt_->setObjectName("syncPrompt");
  prompt_->setWordWrap(true);
  layout->addWidget(prompt_);

  projects_ = new QTreeWidget(this);
  projects_->setObjectName("syncProjects");
  projects_->setAccessibleName("Projects");
  projects_->setColumnCount(2);
  projects_->setHeaderHidden(true);
  projects_->header()->setStretchLastSection(false);
  projects_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  layout->addWidget(projects_, 1);
  connect(projects_, &QTreeWidget::itemChanged, this,
          [this](QTreeWidgetItem* item, int) { itemChanged(item); });

  empty_ = new QLabel(this);
  empty_->setObjectName("syncEmpty");
  layout->addWidget(empty_);

  progressText_ = new QLabel(this);
  progressText_->setObjectName("syncProgressText");
  layout->addWidget(progressText_);
  progress_ = new QProgressBar(this);
  progress_->setObjectName("syncProgress");
  progress_->setTextVisible(false);
  layout->addWidget(progress_);

  error_ = new QLabel(this);
  error_->setObjectName("syncError");
  error_->setWordWrap(true);
  layout->addWidget(error_);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  close_ = new QPushButton(this);
  close_->setObjectName("syncClose");
  buttons->addWidget(close_);
  confirm_ = new QPushButton(this);
  confirm_->setObjectName("syncConfirm");
  confirm_->setDefault(true);
  buttons->addWidget(confirm_);
  layout->addLayout(buttons);
  connect(close_, &QPushButton::clicked, this, [this] { reject(); });
  connect(confirm_, &QPushButton::clicked, this, [this] {
    if (onConfirm) onConfirm(choice_);
  });

  setWindowTitle(SyncSelection::kTitle);
  resize(420, 520);
}

void SyncSelectionDialog::present(const SyncSelectionState& state) {
  const bool opening = !isVisible();
  // A catalog that changed under the person keeps their choice.
  if (opening) choice_ = SyncSelection::initialChoice(state);
  state_ = state;
  draw();
  if (opening) show();
}

void SyncSelectionDialog::withdraw() { hide(); }

void SyncSelectionDialog::reject() {
  hide();
  if (onClose) onClose();
}

void SyncSelectionDialog::draw() {
  const SyncSelectionView next = SyncSelection::view(state_, choice_);
  const bool rebuild = next.projects.size() != view_.projects.size() ||
                       !std::equal(next.projects.begin(), next.projects.end(),
                                   view_.projects.begin(), [](const auto& a, const auto& b) {
                                     return a.id == b.id && a.threads.size() == b.threads.size();
                                   });
  view_ = next;
  prompt_->setText(text(view_.prompt));
  const QSignalBlocker quiet(projects_);
  if (rebuild) projects_->clear();
  for (std::size_t p = 0; p < view_.projects.size(); ++p) {
    const SyncSelectionView::Project& project = view_.projects[p];
    QTreeWidgetItem* row =
        rebuild ? new QTreeWidgetItem(projects_) : projects_->topLevelItem(static_cast<int>(p));
    row->setData(0, kKindRole, kProjectRow);
    row->setData(0, kIDRole, text(project.id));
    row->setText(0, text(project.name));
    row->setText(1, text(project.count));
    row->setCheckState(0, project.chosen ? Qt::Checked : Qt::Unchecked);
    for (std::size_t t = 0; t < project.threads.size(); ++t) {
      const SyncSelectionView::Thread& chat = project.threads[t];
      QTreeWidgetItem* item = rebuild ? new QTreeWidgetItem(row) : row->child(static_cast<int>(t));
      item->setData(0, kKindRole, kThreadRow);
      item->setData(0, kIDRole, text(chat.id));
      item->setText(0, text(chat.title));
      item->setCheckState(0, chat.included ? Qt::Checked : Qt::Unchecked);
      item->setDisabled(!project.chosen);
    }
  }
  projects_->setEnabled(view_.editable);
  empty_->setText(text(view_.empty.value_or("")));
  empty_->setVisible(view_.empty.has_value());
  progressText_->setText(text(view_.progress.value_or("")));
  progressText_->setVisible(view_.progress.has_value());
  progress_->setRange(0, std::max(view_.total, 1));
  progress_->setValue(view_.total == 0 ? 0 : view_.completed);
  progress_->setVisible(view_.progress.has_value());
  error_->setText(text(view_.error.value_or("")));
  error_->setVisible(view_.error.has_value());
  confirm_->setText(text(view_.confirm));
  confirm_->setEnabled(view_.editable);
  close_->setText(text(view_.close));
}

void SyncSelectionDialog::itemChanged(QTreeWidgetItem* item) {
  const std::string id = item->data(0, kIDRole).toString().toStdString();
  if (item->data(0, kKindRole).toInt() == kProjectRow) {
    SyncSelection::toggleProject(choice_, id);
  } else {
    SyncSelection::toggleThread(choice_, id);
  }
  draw();
}

}  // namespace hx
