// HalvixRemoteDriven: HalvixRemote's program without its window, driven by a
// test through JSON lines on an inherited descriptor (a socket the test keeps
// the other end of), one answer line per command, in order. It uses the same
// folders, single-instance lease and settings as HalvixRemote; the shipped
// program has no such entry.
//
//   HalvixRemoteDriven --control-fd <n> [--window]
//
// With --window it also shows HalvixRemote's own windows on DISPLAY, drawing
// the program's state as the shipped program does; the commands below still
// act on the program itself, but for those that name the window.
//
// SIGTERM ends it as the end of input does, after what the program still
// has to save.
//
//   {"op":"pair","text":<code or link>}  -> {"ok":true,"id":<computer>} | {"error":<refusal>}
//   {"op":"list"}         ->
//   {"computers":[{"id","name","state","readable"[,"preview","previewIsDraft"]}...]}
//                            | {"error":<text>}; "preview": the computer's latest chat, when it has
//                            one
//   {"op":"forget","id"}  -> {"ok":<whether it was kept>}
//   {"op":"reach","id"}   -> {"ok":true} | {"error":<refusal>}
//   {"op":"choose","id"}  -> {"ok":<whether the chat connects it>}
//   {"op":"chat"}         -> {"computer":<chosen id or null>,"status","notice":<text or
//   null>,"ready"}
//   {"op":"chatStatuses"} -> {"statuses":[...]}: every chat status shown since the last such
//   command
//   {"op":"view","id"}    -> {"ok":true}: opens a viewer of the computer's desktop (pictures
//   unshown)
//   {"op":"viewer","id"}  ->
//   {"status","terminal","unlockPrompt","lockButton","gamepad":{"enabled","controllers":[ids],
//   "selected"}|null}
//   {"op":"answerUnlock","id","unlock"} -> {"ok":true}: the unlock prompt's "Unlock and connect"
//   (or "Cancel" when not `unlock`)
//   {"op":"lockComputer","id"} -> {"ok":true}: the viewer's "Lock computer"
//   {"op":"viewerActive","id","active"} -> {"ok":true}: its window turning active or not
//   {"op":"enableGamepad","id"} -> {"ok":<whether the viewer maps a controller>}: controller input
//   on
//   {"op":"attachPad","name"} -> {"ok":true} | {"error"}: a virtual game controller in this process
//   {"op":"padButton","button","down"}, {"op":"padAxis","axis","value"} -> {"ok":true}: moves it
//   {"op":"detachPad"}    -> {"ok":true}
//   {"op":"room"}         -> {"room":<selected room id or null>,"draft","lines":<lines shown>}
//   {"op":"draft","text"} -> {"ok":true}: typed into the composer (saved after the quiet period)
//   {"op":"open"[,"project"][,"room"][,"thread"]} -> {"room":<selected room id or null>}: opens a
//                            chat as the chat list does (a room the computer must open is selected
//                            once it answered)
//   {"op":"history","shown"} -> {"ok":true}: the conversation's history view came on screen or went
//   away
//   {"op":"older"}        -> {"lines":<lines shown>,"hasOlder","toast":<text or null>}: the user
//                            scrolled to the top of the history
//   {"op":"send","text"}  -> {"lines":<lines shown>,"notice":<text or null>}: the composer's text
//   sent
//   {"op":"approvals"}    -> {"approvals":[ids of the approvals waiting, in order]}
//   {"op":"answer","id","accept"} -> {"ok":<whether the approval was waiting>}: the approval bar's
//                            accept or decline
//   {"op":"steer","text"} -> {"lines":<lines shown>}: added to the running turn
//   {"op":"interrupt"}    -> {"ok":true}: the running turn asked to stop
//   {"op":"attach","files":[paths][,"text"]} -> {"ok":<whether they go>}: files picked for the chat
//                            (false without a display, whose clipboard the file transfer needs)
//   {"op":"shellOpen","label"} -> {"window":<id or null>,"notice":<text or null>}: the chat
//                            window's "Terminal"
//   {"op":"shellRun","window","command"}, {"op":"shellInterrupt","window"},
//   {"op":"shellClose","window"} -> {"ok":true}: the shell window's command line, "Interrupt"
//                            and its close
//   {"op":"shell","window"} -> {"title","prompt","entries":[{"prompt","output","status"}...]}
//                            | {"window":null}: what the shell window draws of the snapshot
//   {"op":"dial","project"[,"room"][,"thread"]} -> {"ok":true}: the chat window's Call button
//   {"op":"hangUp"}       -> {"ok":true}: its Hang Up button
//   {"op":"call"}         -> {"call":<current call id or null>,"state":<the call's state>,
//                            "notice":<text or null>}: what the call controls show
//   {"op":"syncSheet"}    -> {"shown","initial","projects":[{"id","name","chosen","count"}...],
//                            "progress","error"}: the first-sync sheet as it draws
//   {"op":"sync","projects":[ids][,"excluded":[thread ids]]} -> {"ok":true}: the sheet's confirm
//   {"op":"lines"}        -> {"rows":[{"kind","id","role","text","delivery","time"[,"trace"]}...],
//                            "canSend"}: the conversation's rows as the window draws them; "trace":
//                            {"title","working","expanded"}
//   {"op":"approvalBar"}  -> {"card":{"title","summary","buttons":[labels]}|null,"hint":<title or
//                            null>}: the approval bar over the conversation
//   {"op":"press","button"} -> {"ok":<whether the card had it>}: a button of the approval card
//   {"op":"viewApproval"} -> {"ok":<whether the hint was shown>}: the hint's "View", which opens
//                            the chat another approval waits in
//   {"op":"git"}          -> {"sections":[{"heading","rows":[{"path","letter","staged"}...]}...]}
//                            | {"error":<read error or why the panel closed>}: the selected chat's
//                            git panel opened as its "Git" button does, read at its first status
//                            and closed again; file rows only, in the panel's order
//   {"op":"showChat"}     -> {"ok":<whether the chat window shows>}: the computer list's
//                            "Open Chat" on the chosen computer's row, once
//   {"op":"windowLines"}  -> {"shown","rows":[{"id","role","texts":[...]}...]}: what the chat
//                            window's conversation rows show, read from their labels
//   {"op":"screenshot","path"} -> {"ok":<whether it was saved>}: the chat window as a PNG
//                            (the three answer {"error"} without --window)
//   {"op":"frame","points":[[x,y]...]} -> {"frames","width","height","colours":["RRGGBB"...]}:
//                            how many pictures the viewers were given, and the newest one's
//                            colours at the points (fractions of its width and height)
//   {"op":"move","id","x","y"} -> {"ok":true}: the pointer moved on the viewer's surface to
//                            (x, y), fractions of the picture
//   {"op":"stats"}        -> {"reports":[[{"id","type","values"}...]...]}: the statistics report of
//                            every peer connection that lives (the viewers' sessions, the chat's)
//   {"op":"quit"}         -> {"ok":true}, and the program ends (as at the end of input)
//
// The commands of later features go beside these.

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/webrtc/webrtc_factory_config.h"
#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/host_instance_lease.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/run_on.h"
#include "remote/app/chat_files.h"
#include "remote/app/remote_model.h"
#include "remote/app/remote_program.h"
#include "remote/app/shell_window_actions.h"
#include "remote/app/shell_window_view.h"
#include "remote/app/sync_selection_view.h"
#include "remote/chat/project_chat_client.h"
#include "remote/chatviews/chat_conversation.h"
#include "remote/chatviews/project_chat_view_client.h"
#include "remote/gitviews/chat_git_view.h"
#include "tests/support/remote/driven_window.h"
#include "tests/support/remote/session_probe.h"
#include "tests/support/virtual_game_controller.h"

