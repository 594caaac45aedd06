#include "remote/app/remote_view_models.h"

#include <algorithm>

namespace hx::RemoteViews {

ComputerListView computerList(const RemoteSnapshot& snapshot) {
  ComputerListView view;
  if (snapshot.error) {
    view.note = *snapshot.error;
    return view;
  }
  for (const auto& computer : snapshot.computers) {
    view.rows.push_back({.id = computer.id,
                         .name = computer.name,
                         .state = computer.state,
                         .readable = computer.readable,
                         .preview = computer.chatPreview
                                        ? std::optional(chatPreviewText(*computer.chatPreview))
                                        : std::nullopt});
  }
  if (view.rows.empty()) view.note = kNoComputers;
  return view;
}

std::string chatPreviewText(const HostChatPreview& preview) {
  if (preview.isDraft) return "Draft: " + preview.text;
  if (!preview.isOutgoing) return preview.text;
  std::string text = "You: " + preview.text;
  if (preview.delivery == ChatDeliveryState::sending) text += " \u00B7 Sending";
  return text;
}

PairingDialogView pairingDialog(const PairingState& pairing, bool waiting) {
  if (pairing.busy) return {.busy = true};
  if (!waiting) return {};
  return {.refusal = pairing.refusal, .done = pairing.pairedID.has_value()};
}

bool canSubmit(const std::string& text, bool busy) {
  return !busy && std::ranges::any_of(text, [](unsigned char c) { return c > ' '; });
}

ForgetConfirmation forgetConfirmation(const ComputerListView::Row& row) {
  return {.title = "Forget “" + row.name + "”?",
          .message = "This computer will no longer be reachable from here until you pair it again.",
          .confirm = kForgetButton};
}

ChatWindowView chatWindow(const RemoteSnapshot& snapshot) {
  ChatWindowView view{.title = kChatTitle,
                      .status = snapshot.chat.status,
                      .notice = snapshot.chat.notice,
                      .canAttach = snapshot.chat.ready,
                      // One call at a time; a call can be hung up even while
                      // the channel is down.
                      .call = {.state = snapshot.chat.callState,
                               .canDial = snapshot.chat.ready && !snapshot.chat.callID,
                               .canHangUp = snapshot.chat.callID.has_value()}};
  if (!snapshot.chat.computerID) return view;
  const auto chosen =
      std::ranges::find(snapshot.computers, *snapshot.chat.computerID, &ComputerRow::id);
  if (chosen != snapshot.computers.end()) view.title += " — " + chosen->name;
  return view;
}

std::optional<std::string> gitHint(const ChatSnapshot& chat) {
  if (chat.gitAvailable) return std::nullopt;
  if (chat.codexMissing) return std::string(ComputerWording::codexMissing);
  if (!chat.ready) return kGitNeedsConnection;
  return kGitNeedsChat;
}

}  // namespace hx::RemoteViews
