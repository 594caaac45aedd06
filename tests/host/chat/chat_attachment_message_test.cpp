#include "host/chat/chat_attachment_message.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/codec/json_codec.h"
#include "tests/support/heic_picture.h"
// The HEIC writer leaves libx265 state behind at exit.
#include "tests/support/temp_folder.h"

namespace hx::chat {
namespace {

namespace fs = std::filesystem;

Json textItem(const std::string& text) {
  return Json{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}};
}
Json imageItem(const fs::path& path) { return Json{{"type", "localImage"}, {"path", path.string()}}; }
Json audioItem(const fs::path& path) { return Json{{"type", "localAudio"}, {"path", path.string()}}; }

const fs::path folder = "/home/ana/Downloads/Halvix Remoting";

TEST(ChatAttachmentMessage, UploadsBecomeTheMessageAndInputsCodexGets) {
  const fs::path pdf = folder / "report.pdf";
  const fs::path png = folder / "a.png";
  const fs::path jpeg = folder / "b.JPEG";
  const fs::path song = folder / "take.M4A";
  const fs::path bare = folder / "README";
  const struct {
    const char* name;
    std::vector<fs::path> files;
    std::optional<std::string> caption;
    bool workspace;
    bool turn;
    std::vector<Json> input;
  } cases[] = {
      {"two photos, no caption", {png, jpeg}, std::nullopt, true, true,
       {textItem("Please look at the images I sent."), imageItem(png), imageItem(jpeg)}},
      {"photos start a turn from any device", {png}, "", false, true,
       {textItem("Please look at the images I sent."), imageItem(png)}},
      {"a file and a caption", {pdf}, "  see \n", true, true,
       {textItem("User uploaded these files:\n- " + pdf.string() + "\n\nsee")}},
      {"a caption starts a turn from any device", {pdf}, "see", false, true,
       {textItem("User uploaded these files:\n- " + pdf.string() + "\n\nsee")}},
      {"a file without caption from a workspace device", {pdf, bare}, std::nullopt, true, true,
       {textItem("User uploaded these files:\n- " + pdf.string() + "\n- " + bare.string() +
                 "\n\nPlease look at the attachments I sent.")}},
      {"a file without caption from another device", {pdf}, " \n ", false, false, {}},
      {"a sound only", {song}, std::nullopt, true, true,
       {textItem("Please look at the attachments I sent."), audioItem(song)}},
      {"a sound only from another device", {song}, std::nullopt, false, false, {}},
      {"every class, in class order", {song, pdf, png}, "look", true, true,
       {textItem("User uploaded these files:\n- " + pdf.string() + "\n\nlook"), imageItem(png), audioItem(song)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatAttachmentMessage message = ChatAttachmentMessage::classify(c.files);
    EXPECT_EQ(message.startsTurn(c.caption, c.workspace), c.turn);
    if (c.turn) {
      EXPECT_EQ(message.input(message.text(c.caption)), c.input);
    }
  }
}

TEST(ChatAttachmentMessage, SavedLineNamesTheFolderFromHome) {
  const struct {
    fs::path downloads;
    fs::path home;
    std::vector<fs::path> files;
    std::string text;
  } cases[] = {
      {"/home/ana/Downloads/Halvix Remoting", "/home/ana", {folder / "report.pdf"},
       "Saved to ~/Downloads/Halvix Remoting: report.pdf"},
      {"/home/ana/Downloads/Halvix Remoting/", "/home/ana/", {folder / "a.pdf", folder / "b.txt"},
       "Saved to ~/Downloads/Halvix Remoting: a.pdf\u3001b.txt"},
      {"/home/ana/Descargas/Halvix Remoting", "/home/ana", {folder / "a.pdf"},
       "Saved to ~/Descargas/Halvix Remoting: a.pdf"},
      {"/srv/shared/Halvix Remoting", "/home/ana", {folder / "a.pdf"}, "Saved to /srv/shared/Halvix Remoting: a.pdf"},
      {"/home/anabel/Downloads/Halvix Remoting", "/home/ana", {folder / "a.pdf"},
       "Saved to /home/anabel/Downloads/Halvix Remoting: a.pdf"},
      {"/home/ana/Downloads/Halvix Remoting", "", {folder / "a.pdf"},
       "Saved to /home/ana/Downloads/Halvix Remoting: a.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(savedAttachmentLineText(c.downloads, c.home, c.files), c.text) << c.downloads << " from " << c.home;
  }
}

// HEIC photos go to Codex as JPEG copies; other pictures as they are.
TEST(ChatAttachmentMessage, HeicPhotosAreSubmittedAsJpegCopies) {
  test::TempFolder downloads;
  const fs::path heic = downloads / "IMG_0002.HEIC";
  const fs::path png = downloads / "shot.png";
  test::writeHeicPicture(heic, 32, 16, {200, 30, 30}, {30, 30, 200});
  { std::ofstream(png) << "not really a PNG"; }

  ChatAttachmentMessage message = ChatAttachmentMessage::classify({heic, png});
  message.convertImages();

  ASSERT_EQ(message.images.size(), 2u);
  EXPECT_EQ(message.images[0].parent_path(), downloads.path());
  EXPECT_TRUE(std::regex_match(message.images[0].filename().string(), std::regex("[0-9A-F-]{36}\\.jpg")))
      << message.images[0];
  EXPECT_TRUE(fs::is_regular_file(message.images[0]));
  EXPECT_EQ(message.images[1], png);
  EXPECT_TRUE(fs::is_regular_file(heic));
}

}  // namespace
}  // namespace hx::chat