namespace hx {
namespace {

class Driver {
 public:
  // `end` ends the program (its loop, or its windows); `window` is null
  // without --window.
  Driver(EventLoop& loop, RemoteProgram& program, int control, std::function<void()> end,
         DrivenWindow* window, std::shared_ptr<test::RecordingFactory> factory)
      : loop_(loop),
        program_(program),
        control_(control),
        end_(std::move(end)),
        window_(window),
        factory_(std::move(factory)) {
    watch_ = loop_.watch(control_, FdEvents::readable, [this](FdEvents) { readable(); });
    observation_ = program_.model().observe([this](const RemoteSnapshot& now) {
      if (statuses_.empty() || statuses_.back() != now.chat.status)
        statuses_.push_back(now.chat.status);
    });
  }

 private:
  void readable() {
    char chunk[4096];
    const ssize_t got = ::read(control_, chunk, sizeof chunk);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      watch_.cancel();
      pending_.push_back(R"({"op":"quit"})");
    } else {
      buffered_.append(chunk, static_cast<std::size_t>(got));
      for (auto end = buffered_.find('\n'); end != std::string::npos; end = buffered_.find('\n')) {
        pending_.push_back(buffered_.substr(0, end));
        buffered_.erase(0, end + 1);
      }
    }
    next();
  }

