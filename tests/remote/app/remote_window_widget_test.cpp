// HalvixRemote's windows on a private Xvfb, driven in this process with
// QTest: the pairing dialog and the computer list draw their view models,
// the windows reach a real remote program through the bridge, the chat
// window opens from the list, and from it its shell windows, its git panel
// and its settings sheet. The program's relay sockets, WebRTC engine and
// system power are fakes on its loop.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <memory>
#include <optional>
#include <vector>

#include "core/protocol/computer_wording.h"
#include "core/trust/crypto.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/run_on.h"
#include "remote/app/qt/chat_side_bar.h"
#include "remote/app/qt/chat_window.h"
#include "remote/app/qt/pairing_dialog.h"
#include "remote/app/qt/remote_bridge.h"
#include "remote/app/qt/remote_window.h"
#include "remote/app/qt/shell_window.h"
#include "remote/app/qt/sync_selection_dialog.h"
#include "remote/app/remote_model.h"
#include "remote/app/remote_program.h"
#include "remote/app/sync_selection_view.h"
#include "remote/chat/project_chat_client.h"
#include "remote/chatviews/project_chat_view_client.h"
#include "remote/chatviews/qt/chat_conversation_view.h"
#include "remote/chatviews/qt/chat_queue_strip_widget.h"
#include "remote/chatviews/qt/chat_toast_overlay.h"
#include "remote/chatviews/qt/chat_turn_trace_view.h"
#include "remote/pairing/device_pairing.h"
#include "remote/pairing/paired_computer_store.h"
#include "remote/viewer/qt/desktop_video_surface.h"
#include "remote/viewer/qt/desktop_viewer_window.h"
#include "tests/support/fake_system_power.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/qt/pinned_mesa_driver.h"
#include "tests/support/qt/qt_on_xvfb.h"
#include "tests/support/relay/fake_websocket.h"
#include "tests/support/remote/project_chat_client_test_access.h"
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
    rows.emplace_back(list.topLevelItem(i)->text(0).toStdString(),
                      list.topLevelItem(i)->text(1).toStdString());
  }
  return rows;
}

