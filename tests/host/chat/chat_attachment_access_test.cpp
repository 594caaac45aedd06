// Fetching a chat attachment again: only a workspace device that is a member
// of the room gets the saved files.

#include "host/chat/chat_attachment_access.h"

#include <fstream>

#include "core/base/platform_file_error.h"
#include "tests/host/chat/chat_host_fixture.h"

namespace hx::test {
namespace {

using AttachmentAccessTest = ChatHostTest;

TEST_F(AttachmentAccessTest, OnlyWorkspaceMembersOfTheRoomGetTheFiles) {
  const auto ids = catalogOf({"app"});
  const StudioChatAttachments store{.downloads = temp.path() / "downloads", .index = temp.path() / "index"};
  std::filesystem::create_directories(store.downloads);
  const auto pdf = store.downloads / "report.pdf";
  { std::ofstream(pdf) << "%PDF-1.7"; }
  const std::string member = device("A").id;
  const std::string outsider = device("B").id;
  const std::string guest = device("C").id;  // in the room, but not working in the project
  const Uuid room = Uuid::random();
  const Uuid otherRoom = Uuid::random();
  host->joinOrCreateRoom(room, ids[0], std::nullopt, member, std::nullopt);
  host->joinOrCreateRoom(room, ids[0], std::nullopt, guest, std::nullopt);
  host->joinOrCreateRoom(otherRoom, ids[0], std::nullopt, member, std::nullopt);
  chat::ProjectChatHostTestAccess::workspaceDevices(*host) = {member, outsider};
  const Uuid message = Uuid::random();
  store.registerFiles({pdf}, {"report.pdf"}, message, room, ids[0], std::nullopt, std::nullopt);

  EXPECT_EQ(chat::resolveAttachmentFiles(host, store, member, {room, message}), std::vector<std::filesystem::path>{pdf});

  const struct {
    const char* name;
    std::string device;
    Uuid room;
    PlatformFileError::Code code;
  } refusals[] = {
      {"not a member", outsider, room, PlatformFileError::Code::fileReadNoPermission},
      {"not a workspace device", guest, room, PlatformFileError::Code::fileReadNoPermission},
      {"unknown room", member, Uuid::random(), PlatformFileError::Code::fileReadNoPermission},
      {"stored for another room", member, otherRoom, PlatformFileError::Code::noSuchFile},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      chat::resolveAttachmentFiles(host, store, r.device, {r.room, message});
      ADD_FAILURE() << "resolved";
    } catch (const PlatformFileError& error) {
      EXPECT_EQ(error.code(), r.code);
    }
  }

  const std::weak_ptr<chat::ProjectChatHost> gone;
  try {
    chat::resolveAttachmentFiles(gone, store, member, {room, message});
    ADD_FAILURE() << "resolved without a host";
  } catch (const PlatformFileError& error) {
    EXPECT_EQ(error.code(), PlatformFileError::Code::fileReadNoPermission);
  }
}

}  // namespace
}  // namespace hx::test
