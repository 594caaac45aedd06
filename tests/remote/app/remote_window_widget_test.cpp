// HalvixRemote's window on a private Xvfb, driven in this process with
// QTest: the pairing dialog and the computer list draw their view models,
// and the window reaches a real remote program through the bridge.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <memory>

#include "core/trust/crypto.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/run_on.h"
#include "remote/app/qt/pairing_dialog.h"
#include "remote/app/qt/remote_bridge.h"
#include "remote/app/qt/remote_window.h"
#include "remote/app/remote_program.h"
#include "remote/pairing/paired_computer_store.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

template <class W>
W* named(QWidget& parent, const char* name) {
  return parent.findChild<W*>(name);
}

std::vector<std::pair<std::string, std::string>> rowsOf(QTreeWidget& list) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < list.topLevelItemCount(); ++i) {
    rows.emplace_back(list.topLevelItem(i)->text(0).toStdString(), list.topLevelItem(i)->text(1).toStdString());
  }
  return rows;
}

// A computer's credentials as a pairing keeps them.
RelayCredentials pairedWith(const std::string& hostID) {
  const auto key = crypto::P256PrivateKey::generate();
  return {.service = *Url::parse("https://relay.example"),
          .device = RelayDevice::make("This device", key.publicKey(), hostID),
          .privateKey = key.rawRepresentation(),
          .hostPublicKey = crypto::P256PrivateKey::generate().publicKey()};
}

class RemoteWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::qtApplication() == nullptr) GTEST_SKIP() << test::qtMissingReason;
  }

  // The remote program on its loop thread, over `data_`, and its window.
  void startProgram() {
    folders_.data = data_ / "data";
    folders_.runtime = data_ / "run";
    folders_.createPrivateFolders();
    runOnAndWait(loop_.loop(), [&] { program_ = std::make_unique<RemoteProgram>(loop_.loop(), folders_); });
    bridge_ = std::make_unique<RemoteBridge>(loop_.loop(), *program_);
    window_ = std::make_unique<RemoteWindow>(*bridge_);
    bridge_->attach();
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  void TearDown() override {
    window_.reset();
    if (bridge_) bridge_->detach();
    bridge_.reset();
    if (program_) runOnAndWait(loop_.loop(), [&] { program_.reset(); });
  }

  test::TempFolder data_;
  Folders folders_;
  LoopThread loop_{"remote-test"};
  std::unique_ptr<RemoteProgram> program_;
  std::unique_ptr<RemoteBridge> bridge_;
  std::unique_ptr<RemoteWindow> window_;
};

TEST_F(RemoteWindowTest, ThePairingDialogShowsBusyThenTheRefusalOfItsViewModel) {
  PairingDialog dialog;
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto* field = named<QLineEdit>(dialog, "pairingField");
  auto* busy = named<QProgressBar>(dialog, "pairingBusy");
  auto* refusal = named<QLabel>(dialog, "pairingRefusal");
  auto* submit = named<QPushButton>(dialog, "pairingSubmit");
  ASSERT_TRUE(field && busy && refusal && submit);
  EXPECT_FALSE(busy->isVisible());
  EXPECT_FALSE(submit->isEnabled()) << "nothing entered yet";
  QTest::keyClicks(field, "1234 5678");
  EXPECT_TRUE(submit->isEnabled());

  dialog.present({.busy = true});
  EXPECT_TRUE(busy->isVisible());
  EXPECT_FALSE(field->isEnabled());
  EXPECT_FALSE(submit->isEnabled());
  EXPECT_FALSE(refusal->isVisible());

  dialog.present({.refusal = "Invalid or expired code."});
  EXPECT_FALSE(busy->isVisible());
  EXPECT_TRUE(field->isEnabled());
  EXPECT_TRUE(refusal->isVisible());
  EXPECT_EQ(refusal->text().toStdString(), "Invalid or expired code.");
  EXPECT_EQ(field->text().toStdString(), "1234 5678") << "the entry stays for another try";
}

TEST_F(RemoteWindowTest, TheListDrawsTheRowsOfItsViewModel) {
  startProgram();
  auto* list = named<QTreeWidget>(*window_, "computerList");
  auto* note = named<QLabel>(*window_, "computerListNote");
  ASSERT_TRUE(list && note);
  ASSERT_TRUE(QTest::qWaitFor([&] { return note->isVisible(); }, 10000));
  EXPECT_EQ(note->text().toStdString(), RemoteViews::kNoComputers);

  window_->showList({.rows = {{"a", "Studio", "Paired"}, {"b", "Laptop", "Pair again."}}});
  EXPECT_EQ(rowsOf(*list), (std::vector<std::pair<std::string, std::string>>{{"Studio", "Paired"},
                                                                             {"Laptop", "Pair again."}}));
  EXPECT_FALSE(note->isVisible());
}

TEST_F(RemoteWindowTest, ALinkThatDoesNotReadIsRefusedInTheDialog) {
  startProgram();
  QTest::mouseClick(named<QPushButton>(*window_, "pairComputer"), Qt::LeftButton);
  PairingDialog* dialog = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = window_->findChild<PairingDialog*>()) && dialog->isVisible(); }));
  QTest::keyClicks(named<QLineEdit>(*dialog, "pairingField"), "halvix://v2/not-an-invitation");
  QTest::mouseClick(named<QPushButton>(*dialog, "pairingSubmit"), Qt::LeftButton);
  auto* refusal = named<QLabel>(*dialog, "pairingRefusal");
  ASSERT_TRUE(QTest::qWaitFor([&] { return refusal->isVisible(); }, 10000));
  EXPECT_EQ(refusal->text().toStdString(), "Invalid message.");
  EXPECT_TRUE(dialog->isVisible());
}

TEST_F(RemoteWindowTest, ForgetAsksFirstAndRemovesOnlyTheChosenComputer) {
  const std::string studio(64, 'a');
  const std::string laptop(64, 'b');
  {
    PairedComputerStore store(data_ / "data");
    store.save(pairedWith(studio), "Studio");
    store.save(pairedWith(laptop), "Laptop");
  }
  startProgram();
  auto* list = named<QTreeWidget>(*window_, "computerList");
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->topLevelItemCount() == 2; }, 10000));
  list->setCurrentItem(list->topLevelItem(0));

  // The confirmation is modal: the answer is given from the event loop.
  auto answer = [&](const char* button) {
    QTimer::singleShot(0, [button] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->text().toStdString(),
                "This computer will no longer be reachable from here until you pair it again.");
      for (auto* b : box->buttons()) {
        if (b->text() == button) b->click();
      }
    });
    QTest::mouseClick(named<QPushButton>(*window_, "forgetComputer"), Qt::LeftButton);
  };
  answer("Cancel");
  EXPECT_EQ(list->topLevelItemCount(), 2);

  answer("Forget");
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->topLevelItemCount() == 1; }, 10000));
  EXPECT_EQ(rowsOf(*list), (std::vector<std::pair<std::string, std::string>>{{"Laptop", "Paired"}}));
  EXPECT_FALSE(PairedComputerStore(data_ / "data").credentials(studio));
}

}  // namespace
}  // namespace hx