// A computer's credentials as a pairing keeps them.
RelayCredentials pairedWith(const std::string& hostID,
                            const std::string& service = "https://relay.example") {
  const auto key = crypto::P256PrivateKey::generate();
  return {.service = *Url::parse(service),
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
    runOnAndWait(loop_.loop(), [&] {
      program_ = std::make_unique<RemoteProgram>(
          loop_.loop(), folders_,
          RemoteProgram::Options{
              .environment =
                  RelayTransport::Environment{.sockets = sockets_, .random = [] { return 0.5; }},
              .factory = std::make_shared<test::FakePeerConnectionFactory>(loop_.loop()),
              .power = power_,
              .tailscaleStatus = [] { return TailscaleStatus{}; }});
    });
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

  // Runs `fn` on the program's loop, where its parts live.
  template <class F>
  auto onLoop(F fn) {
    std::invoke_result_t<F> result{};
    runOnAndWait(loop_.loop(), [&] { result = fn(); });
    return result;
  }

  test::TempFolder data_;
  Folders folders_;
  LoopThread loop_{"remote-test"};
  std::shared_ptr<test::FakeWebSocketConnector> sockets_ =
      std::make_shared<test::FakeWebSocketConnector>(loop_.loop());
  std::shared_ptr<test::FakeSystemPower> power_ = std::make_shared<test::FakeSystemPower>();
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
  EXPECT_TRUE(field->isReadOnly());
  EXPECT_FALSE(submit->isEnabled());
  EXPECT_FALSE(refusal->isVisible());

  dialog.present({.refusal = "Invalid or expired code."});
  EXPECT_FALSE(busy->isVisible());
  EXPECT_FALSE(field->isReadOnly());
  EXPECT_TRUE(refusal->isVisible());
  EXPECT_EQ(refusal->text().toStdString(), "Invalid or expired code.");
  EXPECT_EQ(field->text().toStdString(), "1234 5678") << "the entry stays for another try";
}

TEST_F(RemoteWindowTest, AfterARefusalTypingGoesToTheFieldAndEnterPairsAgain) {
  PairingDialog dialog;
  std::vector<std::string> submitted;
  dialog.onSubmit = [&](const std::string& text) { submitted.push_back(text); };
  bool cancelled = false;
  dialog.onCancel = [&] { cancelled = true; };
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  auto* field = named<QLineEdit>(dialog, "pairingField");
  ASSERT_NE(field, nullptr);
  QTest::keyClicks(field, "1234 5678");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_EQ(submitted, std::vector<std::string>{"1234 5678"});

  dialog.present({.busy = true});
  dialog.present({.refusal = "Invalid or expired code."});
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_EQ(field->selectedText().toStdString(), "1234 5678");
  // Typing replaces the entry; Enter sends it and leaves the dialog open.
  QTest::keyClicks(QApplication::focusWidget(), "87654321");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(submitted, (std::vector<std::string>{"1234 5678", "87654321"}));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_FALSE(cancelled);
}

TEST_F(RemoteWindowTest, TheListDrawsTheRowsOfItsViewModel) {
  startProgram();
  auto* list = named<QTreeWidget>(*window_, "computerList");
  auto* note = named<QLabel>(*window_, "computerListNote");
  ASSERT_TRUE(list && note);
  ASSERT_TRUE(QTest::qWaitFor([&] { return note->isVisible(); }, 10000));
  EXPECT_EQ(note->text().toStdString(), RemoteViews::kNoComputers);

  window_->showList({.rows = {{"a", "Studio", "Paired", true, "Draft: half written"},
                              {"b", "Laptop", "Pair again."}}});
  EXPECT_EQ(rowsOf(*list), (std::vector<std::pair<std::string, std::string>>{
                               {"Studio", "Paired"}, {"Laptop", "Pair again."}}));
  EXPECT_FALSE(note->isVisible());
  // The latest chat is shown under its computer, which stays the one chosen.
  ASSERT_EQ(list->topLevelItem(0)->childCount(), 1);
  EXPECT_EQ(list->topLevelItem(0)->child(0)->text(0).toStdString(), "Draft: half written");
  EXPECT_FALSE(list->topLevelItem(0)->child(0)->flags() & Qt::ItemIsSelectable);
  EXPECT_EQ(list->topLevelItem(1)->childCount(), 0);
}

TEST_F(RemoteWindowTest, ALinkThatDoesNotReadIsRefusedInTheDialog) {
  startProgram();
  QTest::mouseClick(named<QPushButton>(*window_, "pairComputer"), Qt::LeftButton);
  PairingDialog* dialog = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (dialog = window_->findChild<PairingDialog*>()) && dialog->isVisible(); }));
  QTest::keyClicks(named<QLineEdit>(*dialog, "pairingField"), "halvix://v2/not-an-invitation");
  QTest::mouseClick(named<QPushButton>(*dialog, "pairingSubmit"), Qt::LeftButton);
  auto* refusal = named<QLabel>(*dialog, "pairingRefusal");
  ASSERT_TRUE(QTest::qWaitFor([&] { return refusal->isVisible(); }, 10000));
  EXPECT_EQ(refusal->text().toStdString(), DevicePairing::kNotACodeOrLink);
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
  EXPECT_EQ(rowsOf(*list),
            (std::vector<std::pair<std::string, std::string>>{{"Laptop", "Paired"}}));
  EXPECT_FALSE(PairedComputerStore(data_ / "data").credentials(studio));
}

