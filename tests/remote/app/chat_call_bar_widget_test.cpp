// The chat window's call controls: what they show for the call's state, and
// which chat a call is about: the row selected in the side bar, else its
// project, else the first project.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest/QTest>

#include "remote/app/qt/chat_call_bar.h"
#include "remote/app/qt/chat_side_bar.h"
#include "remote/app/qt/chat_window.h"
#include "tests/support/qt/qt_on_xvfb.h"

namespace hx {
namespace {

struct Dialled {
  std::string project;
  std::optional<Uuid> room;
  std::optional<std::string> thread;
  friend bool operator==(const Dialled&, const Dialled&) = default;
};

class ChatCallBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::qtApplication() == nullptr) GTEST_SKIP() << test::qtMissingReason;
    window = std::make_unique<ChatWindow>();
    window->onDial = [this](const std::string& project, const std::optional<Uuid>& room,
                            const std::optional<std::string>& thread) {
      dialled.push_back({project, room, thread});
    };
    window->onHangUp = [this] { ++hangUps; };
    window->show();
  }

  QPushButton* button(const char* name) const { return window->findChild<QPushButton*>(name); }
  QLabel* state() const { return window->findChild<QLabel*>("callState"); }

  void present(ChatCallView call) {
    window->present({.title = "Chat", .status = "Connected", .canAttach = true, .call = call});
  }

  std::unique_ptr<ChatWindow> window;
  std::vector<Dialled> dialled;
  int hangUps = 0;
};

TEST_F(ChatCallBarTest, TheControlsFollowTheCall) {
  present({.canDial = true});
  EXPECT_TRUE(button("dialCall")->isVisible());
  EXPECT_TRUE(button("dialCall")->isEnabled());
  EXPECT_FALSE(button("hangUpCall")->isVisible());
  EXPECT_FALSE(state()->isVisible());

  present({.state = "In call", .canHangUp = true});
  EXPECT_FALSE(button("dialCall")->isVisible());
  EXPECT_EQ(state()->text(), "In call");
  QTest::mouseClick(button("hangUpCall"), Qt::LeftButton);
  EXPECT_EQ(hangUps, 1);

  present({});
  EXPECT_FALSE(button("dialCall")->isEnabled());
}

TEST_F(ChatCallBarTest, ACallIsAboutTheSelectedChat) {
  const SessionRowItem row{
      .roomID = Uuid::random(), .projectID = "p2", .threadID = "T", .title = "Fix"};
  ChatSnapshot chat;
  chat.groups = {{.projectID = "p1", .projectName = "One"},
                 {.projectID = "p2", .projectName = "Two", .sessions = {row}}};
  window->presentChats(chat);
  present({.canDial = true});
  QTreeWidget* sessions = window->sideBar()->sessions();

  QTest::mouseClick(button("dialCall"), Qt::LeftButton);
  sessions->setCurrentItem(sessions->topLevelItem(1));
  QTest::mouseClick(button("dialCall"), Qt::LeftButton);
  sessions->setCurrentItem(sessions->topLevelItem(1)->child(0));
  QTest::mouseClick(button("dialCall"), Qt::LeftButton);
  EXPECT_EQ(dialled, (std::vector<Dialled>{{"p1", std::nullopt, std::nullopt},
                                           {"p2", std::nullopt, std::nullopt},
                                           {"p2", row.roomID, "T"}}));
}

}  // namespace
}  // namespace hx