  // Runs the oldest command once the one before has answered.
  void next() {
    if (busy_ || pending_.empty()) return;
    busy_ = true;
    const std::string line = pending_.front();
    pending_.pop_front();
    Json command;
    try {
      command = parseJson(line);
      run(command);
    } catch (const std::exception& e) {
      answer({{"error", std::string("bad command: ") + e.what()}});
    }
  }

  // The shell windows' requests, made as HalvixRemote's windows make them.
  void runShell(const std::string& op, const Json& command) {
    ProjectChatClient& chat = program_.chat();
    if (op == "shellOpen") {
      const auto opened = ShellWindowActions::open(chat, command.at("label").get<std::string>());
      return answer({{"window", opened ? Json(opened->toString()) : Json(nullptr)},
                     {"notice", chat.notice.get() ? Json(*chat.notice.get()) : Json(nullptr)}});
    }
    const auto window = Uuid::parse(command.at("window").get<std::string>());
    if (!window) return answer({{"error", "not a window id"}});
    if (op == "shellRun") {
      ShellWindowActions::run(chat, *window, command.at("command").get<std::string>());
    } else if (op == "shellInterrupt") {
      ShellWindowActions::interrupt(chat, *window);
    } else if (op == "shellClose") {
      ShellWindowActions::close(chat, *window);
    } else if (op == "shell") {
      const auto& shells = program_.model().snapshot().chat.shells;
      const auto shown = std::ranges::find(shells, *window, &ShellWindowState::id);
      if (shown == shells.end()) return answer({{"window", nullptr}});
      const ShellWindowView view = ShellViews::shellWindow(*shown);
      Json entries = Json::array();
      for (const auto& entry : view.entries) {
        entries.push_back({{"prompt", entry.prompt ? Json(*entry.prompt) : Json(nullptr)},
                           {"output", entry.output},
                           {"status", entry.status ? Json(*entry.status) : Json(nullptr)}});
      }
      return answer({{"title", view.title}, {"prompt", view.prompt}, {"entries", entries}});
    } else {
      return answer({{"error", "unknown op " + op}});
    }
    answer({{"ok", true}});
  }