TEST_F(RemoteWindowTest, ViewDesktopOpensTheComputersViewerWithItsStatusLine) {
  const std::string studio(64, 'a');
  // A relay that is not there: the link keeps trying.
  PairedComputerStore(data_ / "data").save(pairedWith(studio, "https://127.0.0.1:1"), "Studio");
  startProgram();
  auto* list = named<QTreeWidget>(*window_, "computerList");
  auto* view = named<QPushButton>(*window_, "viewDesktop");
  ASSERT_TRUE(list && view);
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->topLevelItemCount() == 1; }, 10000));
  EXPECT_FALSE(view->isEnabled()) << "no computer chosen yet";
  list->setCurrentItem(list->topLevelItem(0));
  ASSERT_TRUE(view->isEnabled());
  QTest::mouseClick(view, Qt::LeftButton);

  DesktopViewerWindow* viewer = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* v = dynamic_cast<DesktopViewerWindow*>(w); v && v->isVisible()) viewer = v;
    }
    return viewer != nullptr;
  }));
  EXPECT_EQ(viewer->windowTitle().toStdString(), "Studio");
  EXPECT_NE(viewer->findChild<DesktopVideoSurface*>("desktopVideoSurface"), nullptr);
  auto* status = viewer->findChild<QLabel*>("viewerStatus");
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().toStdString() == "Connecting…"; }, 10000))
      << status->text().toStdString();

  // Closed, its link ends and the model lists no viewer.
  viewer->close();
  std::vector<ViewerState> viewers{{}};
  ASSERT_TRUE(QTest::qWaitFor([&] {
    runOnAndWait(loop_.loop(), [&] { viewers = program_->model().snapshot().viewers; });
    return viewers.empty();
  }));
}

class ChatWindowTest : public RemoteWindowTest {
 protected:
  // The program with one paired computer, whose chat it connects at start,
  // and the chat window opened from the list.
  void openChat() {
    sockets_->autoPong = true;
    credentials_ = pairedWith(std::string(64, 'a'));
    PairedComputerStore(data_ / "data").save(credentials_, "Studio");
    startProgram();
    ASSERT_EQ(onLoop([&] { return sockets_->connections().size(); }), 1u);
    auto* list = named<QTreeWidget>(*window_, "computerList");
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->topLevelItemCount() == 1; }, 10000));
    list->setCurrentItem(list->topLevelItem(0));
    QTest::mouseClick(named<QPushButton>(*window_, "openChat"), Qt::LeftButton);
    chat_ = window_->chatWindow();
    ASSERT_TRUE(chat_);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(chat_));
    status_ = named<QLabel>(*chat_, "chatStatus");
    notice_ = named<QLabel>(*chat_, "chatNotice");
    ASSERT_TRUE(status_ && notice_ && named<QWidget>(*chat_, "chatConversation"));
  }
  // The relay answers the chat's sign-in with `last` after its challenge.
  void relaySays(const Json& last) {
    onLoop([&] {
      sockets_->last().deliver(Json{{"type", "challenge"}, {"nonce", std::string(43, 'n')}});
      sockets_->last().deliver(last);
      return true;
    });
  }
  bool showsStatus(const std::string& text) {
    return QTest::qWaitFor([&] { return status_->text().toStdString() == text; }, 10000);
  }
  bool inBackground() {
    return onLoop([&] { return ProjectChatClientTestAccess::isInBackground(program_->chat()); });
  }

  RelayCredentials credentials_;
  ChatWindow* chat_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* notice_ = nullptr;
};

TEST_F(ChatWindowTest, TheChatWindowOpensFromTheListWithTheChatsStatusAndNotice) {
  openChat();
  EXPECT_EQ(chat_->windowTitle().toStdString(), "Chat — Studio");
  ASSERT_TRUE(showsStatus("Connecting…"));
  EXPECT_FALSE(notice_->isVisible());
  auto* list = named<QTreeWidget>(*window_, "computerList");
  EXPECT_EQ(rowsOf(*list),
            (std::vector<std::pair<std::string, std::string>>{{"Studio", "Connecting…"}}));

  relaySays(Json{{"type", "error"}, {"error", "not_paired"}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return notice_->isVisible(); }, 10000));
  EXPECT_EQ(notice_->text().toStdString(), "Pair again.");
}

