// Desktop delivery receipts on real files: the cap, repeats, removal, a
// damaged file, the threads being delivered to; and the delivery texts.

#include "host/codex/cli/studio_desktop_receipts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/platform_file_error.h"
#include "core/base/posix_file.h"
#include "host/codex/cli/studio_cli_result.h"
#include "host/codex/cli/studio_desktop_delivery.h"
#include "platform/runtime/folders.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

std::string receiptsText(const std::vector<Uuid>& ids) {
  std::string text = "[";
  for (const auto& id : ids) text += (text.size() > 1 ? ",\"" : "\"") + id.toString() + "\"";
  return text + "]";
}

ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class StudioDesktopReceiptsTest : public testing::Test {
 protected:
  std::string fileText() const { return readWholeFile(file).value_or("<missing>"); }

  test::TempFolder temp;
  const fs::path file = StudioDesktopReceipts::defaultFile(Folders{temp / "data", {}, {}, {}});
  StudioDesktopReceipts receipts{file};
};

TEST_F(StudioDesktopReceiptsTest, FirstRecordMakesTheFolderAndARepeatWritesNothing) {
  EXPECT_EQ(file, temp / "data" / "Halvix" / "desktop-chat-receipts.json");
  const Uuid message = Uuid::random();
  EXPECT_FALSE(receipts.contains(message));
  EXPECT_TRUE(receipts.record(message));
  EXPECT_EQ(fileText(), receiptsText({message}));
  EXPECT_TRUE(receipts.contains(message));
  EXPECT_FALSE(receipts.contains(Uuid::random()));

  const ino_t inode = inodeOf(file);
  EXPECT_FALSE(receipts.record(message));
  EXPECT_EQ(inodeOf(file), inode);
  EXPECT_EQ(fileText(), receiptsText({message}));

  // Receipts written by hand in lower case count as well.
  const Uuid other = Uuid::random();
  std::string lower = receiptsText({other});
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  writeText(file, lower);
  EXPECT_TRUE(receipts.contains(other));
  EXPECT_FALSE(receipts.record(other));
}

TEST_F(StudioDesktopReceiptsTest, OnlyTheNewest2048AreKept) {
  std::vector<Uuid> ids;
  for (int i = 0; i < 2049; ++i) ids.push_back(Uuid::random());
  // The first 2047 as an earlier run left them; the last two recorded here,
  // the second one over the cap.
  fs::create_directories(file.parent_path());
  writeText(file, receiptsText({ids.begin(), ids.begin() + 2047}));
  EXPECT_TRUE(receipts.record(ids[2047]));
  EXPECT_EQ(fileText(), receiptsText({ids.begin(), ids.begin() + 2048}));
  EXPECT_TRUE(receipts.record(ids[2048]));
  EXPECT_EQ(fileText(), receiptsText({ids.begin() + 1, ids.end()}));
  EXPECT_FALSE(receipts.contains(ids[0]));
  EXPECT_TRUE(receipts.contains(ids[1]));
  EXPECT_TRUE(receipts.contains(ids[2048]));
}

TEST_F(StudioDesktopReceiptsTest, RemoveRewritesTheFileEvenWithoutTheReceipt) {
  const Uuid kept = Uuid::random();
  const Uuid dropped = Uuid::random();
  receipts.record(kept);
  receipts.record(dropped);
  receipts.remove(dropped);
  EXPECT_EQ(fileText(), receiptsText({kept}));

  const ino_t before = inodeOf(file);
  receipts.remove(Uuid::random());
  EXPECT_EQ(fileText(), receiptsText({kept}));
  EXPECT_NE(inodeOf(file), before);  // written again, the same bytes

  fs::remove(file);
  receipts.remove(kept);
  EXPECT_EQ(fileText(), "[]");

  // Removal makes no folder: with none the write fails.
  fs::remove_all(file.parent_path());
  EXPECT_THROW(receipts.remove(kept), FileError);
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(StudioDesktopReceiptsTest, DamagedFileKeepsFailingAndStaysAsItIs) {
  const Uuid message = Uuid::random();
  fs::create_directories(file.parent_path());
  const std::string damaged[] = {"", "garbage", "{}", "[1]", "[\"not-a-uuid\"]",
                                 "[\"" + message.toString() + "\",null]", "\"" + message.toString() + "\""};
  for (const auto& text : damaged) {
    writeText(file, text);
    for (int operation = 0; operation < 3; ++operation) {
      try {
        if (operation == 0) receipts.contains(message);
        if (operation == 1) receipts.record(message);
        if (operation == 2) receipts.remove(message);
        ADD_FAILURE() << "operation " << operation << " accepted " << text;
      } catch (const PlatformFileError& e) {
        EXPECT_EQ(e.code(), PlatformFileError::Code::fileReadCorruptFile) << text;
        EXPECT_NE(e.detail().find(file.string()), std::string::npos) << e.detail();
      }
      EXPECT_EQ(fileText(), text);
    }
  }
  // A file that cannot be read at all fails with the system's reason.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_THROW(receipts.contains(message), FileError);
  EXPECT_THROW(receipts.record(message), FileError);
  EXPECT_THROW(receipts.remove(message), FileError);
}

TEST_F(StudioDesktopReceiptsTest, OneDeliveryPerThreadAtATime) {
  EXPECT_TRUE(receipts.beginDelivering("thread-a"));
  EXPECT_FALSE(receipts.beginDelivering("thread-a"));
  EXPECT_TRUE(receipts.beginDelivering("thread-b"));
  receipts.endDelivering("thread-a");
  receipts.endDelivering("never-begun");
  EXPECT_TRUE(receipts.beginDelivering("thread-a"));
  EXPECT_FALSE(receipts.beginDelivering("thread-b"));
  EXPECT_FALSE(fs::exists(file));  // deliveries under way are never stored
}

TEST(StudioDesktopDeliveryTest, OutcomesShowTheirSentence) {
  EXPECT_EQ(StudioDesktopDelivery::submitted("q-1").message(), "Message sent. Reply will appear here.");
  EXPECT_EQ(StudioDesktopDelivery::uncertain().message(), "Delivery unconfirmed. Refresh to check.");
  EXPECT_EQ(StudioDesktopDelivery::recorded().message(), "Delivery recorded. Refresh to check.");

  StudioCLIResult result;
  EXPECT_EQ(result, (StudioCLIResult{std::nullopt, std::nullopt, "", false, false, std::nullopt}));
  EXPECT_EQ(result.deliveryMessage(), std::nullopt);
  result.desktopDelivery = StudioDesktopDelivery::recorded();
  EXPECT_EQ(result.deliveryMessage(), "Delivery recorded. Refresh to check.");
}

}  // namespace
}  // namespace hx
