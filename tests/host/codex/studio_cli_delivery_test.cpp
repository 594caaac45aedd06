// The pure parts of a delivery: which input items a message with files
// becomes for a given model, and the text a user is shown for each way a
// delivery can fail.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/platform_file_error.h"
#include "host/codex/studio_cli.h"

namespace hx {
namespace {

Json textItem(const std::string& text) {
  return Json{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}};
}
Json imageItem(const std::string& path) { return Json{{"type", "localImage"}, {"path", path}}; }
Json audioItem(const std::string& path) { return Json{{"type", "localAudio"}, {"path", path}}; }

CodexModelOption modelTaking(std::optional<std::vector<std::string>> modalities) {
  CodexModelOption option;
  option.id = "m";
  option.inputModalities = std::move(modalities);
  return option;
}

TEST(StudioCLIDeliveryTest, InputListsFollowWhatTheModelTakes) {
  const std::vector<std::string> none;
  const std::vector<std::string> image = {"/a.png"};
  const std::vector<std::string> images = {"/a.png", "/b.png"};
  const std::vector<std::string> audio = {"/v.m4a"};
  const auto textOnly = modelTaking(std::vector<std::string>{"text"});
  const auto everything = modelTaking(std::vector<std::string>{"text", "image", "audio"});
  struct Case {
    const char* name;
    std::string text;
    const std::vector<std::string>& images;
    const std::vector<std::string>& audio;
    std::optional<CodexModelOption> model;
    Json input;
  };
  const Case cases[] = {
      {"blank text, no files: the placeholder", " \n\t", none, none, std::nullopt,
       Json::array({textItem("Please look at the attached files.")})},
      {"text kept untrimmed", " hi\n", none, none, std::nullopt, Json::array({textItem(" hi\n")})},
      {"blank text, an accepted image: the image alone", "  ", image, none, everything, Json::array({imageItem("/a.png")})},
      {"no model option: images attached, audio noted", "", image, audio, std::nullopt,
       Json::array({imageItem("/a.png"), textItem("User uploaded these files:\n- /v.m4a")})},
      {"a text-only model: every file noted, images first", "Look", images, audio, textOnly,
       Json::array({textItem("Look"), textItem("User uploaded these files:\n- /a.png\n- /b.png\n- /v.m4a")})},
      {"a model without modalities: images taken, audio noted", "Look", image, audio, modelTaking(std::nullopt),
       Json::array({textItem("Look"), imageItem("/a.png"), textItem("User uploaded these files:\n- /v.m4a")})},
      {"a model taking everything", "Look", image, audio, everything,
       Json::array({textItem("Look"), imageItem("/a.png"), audioItem("/v.m4a")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StudioCLI::deliveryInput(c.text, c.images, c.audio, c.model), c.input);
  }
}

TEST(StudioCLIDeliveryTest, EveryFailureHasTheUsersText) {
  using Kind = StudioWriterConflict::Kind;
  const std::string long300 = std::string(150, 'a') + std::string(150, 'b');
  struct Case {
    std::exception_ptr failure;
    bool desktopBusy;
    std::string text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(StudioWriterConflict(Kind::unfinished)), true, "Wait for this turn to finish."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::retained)), true, "Codex is still using this chat."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::interrupted)), true, "Resume the chat on your Mac."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::unknown)), true, "Codex is still using this chat."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::waiting)), true, "Message waiting. Try again."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::unavailable)), true,
       "Can't reach Codex. Check Host and Codex."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::differentDirectory)), true, "Wrong project folder."},
      {std::make_exception_ptr(StudioWriterConflict(Kind::missing)), true, "Chat not found. Refresh."},
      {std::make_exception_ptr(StudioCLIError(-32600, "bad effort")), false, "Codex declined: bad effort"},
      {std::make_exception_ptr(StudioCLIError(-32600, long300)), false,
       "Codex declined: " + std::string(150, 'a') + std::string(50, 'b')},
      {std::make_exception_ptr(PlatformFileError(PlatformFileError::Code::fileReadUnknown)), false,
       "Couldn't reach Codex. Check CLI and sign-in."},
      {std::make_exception_ptr(Cancelled()), false, "Couldn't reach Codex. Check CLI and sign-in."},
  };
  StudioCLIResult partial;
  partial.thread = "thr";
  partial.turnID = "turn";
  partial.success = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const StudioCLIResult result = StudioCLI::failedDelivery(partial, c.failure);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.desktopBusy, c.desktopBusy);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.thread, "thr") << "what was filled before stays";
    EXPECT_EQ(result.turnID, "turn");
  }
}

}  // namespace
}  // namespace hx
