#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "remote/chatviews/codex_model_settings_view.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QWidget;

namespace hx {

// The model settings sheet as a dialog: it draws the form its view-model
// describes and hands every choice back. Its controls are filled with their
// signals blocked, so a fill never reads as a choice.
class CodexModelSettingsDialog : public QDialog {
 public:
  struct Actions {
    std::function<void(bool thisChat)> chooseScope;
    std::function<void(const std::string&)> chooseModel;
    std::function<void(const std::string&)> chooseEffort;
    std::function<void(const std::string&)> chooseAccess;
    std::function<void(const std::string&)> chooseApproval;
    std::function<void(bool)> setPlanMode;
    std::function<void()> save;
    std::function<void()> close;
    // The confirmation's "Allow" (true) or its cancel.
    std::function<void(bool)> answerFullAccess;
    // The conflict notice's "Reload" and the error row's.
    std::function<void()> reload;
    std::function<void()> reloadAfterError;
  };

  explicit CodexModelSettingsDialog(Actions actions, QWidget* parent = nullptr);

  void setForm(const CodexModelSettingsForm& form);
  // Closes the dialog for the view-model, without asking it again.
  void dismiss();
  QMessageBox* confirmation() const { return confirmation_; }

 protected:
  // Escape and the window's close are "Close".
  void reject() override;

 private:
  void fill(QComboBox* combo, const CodexSettingsPicker& picker);
  void showConfirmation(bool shown);

  Actions actions_;
  QWidget* offline_;
  QWidget* scope_;
  QPushButton* thisChat_;
  QPushButton* allChats_;
  QGroupBox* summary_;
  QLabel* summaryText_;
  QLabel* summaryFolder_;
  QLabel* summaryAccess_;
  QGroupBox* modelSection_;
  QComboBox* model_;
  QLabel* effortLabel_;
  QComboBox* effort_;
  QCheckBox* planMode_;
  QLabel* modelFooter_;
  QGroupBox* accessSection_;
  QComboBox* access_;
  QLabel* accessDescription_;
  QComboBox* approvals_;
  QWidget* conflict_;
  QWidget* progress_;
  QWidget* error_;
  QLabel* errorText_;
  QPushButton* save_;
  QMessageBox* confirmation_ = nullptr;
};

}  // namespace hx