TEST_F(ChatWindowTest, AComputerWithoutCodexEndsTheSyncSheetsWaitAndExplainsTheDisabledGit) {
  openChat();
  auto* git = named<QPushButton>(*chat_, "openGit");
  ASSERT_TRUE(git);
  onLoop([&] {
    ProjectChatClient& chat = program_->chat();
    chat.sync().showSyncSelection();
    return true;
  });
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return chat_->syncSelection() && chat_->syncSelection()->isVisible(); }, 10000));
  auto* empty = named<QLabel>(*chat_->syncSelection(), "syncEmpty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(QTest::qWaitFor([&] { return empty->text().toStdString() == SyncSelection::kNoProjects; }, 10000));

  // The computer said it has no Codex.
  onLoop([&] {
    program_->chat().codexMissing.set(true);
    return true;
  });
  const std::string noCodex(ComputerWording::codexMissing);
  EXPECT_TRUE(QTest::qWaitFor([&] { return empty->text().toStdString() == noCodex; }, 10000))
      << empty->text().toStdString();
  EXPECT_TRUE(empty->isVisible());
  EXPECT_FALSE(git->isEnabled());
  EXPECT_EQ(git->toolTip().toStdString(), noCodex);
}

TEST_F(ChatWindowTest, TheSyncSheetListsTheCatalogAndHandsTheChoiceAndItsCloseToTheChat) {
  openChat();
  onLoop([&] {
    ProjectChatClient& chat = program_->chat();
    chat.syncCandidateNodes.set(
        {CatalogProjectNode{.projectID = "/a",
                            .name = "App",
                            .sessions = {{.threadID = "T1", .title = "Fix the build"},
                                         {.threadID = "T2", .title = "Write docs"}}},
         CatalogProjectNode{.projectID = "/b", .name = "Lib"}});
    chat.sync().showSyncSelection();
    return true;
  });
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return chat_->syncSelection() && chat_->syncSelection()->isVisible(); }, 10000));
  SyncSelectionDialog& sheet = *chat_->syncSelection();
  auto* projects = named<QTreeWidget>(sheet, "syncProjects");
  ASSERT_TRUE(projects);
  // The sheet may have opened before, waiting for the catalog.
  ASSERT_TRUE(QTest::qWaitFor([&] { return projects->topLevelItemCount() == 2; }, 10000));
  EXPECT_EQ(rowsOf(*projects), (std::vector<std::pair<std::string, std::string>>{
                                   {"App", "2 chats"}, {"Lib", "0 chats"}}));
  EXPECT_EQ(named<QPushButton>(sheet, "syncConfirm")->text().toStdString(), "Sync");

  // The person picks App without its second chat.
  QTreeWidgetItem* app = projects->topLevelItem(0);
  app->setCheckState(0, Qt::Checked);
  app->child(1)->setCheckState(0, Qt::Unchecked);
  EXPECT_EQ(projects->topLevelItem(0)->text(1).toStdString(), "1 of 2 chats");
  EXPECT_EQ(sheet.choice(),
            (SyncSelectionChoice{.projectIDs = {"/a"}, .excludedThreadIDs = {"T2"}}));

  // Not connected: the chat refuses, and the sheet shows why.
  QTest::mouseClick(named<QPushButton>(sheet, "syncConfirm"), Qt::LeftButton);
  auto* error = named<QLabel>(sheet, "syncError");
  ASSERT_TRUE(QTest::qWaitFor([&] { return error->isVisible(); }, 10000));
  EXPECT_EQ(error->text().toStdString(), "Connect and reload.");

  QTest::mouseClick(named<QPushButton>(sheet, "syncClose"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return onLoop([&] {
          return !program_->chat().showSyncSelectionSheet.get() &&
                 ProjectChatClientTestAccess::initialSyncDeferredForSession(program_->chat());
        });
      },
      10000));
  EXPECT_FALSE(sheet.isVisible());
}

