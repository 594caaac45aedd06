// The approval bar on the views' client played by hand: what it shows, the
// details sheet's form and every answer it sends.

#include "remote/chatviews/chat_approval_bar.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

using Action = ChatApprovalButton::Action;
using Input = ChatApprovalQuestionSection::Input;
using Questions = std::vector<ChatApproval::QuestionItem>;
using Decisions = std::vector<ChatApproval::DecisionOption>;

class ChatApprovalBarTest : public ::testing::Test {
 protected:
  ChatApproval approval(std::string title, std::optional<Uuid> inRoom = std::nullopt) {
    return ChatApproval{.id = Uuid::random(),
                        .room = inRoom ? inRoom : room,
                        .kind = ChatApproval::Kind::commandExecution,
                        .title = std::move(title),
                        .detail = "the detail",
                        .threadTitle = "Other thread",
                        .command = "touch approved.txt"};
  }
  ChatApproval question(std::vector<ChatApproval::QuestionItem> questions) {
    ChatApproval a = approval("Questions");
    a.kind = ChatApproval::Kind::userInput;
    a.command.reset();
    a.questions = std::move(questions);
    return a;
  }
  void show(std::vector<ChatApproval> approvals) {
    client->pending = std::move(approvals);
    client->announce();
  }
  ChatApprovalCard card() const {
    const auto state = bar->state();
    EXPECT_TRUE(state.card);
    return state.card.value_or(ChatApprovalCard{});
  }
  ChatApprovalSheet sheet() const {
    const auto state = bar->state();
    EXPECT_TRUE(state.sheet);
    return state.sheet.value_or(ChatApprovalSheet{});
  }
  std::vector<std::string> labels(const std::vector<ChatApprovalButton>& buttons) const {
    std::vector<std::string> texts;
    for (const auto& button : buttons) texts.push_back(button.label);
    return texts;
  }

  Uuid room = Uuid::random();
  std::shared_ptr<test::FakeChatViewClient> client = [this] {
    auto fake = std::make_shared<test::FakeChatViewClient>();
    fake->selectedRoom = room;
    return fake;
  }();
  std::vector<std::string> opened;
  std::shared_ptr<ChatApprovalBar> bar = ChatApprovalBar::create(
      {.chat = client, .openURL = [this](const std::string& url) { opened.push_back(url); }});
};

TEST_F(ChatApprovalBarTest, TheFirstApprovalOfTheChatShowsUntilAnsweredThenTheNext) {
  const ChatApproval first = approval("First");
  const ChatApproval second = approval("Second");
  show({first, second});
  EXPECT_EQ(card().title, "First");
  EXPECT_FALSE(bar->state().hint);
  EXPECT_EQ(labels(card().buttons), (std::vector<std::string>{"Deny", "Allow"}));
  bar->pressCardButton(1);
  ASSERT_EQ(client->answered.size(), 1u);
  EXPECT_EQ(client->answered[0].approval, first.id);
  EXPECT_EQ(client->answered[0].decision, "accept");
  EXPECT_EQ(client->answered[0].accepted, true);
  EXPECT_EQ(card().title, "Second");
  bar->pressCardButton(0);
  EXPECT_EQ(client->answered[1].decision, "decline");
  EXPECT_EQ(client->answered[1].accepted, false);
  EXPECT_EQ(bar->state(), ChatApprovalBarState{});
}

TEST_F(ChatApprovalBarTest, OtherChatsShowTheFirstOnesHintAndViewOpensItsChat) {
  const Uuid elsewhere = Uuid::random();
  ChatApproval first = approval("Run tests", elsewhere);
  ChatApproval second = approval("Edit file", Uuid::random());
  show({first, second});
  ASSERT_TRUE(bar->state().hint);
  EXPECT_FALSE(bar->state().card);
  EXPECT_EQ(bar->state().hint->title, "Run tests");
  EXPECT_EQ(bar->state().hint->waiting, "Waiting in Other thread");
  bar->viewOtherChat();
  EXPECT_EQ(client->selectedRoom, elsewhere);
  EXPECT_EQ(card().title, "Run tests");
  EXPECT_FALSE(bar->state().hint);

  struct Case {
    std::optional<std::string> threadTitle;
    std::string waiting;
  };
  for (const Case& c : {Case{"", "Waiting in "}, Case{std::nullopt, "Waiting in another chat"}}) {
    ChatApproval other = approval("Elsewhere", Uuid::random());
    other.threadTitle = c.threadTitle;
    show({other});
    ASSERT_TRUE(bar->state().hint);
    EXPECT_EQ(bar->state().hint->waiting, c.waiting);
  }
}

