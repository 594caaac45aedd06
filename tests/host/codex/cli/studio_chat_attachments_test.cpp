// The chat attachments store on real files: the kind and metadata of what is
// registered, refusals that write nothing, entry files, which rooms reach an
// attachment, and that only files still exactly as registered are handed out.

#include "host/codex/cli/studio_chat_attachments.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/base/platform_file_error.h"
#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/folders.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using FileCode = PlatformFileError::Code;
using Identity = StudioChatAttachments::FileIdentity;

// The code of the PlatformFileError `body` throws; -1 for anything else or nothing.
int platformCodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const PlatformFileError& e) {
    return e.number();
  } catch (...) {
  }
  return -1;
}

void setModified(const fs::path& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class StudioChatAttachmentsTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(store.downloads); }

  fs::path received(const std::string& name, const std::string& content = "content") const {
    const fs::path path = store.downloads / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  ChatAttachmentMeta registerAll(const std::vector<fs::path>& files, const Uuid& id,
                                 const std::optional<std::string>& thread = std::nullopt) const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < files.size(); ++i) names.push_back("Shown name " + std::to_string(i));
    return store.registerFiles(files, names, id, room, "project-1", thread, "look at these");
  }

  std::vector<fs::path> resolvedPaths(const Uuid& id, const Uuid& from, const std::string& project,
                                      const std::optional<std::string>& thread) const {
    std::vector<fs::path> paths;
    for (const auto& file : store.resolveFiles(id, from, project, thread)) paths.push_back(file.path);
    return paths;
  }

  test::TempFolder temp;
  const StudioChatAttachments store =
      StudioChatAttachments::forFolders(Folders{temp / "data", temp / "run", temp / "Downloads", {}});
  const Uuid room = Uuid::random();
};

TEST_F(StudioChatAttachmentsTest, RegistrationGivesKindNamesAndTotal) {
  EXPECT_EQ(store.downloads, temp / "Downloads" / "Halvix Remote");
  EXPECT_EQ(store.index, temp / "data" / "Halvix" / "ChatAttachments");
  const struct {
    std::vector<std::string> files;
    std::string kind;
  } cases[] = {
      {{"a.JPG", "b.heic"}, "photo"},   {{"a.png", "b.mov"}, "file"},  {{"clip.MOV"}, "video"},
      {{"README"}, "file"},             {{".png"}, "file"},            {{"x.tar.GIF", "y.TiFf"}, "photo"},
      {{"a.mp4", "b.webm", "c.m4v"}, "video"},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> files;
    std::int64_t total = 0;
    for (const auto& name : c.files) {
      files.push_back(received(name, std::string(100 + total, 'z')));
      total += 100 + total;
    }
    const Uuid id = Uuid::random();
    const ChatAttachmentMeta meta = registerAll(files, id);
    EXPECT_EQ(meta.kind, c.kind) << c.files.front();
    EXPECT_EQ(meta.names.size(), files.size());
    EXPECT_EQ(meta.names.front(), "Shown name 0");
    EXPECT_EQ(meta.totalBytes, total);
    EXPECT_EQ(meta.localFiles, std::nullopt);
    EXPECT_EQ(meta.transferID, id);

    const auto entry = store.loadEntry(id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->files, c.files);
    EXPECT_EQ(entry->metadata, meta);
    EXPECT_EQ(entry->caption, "look at these");
    ASSERT_TRUE(entry->identities);
    ASSERT_EQ(entry->identities->size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The stored modification time reads back bit for bit.
      EXPECT_EQ((*entry->identities)[i], Identity::ofFile(files[i])) << files[i];
    }
    for (const auto& file : files) fs::remove(file);
  }
}