TEST_F(ChatWindowTest, TheSideBarDrawsTheChatsGroupsAndHandsItsActionsToTheChat) {
  openChat();
  const Uuid first = Uuid::random();
  const Uuid second = Uuid::random();
  onLoop([&] {
    ProjectChatClient& chat = program_->chat();
    CachedChatHost& host = chat.roomRegistry().index();
    host.catalogNodes = {CatalogProjectNode{.projectID = "/a", .name = "App"},
                         CatalogProjectNode{.projectID = "/b", .name = "Lib"}};
    host.rooms = {{.id = first,
                   .project = "/a",
                   .title = "First",
                   .updatedAt = WallTime::fromReferenceSeconds(200)},
                  {.id = second,
                   .project = "/a",
                   .title = "Second",
                   .updatedAt = WallTime::fromReferenceSeconds(100)},
                  {.id = Uuid::random(),
                   .project = "/b",
                   .title = "Third",
                   .lastText = "hi",
                   .lastRole = "user"}};
    host.pinnedProjectIDs = {"/b"};
    host.collapsedProjectIDs = {"/a"};
    chat.roomRegistry().regroup();
    return true;
  });
  ChatSideBar& bar = *chat_->sideBar();
  QTreeWidget& sessions = *bar.sessions();
  ASSERT_TRUE(QTest::qWaitFor([&] { return sessions.topLevelItemCount() == 2; }, 10000));
  // The pinned group first; the collapsed one without rows.
  EXPECT_EQ(rowsOf(sessions),
            (std::vector<std::pair<std::string, std::string>>{{"Lib", "Pinned"}, {"App", ""}}));
  ASSERT_EQ(sessions.topLevelItem(0)->childCount(), 1);
  EXPECT_EQ(sessions.topLevelItem(0)->child(0)->text(1).toStdString(), "You: hi");
  EXPECT_EQ(sessions.topLevelItem(1)->childCount(), 0);

  const auto trigger = [&](QTreeWidgetItem* item, const char* action) {
    std::unique_ptr<QMenu> menu(bar.menuFor(item));
    for (QAction* a : menu->actions()) {
      if (a->text() == action) return a->trigger();
    }
    ADD_FAILURE() << "no action " << action;
  };
  trigger(sessions.topLevelItem(1), ChatSideBar::kExpand);
  ASSERT_TRUE(QTest::qWaitFor([&] { return sessions.topLevelItem(1)->childCount() == 2; }, 10000));

  sessions.topLevelItem(1)->child(0)->setText(0, "Renamed");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return onLoop([&] {
          const auto& rooms = program_->chat().roomRegistry().index().rooms;
          return std::ranges::find(rooms, first, &CachedRoomSummary::id)->title == "Renamed";
        });
      },
      10000));

  trigger(sessions.topLevelItem(1)->child(1), ChatSideBar::kDelete);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return onLoop([&] {
          const auto& rooms = program_->chat().roomRegistry().index().rooms;
          return std::ranges::find(rooms, second, &CachedRoomSummary::id) == rooms.end();
        });
      },
      10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return sessions.topLevelItem(1)->childCount() == 1; }, 10000));
  EXPECT_EQ(sessions.topLevelItem(1)->child(0)->text(0).toStdString(), "Renamed");
}

TEST_F(ChatWindowTest, MinimisingEveryWindowPutsTheChatInTheBackgroundAndShowingOneBringsItBack) {
  openChat();
  window_->showMinimized();
  QTest::qWait(50);
  EXPECT_FALSE(inBackground()) << "the chat window still shows";
  chat_->showMinimized();
  ASSERT_TRUE(QTest::qWaitFor([&] { return inBackground(); }, 10000));
  chat_->showNormal();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !inBackground(); }, 10000));
  chat_->hide();
  window_->hide();
  ASSERT_TRUE(QTest::qWaitFor([&] { return inBackground(); }, 10000));
  window_->showNormal();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !inBackground(); }, 10000));
}

TEST_F(ChatWindowTest, TheSystemsSleepSuspendsTheChatAndItsWakeRebuildsTheConnection) {
  openChat();
  RelayMessage ready("ready");
  ready.device = credentials_.device;
  relaySays(ready.toJson());
  // The relay is ready and the Mac greeted; the chat says "Connected" only
  // once its channel opens.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return onLoop([&] { return sockets_->last().sentOfType("route").size(); }) > 0; },
      10000));
  EXPECT_EQ(status_->text().toStdString(), "Connecting…");

  onLoop([&] {
    power_->sleep();
    return true;
  });
  EXPECT_TRUE(onLoop([&] {
    return ProjectChatClientTestAccess::backgroundSuspendedAt(program_->chat()).has_value();
  }));
  const std::size_t routes = onLoop([&] { return sockets_->last().sentOfType("route").size(); });
  onLoop([&] {
    power_->wake();
    return true;
  });
  // The rebuild: once the relay answers its probe, the Mac is greeted anew.
  ASSERT_TRUE(showsStatus("Reconnecting…"));
  EXPECT_FALSE(onLoop([&] {
    return ProjectChatClientTestAccess::backgroundSuspendedAt(program_->chat()).has_value();
  }));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return onLoop([&] { return sockets_->last().sentOfType("route").size(); }) > routes; },
      10000));
}

