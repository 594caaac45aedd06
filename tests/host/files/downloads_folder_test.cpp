// Where files from devices land: the folder an earlier build made keeps
// being used, so nothing the person already received seems to vanish.

#include <gtest/gtest.h>

#include <fstream>

#include "host/files/downloads_folder.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;

TEST(DownloadsFolder, KeepsTheFolderAnEarlierBuildMade) {
  struct Case {
    const char* name;
    bool formerFolder;
    bool formerIsAFile;
    bool newFolder;
    const char* landsIn;
  };
  const Case cases[] = {
      {"nothing yet", false, false, false, "Halvix Remote"},
      {"an earlier build's folder", true, false, false, "Halvix Remoting"},
      {"both folders", true, false, true, "Halvix Remoting"},
      {"a file under the former name", false, true, false, "Halvix Remote"},
  };
  for (const Case& c : cases) {
    TempFolder downloads;
    if (c.formerFolder) fs::create_directory(downloads / "Halvix Remoting");
    if (c.formerIsAFile) std::ofstream(downloads / "Halvix Remoting") << "x";
    if (c.newFolder) fs::create_directory(downloads / "Halvix Remote");
    EXPECT_EQ(DownloadsFolder::in(downloads.path()), downloads / c.landsIn) << c.name;
  }
}

}  // namespace
}  // namespace hx::test