  void run(const Json& command) {
    RemoteModel& model = program_.model();
    const std::string op = command.value("op", "");
    if (op == "pair") {
      model.pair(command.at("text").get<std::string>(), [this](RemoteModel::PairResult result) {
        if (const auto* id = std::get_if<std::string>(&result))
          return answer({{"ok", true}, {"id", *id}});
        answer({{"error", std::get<RemoteModel::Refusal>(result).text}});
      });
    } else if (op == "list") {
      model.reload();
      const RemoteSnapshot& now = model.snapshot();
      if (now.error) return answer({{"error", *now.error}});
      Json rows = Json::array();
      for (const auto& row : now.computers) {
        Json item = {
            {"id", row.id}, {"name", row.name}, {"state", row.state}, {"readable", row.readable}};
        if (row.chatPreview) {
          item["preview"] = row.chatPreview->text;
          item["previewIsDraft"] = row.chatPreview->isDraft;
        }
        rows.push_back(std::move(item));
      }
      answer({{"computers", rows}});
    } else if (op == "forget") {
      answer({{"ok", model.forget(command.at("id").get<std::string>())}});
    } else if (op == "reach") {
      model.reach(command.at("id").get<std::string>(), [this](RemoteModel::ReachResult refusal) {
        if (refusal) return answer({{"error", *refusal}});
        answer({{"ok", true}});
      });
    } else if (op == "choose") {
      answer({{"ok", model.choose(command.at("id").get<std::string>())}});
    } else if (op == "chat") {
      model.reload();
      const ChatSnapshot& chat = model.snapshot().chat;
      answer({{"computer", chat.computerID ? Json(*chat.computerID) : Json(nullptr)},
              {"status", chat.status},
              {"notice", chat.notice ? Json(*chat.notice) : Json(nullptr)},
              {"ready", chat.ready}});
    } else if (op == "dial" || op == "hangUp" || op == "call") {
      callCommand(op, command);
    } else if (op == "room") {
      const ProjectChatClient& chat = program_.chat();
      answer({{"room", chat.room.get() ? Json(chat.room.get()->toString()) : Json(nullptr)},
              {"draft", chat.draft.get()},
              {"lines", chat.lines->size()}});
    } else if (op == "approvals") {
      Json approvals = Json::array();
      for (const ChatApproval& approval : program_.chat().approvals.get()) {
        approvals.push_back(approval.id.toString());
      }
      answer({{"approvals", approvals}});
    } else if (op == "draft") {
      program_.chat().window().saveDraft(command.at("text").get<std::string>(), false);
      answer({{"ok", true}});
    } else if (op == "open") {
      ProjectChatClient& chat = program_.chat();
      const auto text = [&](const char* key) {
        return command.contains(key) ? std::optional(command.at(key).get<std::string>())
                                     : std::nullopt;
      };
      std::optional<Uuid> room;
      if (const auto id = text("room")) {
        room = Uuid::parse(*id);
        if (!room) return answer({{"error", "not a room id: " + *id}});
      }
      chat.opening().openChat(text("project"), room, text("thread"));
      answer({{"room", chat.room.get() ? Json(chat.room.get()->toString()) : Json(nullptr)}});
    } else if (op == "history") {
      if (command.at("shown").get<bool>()) {
        program_.chat().window().registerHistoryView(historyView_);
      } else {
        program_.chat().window().unregisterHistoryView(historyView_);
      }
      answer({{"ok", true}});
    } else if (op == "older") {
      ProjectChatClient& chat = program_.chat();
      chat.window().loadOlderHistory();
      answer({{"lines", chat.lines->size()},
              {"hasOlder", chat.hasOlderHistory.get()},
              {"toast", chat.toast.get() ? Json(*chat.toast.get()) : Json(nullptr)}});
    } else if (op == "send") {
      ProjectChatClient& chat = program_.chat();
      // As the composer's "Send" posts it.
      model.conversation()->send(command.at("text").get<std::string>());
      answer({{"lines", chat.lines->size()},
              {"notice", chat.notice.get() ? Json(*chat.notice.get()) : Json(nullptr)}});
    } else if (op == "answer") {
      ProjectChatClient& chat = program_.chat();
      const auto id = Uuid::parse(command.at("id").get<std::string>());
      const auto& waiting = chat.approvals.get();
      const auto approval =
          std::ranges::find(waiting, id, [](const ChatApproval& a) { return std::optional(a.id); });
      if (approval == waiting.end()) return answer({{"ok", false}});
      chat.pendingApprovals().answer(ChatApproval(*approval), command.at("accept").get<bool>());
      answer({{"ok", true}});
    } else if (op == "steer") {
      ProjectChatClient& chat = program_.chat();
      chat.turns().steerTurn(command.at("text").get<std::string>());
      answer({{"lines", chat.lines->size()}});
    } else if (op == "interrupt") {
      program_.chat().turns().interruptTurn();
      answer({{"ok", true}});
    } else if (op == "attach") {
      ChatFiles* files = program_.chatFiles();
      std::vector<std::filesystem::path> picked;
      for (const auto& file : command.at("files")) picked.emplace_back(file.get<std::string>());
      answer(
          {{"ok", files != nullptr && files->pick(std::move(picked), command.value("text", ""))}});
    } else if (op.starts_with("shell")) {
      runShell(op, command);
    } else if (op == "chatStatuses") {
      answer({{"statuses", std::exchange(statuses_, {})}});
    } else if (op == "view") {
      model.view(command.at("id").get<std::string>(),
                 [frames = frames_](DesktopFrame frame) { frames->present(std::move(frame)); });
      answer({{"ok", true}});
    } else if (op == "frame") {
      answer(frames_->read(command.value("points", Json::array())));
    } else if (op == "move") {
      model.sendInput(command.at("id").get<std::string>(),
                      InputEvent::Move{{command.at("x").get<double>(), command.at("y").get<double>()}});
      answer({{"ok", true}});
    } else if (op == "stats") {
      collectStatistics();
    } else if (op == "viewer") {
      const std::string id = command.at("id").get<std::string>();
      for (const auto& viewer : model.snapshot().viewers) {
        if (viewer.id != id) continue;
        Json gamepad = nullptr;
        if (viewer.gamepad) {
          Json controllers = Json::array();
          for (const auto& c : viewer.gamepad->controllers) controllers.push_back(c.identifier);
          gamepad = {{"enabled", viewer.gamepad->profile.enabled},
                     {"controllers", controllers},
                     {"selected", viewer.gamepad->selected}};
        }
        return answer({{"status", viewer.status},
                       {"terminal", viewer.terminal},
                       {"unlockPrompt", viewer.unlockPrompt},
                       {"lockButton", viewer.lockButton},
                       {"gamepad", gamepad}});
      }
      answer({{"error", "no viewer of " + id}});
    } else if (op == "lockComputer") {
      model.lockComputer(command.at("id").get<std::string>());
      answer({{"ok", true}});
    } else if (op == "answerUnlock") {
      model.answerUnlockPrompt(command.at("id").get<std::string>(), command.value("unlock", false));
      answer({{"ok", true}});
    } else if (op == "viewerActive") {
      model.setViewerActive(command.at("id").get<std::string>(), command.at("active").get<bool>());
      answer({{"ok", true}});
    } else if (op == "enableGamepad") {
      const std::string id = command.at("id").get<std::string>();
      for (const auto& viewer : model.snapshot().viewers) {
        if (viewer.id != id || !viewer.gamepad) continue;
        GamepadProfile profile = viewer.gamepad->profile;
        profile.enabled = true;
        model.setGamepadProfile(id, profile);
        return answer({{"ok", true}});
      }
      answer({{"ok", false}});
    } else if (op == "attachPad") {
      pad_.reset();
      try {
        pad_ = std::make_unique<test::VirtualGameController>(command.value("name", "Pad"));
      } catch (const std::exception& e) {
        return answer({{"error", e.what()}});
      }
      answer({{"ok", true}});
    } else if (op == "padButton" || op == "padAxis" || op == "detachPad") {
      if (!pad_) return answer({{"error", "no pad attached"}});
      if (op == "padButton")
        pad_->setButton(command.at("button").get<int>(), command.at("down").get<bool>());
      if (op == "padAxis")
        pad_->setAxis(command.at("axis").get<int>(), command.at("value").get<std::int16_t>());
      if (op == "detachPad") pad_.reset();
      answer({{"ok", true}});
    } else if (op == "syncSheet") {
      const SyncSelectionState& sync = model.snapshot().chat.sync;
      const SyncSelectionView sheet = SyncSelection::view(sync, SyncSelection::initialChoice(sync));
      Json projects = Json::array();
      for (const auto& project : sheet.projects) {
        projects.push_back({{"id", project.id},
                            {"name", project.name},
                            {"chosen", project.chosen},
                            {"count", project.count}});
      }
      answer({{"shown", sync.shown},
              {"initial", sync.initial},
              {"projects", projects},
              {"progress", sheet.progress ? Json(*sheet.progress) : Json(nullptr)},
              {"error", sheet.error ? Json(*sheet.error) : Json(nullptr)}});
    } else if (op == "sync") {
      std::set<std::string> projects;
      std::set<std::string> excluded;
      for (const auto& id : command.at("projects")) projects.insert(id.get<std::string>());
      if (command.contains("excluded")) {
        for (const auto& id : command.at("excluded")) excluded.insert(id.get<std::string>());
      }
      program_.chat().sync().startInitialSync(projects, excluded);
      answer({{"ok", true}});
    } else if (op == "lines") {
      answer(conversationRows(model.snapshot().chat.conversation));
    } else if (op == "approvalBar") {
      const ChatApprovalBarState& bar = model.snapshot().chat.conversation.approvals;
      Json card = nullptr;
      if (bar.card) {
        Json buttons = Json::array();
        for (const auto& button : bar.card->buttons) buttons.push_back(button.label);
        card = {{"title", bar.card->title}, {"summary", bar.card->summary}, {"buttons", buttons}};
      }
      answer({{"card", card}, {"hint", bar.hint ? Json(bar.hint->title) : Json(nullptr)}});
    } else if (op == "press") {
      ChatConversation& conversation = *model.conversation();
      const auto card = conversation.approvalBar().state().card;
      const std::string label = command.at("button").get<std::string>();
      if (!card) return answer({{"ok", false}});
      const auto found = std::ranges::find(card->buttons, label, &ChatApprovalButton::label);
      if (found == card->buttons.end()) return answer({{"ok", false}});
      conversation.approvalBar().pressCardButton(
          static_cast<std::size_t>(found - card->buttons.begin()));
      answer({{"ok", true}});
    } else if (op == "viewApproval") {
      ChatApprovalBar& bar = model.conversation()->approvalBar();
      const bool hinted = bar.state().hint.has_value();
      if (hinted) bar.viewOtherChat();
      answer({{"ok", hinted}});
    } else if (op == "git") {
      readGitPanel();
    } else if (op == "showChat" || op == "windowLines" || op == "screenshot") {
      askWindow(op, command);
    } else if (op == "quit") {
      answer({{"ok", true}});
      end_();
    } else {
      answer({{"error", "unknown op " + op}});
    }
  }