TEST_F(StudioChatAttachmentsTest, EntryFileIsNamedByTheIdInAPrivateFolder) {
  const fs::path file = received("notes.txt", "12345");
  setModified(file, 1'700'000'000, 123'456'789);
  const Uuid id = Uuid::random();
  registerAll({file}, id);

  struct stat info {};
  ASSERT_EQ(::stat(store.index.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const Folder index = Folder::open(store.index);
  EXPECT_EQ(index.names(), std::vector<std::string>{id.toString()});

  const Json json = parseJson(readWholeFile(store.index / id.toString()).value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // No thread yet: the key is left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"room", "project", "files", "metadata", "caption", "identities"}));
  EXPECT_EQ(json["room"], room.toString());
  EXPECT_EQ(json["metadata"], parseJson("{\"kind\":\"file\",\"names\":[\"Shown name 0\"],\"totalBytes\":5,"
                                        "\"transferID\":\"" + id.toString() + "\"}"));
  const Json& identity = json["identities"][0];
  ASSERT_TRUE(::stat(file.c_str(), &info) == 0);
  EXPECT_EQ(identity["volume"], static_cast<std::uint64_t>(info.st_dev));
  EXPECT_EQ(identity["inode"], static_cast<std::uint64_t>(info.st_ino));
  EXPECT_EQ(identity["size"], 5);
  EXPECT_EQ(identity["modified"].get<double>(), 1'700'000'000.123456789 - 978'307'200.0);
}

TEST_F(StudioChatAttachmentsTest, RefusedRegistrationsWriteNothing) {
  fs::create_directories(store.downloads / "sub");
  const fs::path inside = received("ok.txt");
  const fs::path nested = store.downloads / "sub" / "nested.txt";
  std::ofstream(nested) << "x";
  const fs::path outside = temp / "outside.txt";
  std::ofstream(outside) << "x";
  const fs::path link = store.downloads / "link.txt";
  fs::create_symlink(inside, link);
  const fs::path oddName = received("a\x01" "b.txt");
  const fs::path folderItem = store.downloads / "folder.png";
  fs::create_directory(folderItem);

  const struct {
    std::string what;
    std::vector<fs::path> files;
    std::size_t names;
    int code;
  } cases[] = {
      {"no files", {}, 0, 514},
      {"three files, two names", {inside, inside, inside}, 2, 514},
      {"file in a subfolder", {inside, nested}, 2, 514},
      {"file outside the downloads folder", {outside}, 1, 514},
      {"dotted path out of the folder", {store.downloads / ".." / "outside.txt"}, 1, 514},
      {"control character in the name", {oddName}, 1, 514},
      {"symbolic link", {inside, link}, 2, 256},
      {"folder", {folderItem}, 1, 256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platformCodeOf([&] {
                store.registerFiles(c.files, std::vector<std::string>(c.names, "n"), Uuid::random(), room, "p",
                                    std::nullopt, std::nullopt);
              }),
              c.code)
        << c.what;
  }
  // A missing file fails with the system's reason.
  EXPECT_THROW(registerAll({store.downloads / "gone.txt"}, Uuid::random()), FileError);
  EXPECT_FALSE(fs::exists(store.index));

  // Inside the folder, "." steps are fine.
  EXPECT_NO_THROW(registerAll({store.downloads / "sub" / ".." / "ok.txt"}, Uuid::random()));
}

TEST_F(StudioChatAttachmentsTest, OnlyFilesStillAsRegisteredAreHandedOut) {
  const struct {
    std::string what;
    std::function<void(const fs::path&)> change;
    int code;  // -1: FileError
  } cases[] = {
      {"new modification time",
       [](const fs::path& p) {
         struct stat info {};
         ::stat(p.c_str(), &info);
         setModified(p, info.st_mtim.tv_sec + 10, info.st_mtim.tv_nsec);
       },
       4},
      {"new size, same time",
       [](const fs::path& p) {
         struct stat info {};
         ::stat(p.c_str(), &info);
         std::ofstream(p, std::ios::app) << "more";
         setModified(p, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
       },
       4},
      {"replaced by a copy with the same size and time",
       [](const fs::path& p) {
         struct stat info {};
         ::stat(p.c_str(), &info);
         const fs::path copy = p.string() + ".new";
         fs::copy_file(p, copy);
         setModified(copy, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
         fs::rename(copy, p);
       },
       4},
      {"replaced by a link to itself",
       [](const fs::path& p) {
         const fs::path moved = p.string() + ".moved";
         fs::rename(p, moved);
         fs::create_symlink(moved, p);
       },
       256},
      {"removed", [](const fs::path& p) { fs::remove(p); }, -1},
  };
  for (const auto& c : cases) {
    const std::vector<fs::path> files = {received("first.png", "one"), received("second.png", "two")};
    const Uuid id = Uuid::random();
    registerAll(files, id);
    const auto resolved = store.resolveFiles(id, room, "project-1", std::nullopt);
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved[0].path, files[0]);
    EXPECT_EQ(resolved[1].path, files[1]);
    EXPECT_EQ(resolved[1].identity, Identity::ofFile(files[1]));

    c.change(files[1]);
    if (c.code < 0) {
      EXPECT_THROW(store.resolveFiles(id, room, "project-1", std::nullopt), FileError) << c.what;
    } else {
      EXPECT_EQ(platformCodeOf([&] { store.resolveFiles(id, room, "project-1", std::nullopt); }), c.code)
          << c.what;
    }
    for (const auto& entry : fs::directory_iterator(store.downloads)) fs::remove(entry.path());
  }
}

TEST_F(StudioChatAttachmentsTest, OtherRoomsReachAnAttachmentOnlyThroughItsThread) {
  const fs::path file = received("shared.gif");
  const Uuid id = Uuid::random();
  registerAll({file}, id);
  const Uuid otherRoom = Uuid::random();
  const fs::path entryFile = store.index / id.toString();
  const auto inodeOfEntry = [&] {
    struct stat info {};
    ::stat(entryFile.c_str(), &info);
    return info.st_ino;
  };

  // The entry has no thread yet: no other room reaches it.
  EXPECT_EQ(platformCodeOf([&] { store.resolveFiles(id, otherRoom, "project-1", "thread-1"); }), 4);
  // Another room cannot name its thread.
  const ino_t untouched = inodeOfEntry();
  store.assignThread(id, otherRoom, "thread-1");
  EXPECT_EQ(store.loadEntry(id)->thread, std::nullopt);
  EXPECT_EQ(inodeOfEntry(), untouched);

  store.assignThread(id, room, "thread-1");
  EXPECT_EQ(store.loadEntry(id)->thread, "thread-1");
  const ino_t assigned = inodeOfEntry();
  EXPECT_NE(assigned, untouched);
  store.assignThread(id, room, "thread-1");  // the same thread: no rewrite
  EXPECT_EQ(inodeOfEntry(), assigned);
  store.assignThread(Uuid::random(), room, "thread-1");  // no entry: nothing happens

  const struct {
    Uuid from;
    std::string project;
    std::optional<std::string> thread;
    bool reached;
  } cases[] = {
      {room, "project-1", std::nullopt, true},
      {room, "project-1", "thread-other", true},
      {otherRoom, "project-1", "thread-1", true},
      {otherRoom, "project-1", "thread-2", false},
      {otherRoom, "project-1", std::nullopt, false},
      {room, "project-2", std::nullopt, false},
      {otherRoom, "project-2", "thread-1", false},
  };
  for (const auto& c : cases) {
    if (c.reached) {
      EXPECT_EQ(resolvedPaths(id, c.from, c.project, c.thread), std::vector<fs::path>{file}) << c.project;
    } else {
      EXPECT_EQ(platformCodeOf([&] { store.resolveFiles(id, c.from, c.project, c.thread); }), 4) << c.project;
    }
  }
  EXPECT_EQ(platformCodeOf([&] { store.resolveFiles(Uuid::random(), room, "project-1", std::nullopt); }), 4);
}

TEST_F(StudioChatAttachmentsTest, StoredNamesMustBePlainNames) {
  // A file the bad names would reach if they were joined to the folder.
  std::ofstream(store.downloads.parent_path() / "x") << "secret";
  fs::create_directories(store.downloads / "a");
  std::ofstream(store.downloads / "a" / "b") << "nested";
  const StudioChatAttachments::Entry base{
      .room = room,
      .project = "project-1",
      .thread = std::nullopt,
      .files = {},
      .metadata = ChatAttachmentMeta{"file", {"x"}, 6, std::nullopt, std::nullopt},
      .caption = std::nullopt,
      .identities = std::nullopt,
  };
  for (const std::string name : {"../x", "a/b", "", ".", ".."}) {
    auto entry = base;
    entry.files = {name};
    const Uuid id = Uuid::random();
    store.writeEntry(entry, id);
    EXPECT_EQ(platformCodeOf([&] { store.resolveFiles(id, room, "project-1", std::nullopt); }), 258) << name;
  }

  // An entry without identities resolves while its files are there.
  const fs::path file = received("plain.txt");
  auto entry = base;
  entry.files = {"plain.txt"};
  const Uuid id = Uuid::random();
  store.writeEntry(entry, id);
  EXPECT_EQ(resolvedPaths(id, room, "project-1", std::nullopt), std::vector<fs::path>{file});
  // One with fewer identities than files does not.
  entry.files = {"plain.txt", "plain.txt"};
  entry.identities = std::vector<Identity>{Identity::ofFile(file)};
  store.writeEntry(entry, id);
  EXPECT_EQ(platformCodeOf([&] { store.resolveFiles(id, room, "project-1", std::nullopt); }), 4);
  // An entry with no files yields none.
  entry.files = {};
  entry.identities = std::nullopt;
  store.writeEntry(entry, id);
  EXPECT_TRUE(store.resolveFiles(id, room, "project-1", std::nullopt).empty());
}

TEST_F(StudioChatAttachmentsTest, MissingOrDamagedEntriesReadAsNone) {
  EXPECT_EQ(store.loadEntry(Uuid::random()), std::nullopt);
  fs::create_directories(store.index);
  const Uuid id = Uuid::random();
  std::ofstream(store.index / id.toString()) << "{\"room\":\"not a uuid\"}";
  EXPECT_EQ(store.loadEntry(id), std::nullopt);
  EXPECT_EQ(platformCodeOf([&] { store.resolveFiles(id, room, "project-1", std::nullopt); }), 4);
  store.assignThread(id, room, "t");
  EXPECT_EQ(readWholeFile(store.index / id.toString()), "{\"room\":\"not a uuid\"}");
}

}  // namespace
}  // namespace hx