// The chat connected in process, its packets recorded on the loop: a shell
// window opened from the chat window runs what is typed, shows the Mac's
// answer, interrupts, steps through its commands with Up and Down, clears
// itself without the Mac, and closes the chat's terminal window with it.
TEST_F(ChatWindowTest, AShellWindowRunsInterruptsStepsThroughItsCommandsClearsAndCloses) {
  openChat();
  std::vector<ChatPacket> sent;
  onLoop([&] {
    program_->chat().connectLocal([&sent](const ChatPacket& p) { sent.push_back(p); });
    return true;
  });
  ASSERT_TRUE(showsStatus("Connected"));
  const auto sentOfKind = [&](const std::string& kind) {
    return onLoop([&] {
      std::vector<ChatPacket> found;
      for (const ChatPacket& p : sent) {
        if (p.kind == kind) found.push_back(p);
      }
      return found;
    });
  };

  QTest::mouseClick(named<QPushButton>(*chat_, "openTerminal"), Qt::LeftButton);
  // Shell windows are the chat window's children, found by their name.
  const auto shellWindows = [&] { return chat_->findChildren<QWidget*>("shellWindow"); };
  ASSERT_TRUE(QTest::qWaitFor([&] { return shellWindows().size() == 1; }, 10000));
  auto& shell = static_cast<ShellWindow&>(*shellWindows().front());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell));
  EXPECT_EQ(shell.windowTitle().toStdString(), "Terminal 1 — Studio");
  ASSERT_EQ(sentOfKind("shellOpen").size(), 1u);
  const Uuid terminal = *sentOfKind("shellOpen").front().terminalID;
  auto* line = named<QLineEdit>(shell, "shellCommandLine");
  auto* transcript = named<QPlainTextEdit>(shell, "shellTranscript");
  auto* interrupt = named<QPushButton>(shell, "shellInterrupt");
  auto* prompt = named<QLabel>(shell, "shellPrompt");
  ASSERT_TRUE(line && transcript && interrupt && prompt && named<QPushButton>(shell, "shellClear"));
  const auto shows = [&](const std::string& text) {
    return QTest::qWaitFor([&] { return transcript->toPlainText().toStdString() == text; }, 10000);
  };
  const auto run = [&](const char* command) {
    const std::size_t before = sentOfKind("shellExec").size();
    QTest::keyClicks(line, command);
    QTest::keyClick(line, Qt::Key_Return);
    EXPECT_TRUE(line->text().isEmpty());
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return sentOfKind("shellExec").size() == before + 1; }, 10000));
    return sentOfKind("shellExec").back();
  };

  const ChatPacket echo = run("echo hi");
  EXPECT_EQ(echo.text, "echo hi");
  EXPECT_EQ(echo.terminalID, terminal);
  ASSERT_TRUE(shows("~ $ echo hi\n[Running…]\n"));
  EXPECT_TRUE(interrupt->isEnabled());
  onLoop([&] {
    ChatPacket output{.kind = "shellOutput", .request = echo.request};
    output.terminalID = terminal;
    output.text = "hi\n";
    output.cwd = "/srv";
    output.exitCode = 0;
    program_->chat().handlePacket(output);
    return true;
  });
  ASSERT_TRUE(shows("~ $ echo hi\nhi\n"));
  EXPECT_EQ(prompt->text().toStdString(), "/srv $");
  EXPECT_FALSE(interrupt->isEnabled());

  run("sleep 30");
  ASSERT_TRUE(QTest::qWaitFor([&] { return interrupt->isEnabled(); }, 10000));
  QTest::mouseClick(interrupt, Qt::LeftButton);
  ASSERT_TRUE(shows("~ $ echo hi\nhi\n/srv $ sleep 30\n^C\n[Exit 130]\n"));
  EXPECT_EQ(sentOfKind("shellReset").size(), 1u);

  // Up and Down through the window's commands, back to an empty line.
  for (const auto& [key, expected] :
       std::vector<std::pair<Qt::Key, std::string>>{{Qt::Key_Up, "sleep 30"},
                                                    {Qt::Key_Up, "echo hi"},
                                                    {Qt::Key_Down, "sleep 30"},
                                                    {Qt::Key_Down, ""}}) {
    QTest::keyClick(line, key);
    EXPECT_TRUE(QTest::qWaitFor([&] { return line->text().toStdString() == expected; }, 10000))
        << expected << " shows " << line->text().toStdString();
  }

  QTest::mouseClick(named<QPushButton>(shell, "shellClear"), Qt::LeftButton);
  ASSERT_TRUE(shows(""));
  EXPECT_EQ(sentOfKind("shellExec").size(), 2u) << "clearing is the window's own";

  shell.close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shellWindows().empty(); }, 10000));
  EXPECT_TRUE(onLoop([&] { return program_->chat().terminalWindows->empty(); }));
  ASSERT_EQ(sentOfKind("shellClose").size(), 1u);
  EXPECT_EQ(sentOfKind("shellClose").front().terminalID, terminal);
}