  // The git panel on the program's loop, as the chat window's "Git" button
  // makes it; answered once its first status or read error is drawn.
  void readGitPanel() {
    const std::shared_ptr<ProjectChatViewClient> chat = program_.chatViews();
    const std::optional<ChatWorkspaceScope> scope = chat->workspaceScope();
    if (!scope || !chat->supportsWorkspaceTools())
      return answer({{"error", "no workspace tools for the selected chat"}});
    git_ = ChatGitView::create(loop_, {.chat = chat, .scope = *scope});
    ChatGitView* view = git_.get();
    auto answered = std::make_shared<bool>(false);
    const auto done = [this, answered](const Json& reply) {
      if (std::exchange(*answered, true)) return;
      // Closed after the view's own call has returned, as the window closes it.
      loop_.post([this] {
        git_->disappear();
        git_.reset();
      });
      answer(reply);
    };
    view->dismiss = [done] { done({{"error", "the panel closed"}}); };
    view->onChange = [view, done] {
      const ChatGitViewState shown = view->state();
      if (shown.readError) return done({{"error", *shown.readError}});
      if (!shown.changes) return;
      Json sections = Json::array();
      for (const GitChangeSection& section : shown.changes->sections) {
        Json rows = Json::array();
        for (const GitChangeRow& row : section.rows) {
          if (row.folder) continue;
          rows.push_back({{"path", row.path}, {"letter", row.letter()}, {"staged", row.staged}});
        }
        sections.push_back({{"heading", section.heading}, {"rows", rows}});
      }
      done({{"sections", sections}});
    };
    view->appear();
  }