TEST_F(ChatApprovalBarTest, TheCardFollowsTheApprovalsShape) {
  struct Case {
    std::string name;
    std::function<void(ChatApproval&)> change;
    std::string summary;
    std::optional<std::string> badge;
    std::vector<std::string> buttons;
  };
  const std::vector<Case> cases = {
      {"command", [](ChatApproval&) {}, "$ touch approved.txt", std::nullopt, {"Deny", "Allow"}},
      {"empty command",
       [](ChatApproval& a) { a.command = ""; },
       "the detail",
       std::nullopt,
       {"Deny", "Allow"}},
      {"empty questions",
       [](ChatApproval& a) { a.questions.emplace(); },
       "$ touch approved.txt",
       std::nullopt,
       {"Deny", "Allow"}},
      {"server",
       [](ChatApproval& a) { a.serverName = "tools"; },
       "$ touch approved.txt",
       "tools",
       {"Deny", "Allow"}},
      {"empty server",
       [](ChatApproval& a) { a.serverName = ""; },
       "$ touch approved.txt",
       std::nullopt,
       {"Deny", "Allow"}},
      {"decisions",
       [](ChatApproval& a) {
         a.decisions = Decisions{{"acceptForSession", "Always", false}, {"abort", "Stop", true}};
       },
       "$ touch approved.txt",
       std::nullopt,
       {"Always", "Stop"}},
      {"question with destructive options",
       [](ChatApproval& a) {
         a.questions = Questions{{.id = "q", .text = "Why?"}};
         a.decisions =
             Decisions{{"accept", "Go", false}, {"cancel", "Cancel", true}, {"x", "Stop", true}};
       },
       "$ touch approved.txt",
       std::nullopt,
       {"Cancel", "Respond…"}},
      {"question",
       [](ChatApproval& a) { a.questions = Questions{{.id = "q", .text = "Why?"}}; },
       "$ touch approved.txt",
       std::nullopt,
       {"Respond…"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatApproval a = approval("Title");
    c.change(a);
    show({a});
    const ChatApprovalCard shown = card();
    EXPECT_EQ(shown.summary, c.summary);
    EXPECT_EQ(shown.badge, c.badge);
    EXPECT_EQ(labels(shown.buttons), c.buttons);
    EXPECT_EQ(shown.symbol, "terminal.fill");
  }
}

TEST_F(ChatApprovalBarTest, CardDecisionsSendTheirIdsAndAQuestionCardsDestructiveDeclines) {
  ChatApproval decisions = approval("Decide");
  decisions.decisions = {{"acceptForSession", "Always", false}, {"abort", "Stop", true}};
  ChatApproval asked = question(Questions{{.id = "q", .text = "Why?"}});
  asked.decisions = {{"cancel", "Cancel", true}};
  show({decisions, asked});
  bar->pressCardButton(1);
  bar->pressCardButton(0);
  ASSERT_EQ(client->answered.size(), 2u);
  EXPECT_EQ(client->answered[0].decision, "abort");
  EXPECT_EQ(client->answered[0].accepted, false);
  EXPECT_EQ(client->answered[1].decision, "cancel");
  EXPECT_EQ(client->answered[1].accepted, false);
  EXPECT_FALSE(client->answered[1].answers);
}

TEST_F(ChatApprovalBarTest, OnlyAWebLinkWithAHostIsOffered) {
  struct Case {
    std::string url;
    std::optional<ChatApprovalLink> link;
  };
  for (const Case& c : {
           Case{"https://example.com/a", ChatApprovalLink{"https://example.com/a", "example.com"}},
           Case{"HTTP://Example.com:8080",
                ChatApprovalLink{"HTTP://Example.com:8080", "Example.com"}},
           Case{"javascript:x", std::nullopt},
           Case{"file:///etc/passwd", std::nullopt},
           Case{"halvix://p/1", std::nullopt},
           Case{"http://", std::nullopt},
           Case{"not a url", std::nullopt},
       }) {
    SCOPED_TRACE(c.url);
    ChatApproval a = approval("Sign in");
    a.kind = ChatApproval::Kind::elicitationURL;
    a.command.reset();
    a.url = c.url;
    show({a});
    EXPECT_EQ(card().link, c.link);
    EXPECT_EQ(card().buttons.front().action == Action::openLink, c.link.has_value());
    bar->openDetails();
    EXPECT_EQ(sheet().link, c.link);
    bar->closeSheet();
  }
  EXPECT_TRUE(opened.empty());

  ChatApproval a = approval("Sign in");
  a.kind = ChatApproval::Kind::elicitationURL;
  a.url = "https://example.com/a";
  show({a});
  bar->pressCardButton(0);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a"}));
  EXPECT_TRUE(client->answered.empty());
  // The link is offered only for an authorization page.
  a.kind = ChatApproval::Kind::commandExecution;
  show({a});
  EXPECT_FALSE(card().link);
}

TEST_F(ChatApprovalBarTest, TheSheetsToolbarFollowsTheShape) {
  struct Case {
    std::string name;
    std::function<void(ChatApproval&)> change;
    std::string cancel;
    std::optional<std::string> confirm;
    std::vector<std::string> decisions;
  };
  const std::vector<Case> cases = {
      {"plain", [](ChatApproval&) {}, "Deny", "Allow", {}},
      {"decisions",
       [](ChatApproval& a) {
         a.decisions = Decisions{{"accept", "Yes", false}};
       },
       "Close",
       std::nullopt,
       {"Yes"}},
      {"questions",
       [](ChatApproval& a) { a.questions = Questions{{.id = "q", .text = "Why?"}}; },
       "Cancel",
       "Submit",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatApproval a = approval("Title");
    c.change(a);
    show({a});
    bar->openDetails();
    const ChatApprovalSheet shown = sheet();
    EXPECT_EQ(shown.title, "Title");
    EXPECT_EQ(shown.cancelLabel, c.cancel);
    EXPECT_EQ(shown.confirmLabel, c.confirm);
    EXPECT_EQ(labels(shown.decisions), c.decisions);
    bar->closeSheet();
  }
  EXPECT_TRUE(client->answered.empty());
}

TEST_F(ChatApprovalBarTest, SheetAnswersSendTheirCallAndClose) {
  struct Case {
    std::string name;
    std::function<void(ChatApproval&)> change;
    std::function<void(ChatApprovalBar&)> press;
    std::optional<std::string> decision;
    std::optional<bool> accepted;
    bool withAnswers;
  };
  const std::vector<Case> cases = {
      {"allow", [](ChatApproval&) {}, [](ChatApprovalBar& b) { b.confirmSheet(); }, "accept", true,
       false},
      {"deny", [](ChatApproval&) {}, [](ChatApprovalBar& b) { b.cancelSheet(); }, "decline", false,
       false},
      {"decision",
       [](ChatApproval& a) {
         a.decisions = Decisions{{"accept", "Yes", false}, {"abort", "No", true}};
       },
       [](ChatApprovalBar& b) { b.pressSheetDecision(1); }, "abort", false, false},
      {"cancel with a destructive option",
       [](ChatApproval& a) {
         a.questions = Questions{{.id = "q", .text = "Why?"}};
         a.decisions = Decisions{{"accept", "Go", false}, {"cancel", "Stop", true}};
       },
       [](ChatApprovalBar& b) { b.cancelSheet(); }, "cancel", false, false},
      {"cancel without one",
       [](ChatApproval& a) { a.questions = Questions{{.id = "q", .text = "Why?"}}; },
       [](ChatApprovalBar& b) { b.cancelSheet(); }, "decline", false, false},
      {"submit", [](ChatApproval& a) { a.questions = Questions{{.id = "q", .text = "Why?"}}; },
       [](ChatApprovalBar& b) { b.confirmSheet(); }, "accept", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatApproval a = approval("Title");
    c.change(a);
    show({a});
    client->answered.clear();
    bar->openDetails();
    c.press(*bar);
    ASSERT_EQ(client->answered.size(), 1u);
    EXPECT_EQ(client->answered[0].decision, c.decision);
    EXPECT_EQ(client->answered[0].accepted, c.accepted);
    EXPECT_EQ(client->answered[0].answers.has_value(), c.withAnswers);
    EXPECT_FALSE(bar->state().sheet);
  }
  // A decision sheet's "Close" sends nothing.
  ChatApproval a = approval("Title");
  a.decisions = Decisions{{"accept", "Yes", false}};
  show({a});
  client->answered.clear();
  bar->openDetails();
  bar->cancelSheet();
  EXPECT_FALSE(bar->state().sheet);
  EXPECT_TRUE(client->answered.empty());
}

TEST_F(ChatApprovalBarTest, OpeningSeedsTheAnswersFromThePlaceholders) {
  ChatApproval a = question(Questions{
      {.id = "caps", .header = "Caps", .text = "On?", .isBoolean = true, .placeholder = "TRUE"},
      {.id = "yes", .header = "Yes", .text = "On?", .isBoolean = true, .placeholder = "yes"},
      {.id = "pick", .text = "Pick", .choices = {"red", "blue"}, .placeholder = "blue"},
      {.id = "other", .text = "Other", .choices = {"red", "blue"}, .placeholder = "green"},
      {.id = "text", .header = "Name", .text = "Name"},
  });
  show({a});
  bar->openDetails();
  EXPECT_EQ(
      bar->answers(),
      (std::map<std::string, std::string>{
          {"caps", "true"}, {"yes", "false"}, {"pick", "blue"}, {"other", "green"}, {"text", ""}}));
  const auto sections = sheet().sections;
  ASSERT_EQ(sections.size(), 5u);
  EXPECT_EQ(sections[0].input, Input::toggle);
  EXPECT_TRUE(sections[0].toggleOn);
  EXPECT_EQ(sections[0].toggleLabel, "Caps");
  EXPECT_EQ(sections[0].text, "On?");
  EXPECT_FALSE(sections[1].toggleOn);
  EXPECT_EQ(sections[2].input, Input::choices);
  EXPECT_EQ(sections[2].header, "Pick") << "an empty header takes the text";
  EXPECT_EQ(sections[2].text, "Pick");
  EXPECT_EQ(sections[2].choices[1].selected, true);
  EXPECT_EQ(sections[2].choices[0].selected, false);
  EXPECT_FALSE(sections[2].otherSelected);
  EXPECT_FALSE(sections[3].choices[0].selected || sections[3].choices[1].selected);
  EXPECT_EQ(sections[4].input, Input::field);
  EXPECT_FALSE(sections[4].text) << "a text equal to the header stands only as the header";
  EXPECT_EQ(sections[4].prompt, "Type an answer…");

  // Reopening throws away what was typed.
  bar->setAnswer("text", "typed");
  bar->setToggle("caps", false);
  bar->closeSheet();
  bar->openDetails();
  EXPECT_EQ(bar->answers().at("text"), "");
  EXPECT_EQ(bar->answers().at("caps"), "true");
}

TEST_F(ChatApprovalBarTest, OtherEmptiesAChosenAnswerKeepsTypedTextAndAChoiceLeavesIt) {
  ChatApproval a = question(Questions{{.id = "q",
                                       .text = "Colour",
                                       .choices = {"red", "blue"},
                                       .choiceDetails = {{"red", "warm"}, {"blue", ""}},
                                       .allowCustomInput = true,
                                       .placeholder = "red"}});
  show({a});
  bar->openDetails();
  auto section = [&] { return sheet().sections.at(0); };
  EXPECT_EQ(section().choices[0].description, "warm");
  EXPECT_EQ(section().otherSelected, false);
  EXPECT_FALSE(section().showsField);
  bar->chooseOther("q");
  EXPECT_EQ(bar->answers().at("q"), "");
  EXPECT_EQ(section().otherSelected, true);
  EXPECT_TRUE(section().showsField);
  EXPECT_FALSE(section().choices[0].selected);
  EXPECT_EQ(bar->customInputKeys(), std::set<std::string>{"q"});
  bar->setAnswer("q", "green");
  bar->chooseOther("q");
  EXPECT_EQ(bar->answers().at("q"), "green");
  bar->chooseChoice("q", "blue");
  EXPECT_EQ(section().otherSelected, false);
  EXPECT_TRUE(section().choices[1].selected);
  EXPECT_TRUE(bar->customInputKeys().empty());
  // Typing "blue" after "Other…" leaves the row unselected: it is free text.
  bar->chooseOther("q");
  EXPECT_EQ(bar->answers().at("q"), "");
  bar->setAnswer("q", "blue");
  EXPECT_FALSE(section().choices[1].selected);
  bar->confirmSheet();
  ASSERT_EQ(client->answered.size(), 1u);
  EXPECT_EQ(client->answered[0].answers, (std::map<std::string, std::string>{{"q", "blue"}}));
}

TEST_F(ChatApprovalBarTest, TheFormsFirstSectionIsHeadedByTheServerName) {
  struct Case {
    std::optional<std::string> serverName;
    std::string detail;
    std::optional<std::string> section;
  };
  for (const Case& c : {Case{"tools", "Why", "tools"}, Case{"", "Why", ""},
                        Case{std::nullopt, "Why", "Details"}, Case{"tools", "", std::nullopt}}) {
    ChatApproval a = question(Questions{{.id = "q", .text = "Why?"}});
    a.serverName = c.serverName;
    a.detail = c.detail;
    show({a});
    bar->openDetails();
    EXPECT_EQ(sheet().detailSection, c.section);
    bar->closeSheet();
  }
}

TEST_F(ChatApprovalBarTest, TheSheetClosesWhenItsApprovalLeavesTheList) {
  const ChatApproval first = approval("First");
  const ChatApproval second = approval("Second");
  show({first, second});
  bar->openDetails();
  ASSERT_TRUE(bar->state().sheet);
  show({second, approval("Third")});
  EXPECT_FALSE(bar->state().sheet);
  EXPECT_EQ(card().title, "Second");
  bar->openDetails();
  show({approval("Fourth"), second});
  EXPECT_TRUE(bar->state().sheet) << "another approval moving leaves the sheet open";
}

TEST_F(ChatApprovalBarTest, OfflineEveryAnswerControlIsDisabledAndTypedAnswersStay) {
  ChatApproval plain = approval("Plain");
  ChatApproval decisions = approval("Decide");
  decisions.decisions = {{"accept", "Yes", false}};
  ChatApproval asked = question(Questions{{.id = "q", .text = "Why?"}});
  asked.decisions = {{"cancel", "Stop", true}};
  client->isReady = false;
  for (const ChatApproval& a : {plain, decisions, asked}) {
    SCOPED_TRACE(a.title);
    show({a});
    for (const auto& button : card().buttons)
      EXPECT_EQ(button.enabled, button.action == Action::respond) << button.label;
    for (std::size_t i = 0; i < card().buttons.size(); ++i) bar->pressCardButton(i);
    bar->openDetails();
    ASSERT_TRUE(bar->state().sheet);
    bar->setAnswer("q", "typed");
    const auto shown = sheet();
    for (const auto& button : shown.decisions) EXPECT_FALSE(button.enabled);
    EXPECT_EQ(shown.confirmEnabled, !shown.confirmLabel);
    EXPECT_EQ(shown.cancelEnabled, shown.cancelLabel == "Close");
    bar->confirmSheet();
    bar->pressSheetDecision(0);
    if (shown.cancelLabel != "Close") bar->cancelSheet();
    ASSERT_TRUE(bar->state().sheet);
    if (a.questions) {
      EXPECT_EQ(bar->answers().at("q"), "typed");
    }
    bar->closeSheet();
  }
  EXPECT_TRUE(client->answered.empty());
  EXPECT_TRUE(bar->answers().empty()) << "closing clears what may be secret";
}

}  // namespace
}  // namespace hx