TEST_F(ChatWindowTest, TheConversationShowsTheChatsLinesAndItsPressesReachTheChat) {
  openChat();
  ChatLine answer{.id = Uuid::random(),
                  .role = "assistant",
                  .text = "Created approved.txt",
                  .date = WallTime::now(),
                  .origin = MessageOrigin::host};
  ChatLine trace = answer;
  trace.id = Uuid::random();
  trace.role = "trace";
  trace.text = "Working";
  trace.turnTrace = ChatTurnTrace{.turnID = "T", .turnStatus = ChatTraceStepStatus::running};
  onLoop([&] {
    program_->chat().lines.set({trace, answer});
    return true;
  });
  ChatConversationView& view = *chat_->conversationView();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.row(answer.id.toString()) != nullptr; }, 10000));
  EXPECT_EQ(view.row(answer.id.toString())->findChild<QLabel*>("chatLineText")->text(),
            "Created approved.txt");
  EXPECT_FALSE(named<QPushButton>(view, "chatSend")->isEnabled()) << "not connected";

  // The trace block's header goes to the chat on its loop, which keeps the
  // person's choice.
  auto* block = dynamic_cast<ChatTurnTraceView*>(view.row(trace.id.toString()));
  ASSERT_NE(block, nullptr);
  auto* header = block->findChild<TraceLineButton*>();
  ASSERT_NE(header, nullptr);
  QTest::mouseClick(header, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return onLoop(
            [&] { return program_->chat().traceManualExpansion->count(trace.id.toString()) == 1; });
      },
      10000));

  // The chat's toast and its room's queue reach the window; a tap clears the
  // toast in the chat.
  const Uuid room = Uuid::random();
  onLoop([&] {
    ProjectChatClient& chat = program_->chat();
    chat.room.set(room);
    chat.queuedItems.set({{room, {{.id = "q1", .text = "Then add tests"}}}});
    chat.toast.set(std::string("Saved"));
    return true;
  });
  ChatToastOverlay* toast = view.toast();
  ASSERT_TRUE(QTest::qWaitFor([&] { return toast->isVisible(); }, 10000));
  EXPECT_EQ(toast->text(), "Saved");
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.queueStrip()->row("q1") != nullptr; }, 10000));
  QTest::mouseClick(toast, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return onLoop([&] { return !program_->chat().toast.get().has_value(); }); }, 10000));
}