  // Asked of the windows on their thread, answered back on the loop.
  void askWindow(const std::string& op, const Json& command) {
    if (window_ == nullptr) return answer({{"error", "no window: start with --window"}});
    DrivenWindow::Done done = [this](Json reply) {
      loop_.post([this, reply = std::move(reply)] { answer(reply); });
    };
    if (op == "showChat") {
      const auto& chosen = program_.model().snapshot().chat.computerID;
      if (!chosen) return answer({{"ok", false}});
      window_->openChat(*chosen, std::move(done));
    } else if (op == "windowLines") {
      window_->readConversation(std::move(done));
    } else {
      window_->saveScreenshot(command.at("path").get<std::string>(), std::move(done));
    }
  }

  // The call controls of the chat window, as its view shows them.
  void callCommand(const std::string& op, const Json& command) {
    ProjectChatClient& chat = program_.chat();
    if (op == "dial") {
      const auto text = [&](const char* key) {
        return command.contains(key) ? std::optional(command.at(key).get<std::string>())
                                     : std::nullopt;
      };
      std::optional<Uuid> room;
      if (const auto id = text("room")) room = Uuid::parse(*id);
      chat.calls().dial(command.at("project").get<std::string>(), room, text("thread"));
      return answer({{"ok", true}});
    }
    if (op == "hangUp") {
      chat.calls().hangUp();
      return answer({{"ok", true}});
    }
    program_.model().reload();
    const ChatSnapshot& shown = program_.model().snapshot().chat;
    answer({{"call", shown.callID ? Json(shown.callID->toString()) : Json(nullptr)},
            {"state", shown.callState},
            {"notice", shown.notice ? Json(*shown.notice) : Json(nullptr)}});
  }

