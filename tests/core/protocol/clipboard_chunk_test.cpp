#include "core/protocol/clipboard_chunk.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

const Uuid chunkID = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

TEST(ClipboardChunk, FilesKeyOnlyForFileTransfers) {
  const ClipboardChunk text(chunkID, 0, 2, {'h', 'i'});
  EXPECT_EQ(encodeJson(text),
            R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","index":0,"count":2,"data":"aGk="})");
  EXPECT_EQ(decodeJson<ClipboardChunk>(encodeJson(text)), text);

  const ClipboardChunk files(chunkID, 1, 2, {}, true);
  EXPECT_EQ(
      encodeJson(files),
      R"({"files":true,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","index":1,"count":2,"data":""})");
  const auto back = decodeJson<ClipboardChunk>(encodeJson(files));
  EXPECT_EQ(back, files);
  EXPECT_TRUE(back.data.empty());

  const auto falseFiles = decodeJson<ClipboardChunk>(
      R"({"files":false,"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","index":0,"count":1,"data":""})");
  EXPECT_EQ(falseFiles.files, false);
  EXPECT_FALSE(falseFiles.carriesFiles());
  EXPECT_EQ(falseFiles.id, chunkID);
}

TEST(ClipboardChunk, DecodesOutOfRangeNumbersButRefusesBrokenFields) {
  // Ranges are the assembler's business.
  const auto negative = decodeJson<ClipboardChunk>(
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","index":-1,"count":0,"data":"","files":null})");
  EXPECT_EQ(negative.index, -1);
  EXPECT_FALSE(negative.files);

  const std::string_view bad[] = {
      R"({"index":0,"count":1,"data":""})",
      R"({"id":"E621E1F8","index":0,"count":1,"data":""})",
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","count":1,"data":""})",
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","index":0.5,"count":1,"data":""})",
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","index":0,"count":null,"data":""})",
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","index":0,"count":1,"data":"@@"})",
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","index":0,"count":1})",
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","index":0,"count":1,"data":"","files":1})",
  };
  for (auto text : bad) EXPECT_THROW(decodeJson<ClipboardChunk>(text), DecodeError) << text;
}

}  // namespace
}  // namespace hx