class ChatToolsTest : public ChatWindowTest {
 protected:
  // Selects `room` of project "p" and says whether the computer has
  // workspace tools, as the chat's answers would.
  void select(std::optional<Uuid> room, bool tools) {
    onLoop([&] {
      ProjectChatClient& chat = program_->chat();
      chat.project.set("p");
      chat.room.set(room);
      chat.supportsWorkspaceTools.set(tools);
      return true;
    });
  }
  // Who holds the program's view client: a view-model over it holds it too.
  long viewClientHolders() {
    return onLoop([&] { return program_->chatViews().use_count(); });
  }
  template <class W>
  W* opened(const char* name) {
    W* found = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] { return (found = chat_->findChild<W*>(name)) != nullptr && found->isVisible(); },
        10000);
    return shown ? found : nullptr;
  }
  bool gone(const char* name) {
    return QTest::qWaitFor([&] { return chat_->findChild<QWidget*>(name) == nullptr; }, 10000);
  }
};

TEST_F(ChatToolsTest, GitIsOfferedOnlyForASelectedChatOnAComputerWithWorkspaceTools) {
  openChat();
  auto* git = named<QPushButton>(*chat_, "openGit");
  ASSERT_TRUE(git);
  EXPECT_FALSE(git->isEnabled());
  struct Case {
    const char* what;
    std::optional<Uuid> room;
    bool tools;
    bool enabled;
  };
  for (const Case& c : std::vector<Case>{{"no tools", Uuid::random(), false, false},
                                         {"no chat selected", std::nullopt, true, false},
                                         {"a chat with tools", Uuid::random(), true, true}}) {
    select(c.room, c.tools);
    EXPECT_TRUE(QTest::qWaitFor([&] { return git->isEnabled() == c.enabled; }, 10000)) << c.what;
  }
}

TEST_F(ChatToolsTest, GitOpensThePanelOfTheSelectedChatAndItGoesWithItsViewModel) {
  openChat();
  const long idle = viewClientHolders();
  select(Uuid::random(), true);
  auto* button = named<QPushButton>(*chat_, "openGit");
  ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 10000));

  QTest::mouseClick(button, Qt::LeftButton);
  auto* window = opened<QWidget>("gitWindow");
  ASSERT_TRUE(window);
  // The chat is not connected yet: the panel says so, as its view-model does.
  auto* offline = named<QWidget>(*window, "gitOffline");
  ASSERT_TRUE(offline);
  EXPECT_TRUE(QTest::qWaitFor([&] { return offline->isVisible(); }, 10000));
  EXPECT_EQ(named<QLabel>(*window, "gitTitle")->text().toStdString(), "Git");
  EXPECT_EQ(viewClientHolders(), idle + 1);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(chat_->findChildren<QWidget*>("gitWindow").size(), 1) << "one panel at a time";

  window->close();
  ASSERT_TRUE(gone("gitWindow"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return viewClientHolders() == idle; }, 10000));

  // Another chat selected: the panel closes itself.
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(opened<QWidget>("gitWindow"));
  select(Uuid::random(), true);
  ASSERT_TRUE(gone("gitWindow"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return viewClientHolders() == idle; }, 10000));
}

TEST_F(ChatToolsTest, SettingsOpensTheSheetWithTheChatsStateAndItsCloseFreesIt) {
  openChat();
  const long idle = viewClientHolders();
  auto* button = named<QPushButton>(*chat_, "openSettings");
  ASSERT_TRUE(button);
  ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 10000));

  QTest::mouseClick(button, Qt::LeftButton);
  auto* sheet = opened<QDialog>("codexModelSettings");
  ASSERT_TRUE(sheet);
  auto* offline = named<QWidget>(*sheet, "offline");
  ASSERT_TRUE(offline);
  EXPECT_TRUE(QTest::qWaitFor([&] { return offline->isVisible(); }, 10000));
  EXPECT_EQ(viewClientHolders(), idle + 1);

  // Escape is the sheet's "Close": it goes once its view-model let it.
  QTest::keyClick(sheet, Qt::Key_Escape);
  ASSERT_TRUE(gone("codexModelSettings"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return viewClientHolders() == idle; }, 10000));
}

}  // namespace
}  // namespace hx