  static Json conversationRows(const ChatConversationState& conversation) {
    static constexpr const char* kinds[] = {"capsule", "text", "trace", "changes", "attachment"};
    Json rows = Json::array();
    for (const ChatConversationRow& row : conversation.rows) {
      Json item = {
          {"kind", kinds[static_cast<int>(row.kind)]},
          {"id", row.id},
          {"role", row.role},
          {"text", row.text},
          {"delivery", row.delivery ? Json(std::string(rawValue(*row.delivery))) : Json(nullptr)},
          {"time", row.time ? Json(*row.time) : Json(nullptr)}};
      if (row.trace) {
        item["trace"] = {{"title", row.trace->header.title},
                         {"working", row.trace->working},
                         {"expanded", row.trace->expanded}};
      }
      rows.push_back(std::move(item));
    }
    return {{"rows", rows}, {"canSend", conversation.canSend}};
  }

  // Every live connection's report.
  void collectStatistics() {
    test::gatherStatistics(loop_, factory_->live(), [this](Json reports) {
      answer({{"reports", std::move(reports)}});
    });
  }

  void answer(const Json& reply) {
    const std::string line = reply.dump() + "\n";
    if (writeAll(control_, bytesOf(line))) end_();
    busy_ = false;
    // Later: an answer may come from inside a command's own call.
    loop_.post([this] { next(); });
  }

  EventLoop& loop_;
  RemoteProgram& program_;
  int control_;
  std::function<void()> end_;
  DrivenWindow* window_;
  std::shared_ptr<test::RecordingFactory> factory_;
  std::shared_ptr<test::FrameProbe> frames_ = std::make_shared<test::FrameProbe>();
  FdWatch watch_;
  std::string buffered_;
  std::deque<std::string> pending_;
  bool busy_ = false;
  std::shared_ptr<void> observation_;
  std::vector<std::string> statuses_;
  // The git panel while a "git" command reads it.
  std::shared_ptr<ChatGitView> git_;
  // The conversation's one history view.
  const Uuid historyView_ = Uuid::random();
  // On the loop's thread, where the program's game controllers are read.
  std::unique_ptr<test::VirtualGameController> pad_;
};

}  // namespace
}  // namespace hx

namespace {

// The program on this thread's loop, as the driver always ran it.
void runWithoutWindow(const hx::Folders& folders, int control, int terminations) {
  hx::EventLoop loop;
  auto factory = std::make_shared<hx::test::RecordingFactory>(hx::WebRTCFactoryConfig::makeFactory(loop));
  auto program = std::make_unique<hx::RemoteProgram>(loop, folders, hx::RemoteProgram::Options{.factory = factory});
  {
    hx::Driver driver(
        loop, *program, control, [&loop] { loop.stop(); }, nullptr, factory);
    hx::FdWatch terminated =
        loop.watch(terminations, hx::FdEvents::readable, [&loop](hx::FdEvents) { loop.stop(); });
    loop.run();
  }
  program.reset();
}

// As HalvixRemote runs: the program on a loop thread of its own, the
// windows on this one until the driver or SIGTERM ends them.
int runWithWindow(int& argc, char** argv, const hx::Folders& folders, int control,
                  int terminations) {
  hx::LoopThread model("halvix-remote");
  std::unique_ptr<hx::RemoteProgram> program;
  std::shared_ptr<hx::test::RecordingFactory> factory;
  hx::runOnAndWait(model.loop(), [&] {
    factory = std::make_shared<hx::test::RecordingFactory>(hx::WebRTCFactoryConfig::makeFactory(model.loop()));
    program = std::make_unique<hx::RemoteProgram>(model.loop(), folders, hx::RemoteProgram::Options{.factory = factory});
  });
  int status = 0;
  {
    hx::DrivenWindow window(argc, argv, model.loop(), *program);
    std::unique_ptr<hx::Driver> driver;
    hx::FdWatch terminated;
    hx::runOnAndWait(model.loop(), [&] {
      driver = std::make_unique<hx::Driver>(
          model.loop(), *program, control, [&window] { window.end(); }, &window, factory);
      terminated = model.loop().watch(terminations, hx::FdEvents::readable,
                                      [&window](hx::FdEvents) { window.end(); });
    });
    status = window.run();
    hx::runOnAndWait(model.loop(), [&] {
      terminated.cancel();
      driver.reset();
    });
  }
  hx::runOnAndWait(model.loop(), [&] {
    program.reset();
    factory.reset();
  });
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int control = -1;
  bool window = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--control-fd" && i + 1 < argc) control = std::stoi(argv[i + 1]);
    if (argument == "--window") window = true;
  }
  if (control < 0) {
    std::cerr << "usage: HalvixRemoteDriven --control-fd <n> [--window]" << std::endl;
    return 2;
  }
  try {
    hx::Folders folders = hx::Folders::forCurrentUser(hx::RemoteProgram::kAppFolderName);
    if (const auto status = hx::HostInstanceLease::exitStatusForStartUp(
            folders.data, hx::RemoteProgram::kInstanceLockName, std::cerr)) {
      return *status;
    }
    folders.createPrivateFolders();
    // Blocked before any thread starts, so every thread inherits the mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const int terminations = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (window) return runWithWindow(argc, argv, folders, control, terminations);
    runWithoutWindow(folders, control, terminations);
  } catch (const std::exception& e) {
    std::cerr << "HalvixRemoteDriven: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
