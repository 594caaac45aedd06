#include "core/protocol/clipboard_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/property_list.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/protocol_limits.h"
#include "tests/support/fault_kind.h"

namespace hx {
namespace {

using Fault = ConnectionFault::Kind;

const Uuid testTransfer = *Uuid::parse("0F6B1B5E-4A0D-4F43-9C31-2B2E1E7B9A10");
const Uuid otherID = *Uuid::parse("8D2A6C71-06C4-4C1A-B6B8-5C1D9B7E3F22");

Bytes assemblerBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

ClipboardChunk textChunk(std::int64_t index, std::int64_t count, std::string_view data,
                         Uuid id = testTransfer) {
  return ClipboardChunk(id, index, count, assemblerBytes(data));
}

// The kind of ConnectionFault `run` throws, if any.
std::optional<Fault> faultKind(const std::function<void()>& run) {
  return test::faultKindOf<ConnectionFault>(run);
}

std::vector<std::size_t> sizes(const std::vector<ClipboardChunk>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(c.data.size());
  return out;
}

TEST(ClipboardAssembler, SplitClampsTheChunkSize) {
  struct Case {
    std::size_t textBytes;
    std::int64_t requested;
    std::vector<std::size_t> chunkSizes;
  };
  const Case cases[] = {
      {10000, 1000, {4096, 4096, 1808}},
      {30000, 100000, {24576, 5424}},
      {8192, 4096, {4096, 4096}},
      {1, -5, {1}},
      {0, 8192, {0}},
  };
  for (const Case& c : cases) {
    const auto chunks = ClipboardAssembler::split(std::string(c.textBytes, 'x'), c.requested);
    EXPECT_EQ(sizes(chunks), c.chunkSizes) << c.textBytes << " by " << c.requested;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].id, chunks[0].id);
      EXPECT_EQ(chunks[i].index, static_cast<std::int64_t>(i));
      EXPECT_EQ(chunks[i].count, static_cast<std::int64_t>(chunks.size()));
      EXPECT_FALSE(chunks[i].files);
    }
  }
  EXPECT_NE(ClipboardAssembler::split("a", 0)[0].id, ClipboardAssembler::split("a", 0)[0].id);
}

TEST(ClipboardAssembler, EmptyTextIsOneEmptyChunkAndCompletesAtOnce) {
  const auto chunks = ClipboardAssembler::split("", 4096);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].count, 1);
  ClipboardAssembler assembler;
  EXPECT_EQ(assembler.append(chunks[0], monotonicAt(0)), "");
  EXPECT_FALSE(assembler.assembling());
}

TEST(ClipboardAssembler, ChunksInAnyOrderAndRepeatsGiveTheSameText) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  auto chunks = ClipboardAssembler::split(text, 4096);
  ASSERT_GT(chunks.size(), 3u);
  std::reverse(chunks.begin(), chunks.end());
  ClipboardAssembler assembler;
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(assembler.append(chunks[i], monotonicAt(1)), std::nullopt);
    EXPECT_EQ(assembler.append(chunks[i], monotonicAt(2)), std::nullopt) << "a repeat is ignored";
  }
  EXPECT_EQ(assembler.append(chunks.back(), monotonicAt(3)), text);
  EXPECT_FALSE(assembler.assembling());
}

TEST(ClipboardAssembler, FilesRoundTrip) {
  const auto content = ClipboardContent::files({
      {"a.txt", assemblerBytes("alpha")},
      {"b.bin", Bytes(60000, 7)},
      {"\xC3\xA9t\xC3\xA9.png", {}},
  });
  auto chunks = ClipboardAssembler::splitContent(content, 4096, ProtocolLimits::clipboardFileBytes);
  ASSERT_GT(chunks.size(), 2u);
  for (const auto& c : chunks) EXPECT_EQ(c.files, true);
  std::rotate(chunks.begin(), chunks.begin() + 2, chunks.end());
  ClipboardAssembler assembler;
  std::optional<ClipboardContent> out;
  for (const auto& c : chunks) out = assembler.appendContent(c, monotonicAt(10));
  EXPECT_EQ(out, content);
}

TEST(ClipboardAssembler, ShapeCheckRefusesAndKeepsTheTransfer) {
  struct Case {
    const char* why;
    ClipboardChunk chunk;
    bool accepted;
  };
  const Case cases[] = {
      {"text count 256", ClipboardChunk(otherID, 0, 256, {}), true},
      {"text count 257", ClipboardChunk(otherID, 0, 257, {}), false},
      {"files count 8224", ClipboardChunk(otherID, 0, 8224, {}, true), true},
      {"files count 8225", ClipboardChunk(otherID, 0, 8225, {}, true), false},
      {"files false is text", ClipboardChunk(otherID, 0, 257, {}, false), false},
      {"count 0", ClipboardChunk(otherID, 0, 0, {}), false},
      {"negative index", ClipboardChunk(otherID, -1, 2, {}), false},
      {"index equal to count", ClipboardChunk(otherID, 2, 2, {}), false},
      {"24576 bytes", ClipboardChunk(otherID, 0, 2, Bytes(24576)), true},
      {"24577 bytes", ClipboardChunk(otherID, 0, 2, Bytes(24577)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ClipboardAssembler assembler;
    ASSERT_EQ(assembler.append(textChunk(0, 2, "ab"), monotonicAt(0)), std::nullopt);
    if (c.accepted) {
      EXPECT_NO_THROW(assembler.appendContent(c.chunk, monotonicAt(0)));
      continue;
    }
    EXPECT_EQ(faultKind([&] { assembler.appendContent(c.chunk, monotonicAt(0)); }),
              Fault::invalidMessage);
    // The transfer in progress is untouched: its last chunk completes it.
    EXPECT_EQ(assembler.append(textChunk(1, 2, "cd"), monotonicAt(0)), "abcd");
  }
}

TEST(ClipboardAssembler, ConflictingChunksDropTheTransfer) {
  struct Case {
    const char* why;
    ClipboardChunk second;
    Fault fault;
  };
  const Case cases[] = {
      {"other count", textChunk(1, 3, "cd"), Fault::invalidMessage},
      {"other kind", ClipboardChunk(testTransfer, 1, 2, assemblerBytes("cd"), true),
       Fault::invalidMessage},
      {"same index, other bytes", textChunk(0, 2, "xy"), Fault::invalidMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ClipboardAssembler assembler;
    ASSERT_EQ(assembler.append(textChunk(0, 2, "ab"), monotonicAt(0)), std::nullopt);
    EXPECT_EQ(faultKind([&] { assembler.appendContent(c.second, monotonicAt(0)); }), c.fault);
    EXPECT_FALSE(assembler.assembling());
    // What was held is gone: the last chunk alone starts a new transfer.
    EXPECT_EQ(assembler.append(textChunk(1, 2, "cd"), monotonicAt(0)), std::nullopt);
  }
}

TEST(ClipboardAssembler, DeadlineCountsFromTheFirstChunk) {
  struct Case {
    bool files;
    double secondAt;
    bool sameTransfer;
  };
  const Case cases[] = {
      {false, 115, true},
      {false, 115.001, false},
      {true, 220, true},
      {true, 220.001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.files ? "files" : "text") << " at " << c.secondAt);
    const auto content = c.files ? ClipboardContent::files({{"a", Bytes(9000, 1)}})
                                 : ClipboardContent::text(std::string(9000, 'a'));
    const auto chunks =
        ClipboardAssembler::splitContent(content, 4096, ProtocolLimits::clipboardFileBytes);
    ASSERT_EQ(chunks.size(), 3u);
    ClipboardAssembler assembler;
    ASSERT_EQ(assembler.appendContent(chunks[0], monotonicAt(100)), std::nullopt);
    // A chunk in between does not push the deadline back.
    ASSERT_EQ(assembler.appendContent(chunks[1], monotonicAt(c.secondAt - 0.5)), std::nullopt);
    const auto last = assembler.appendContent(chunks[2], monotonicAt(c.secondAt));
    // Complete only when the earlier chunks still count; a restarted transfer
    // holds just the last one.
    EXPECT_EQ(last.has_value(), c.sameTransfer);
    EXPECT_EQ(assembler.assembling(), !c.sameTransfer);
  }
}

TEST(ClipboardAssembler, AnotherTransferReplacesTheOneInProgress) {
  ClipboardAssembler assembler;
  ASSERT_EQ(assembler.append(textChunk(0, 2, "ab"), monotonicAt(0)), std::nullopt);
  EXPECT_EQ(assembler.append(textChunk(0, 1, "new", otherID), monotonicAt(0)), "new");
  EXPECT_EQ(assembler.append(textChunk(1, 2, "cd"), monotonicAt(0)), std::nullopt)
      << "the old chunks are gone";
}

TEST(ClipboardAssembler, TransferBytesAreLimited) {
  // A text one byte over the limit, cut as a sender would.
  const std::string over(ProtocolLimits::clipboardBytes + 1, 'a');
  EXPECT_EQ(faultKind([&] { ClipboardAssembler::split(over, 24576); }), Fault::oversizedMessage);

  const auto cut = [](const std::string& text) {
    std::vector<ClipboardChunk> chunks;
    const std::size_t step = 24576;
    const auto count = static_cast<std::int64_t>((text.size() + step - 1) / step);
    for (std::int64_t i = 0; i < count; ++i) {
      chunks.push_back(textChunk(i, count, std::string_view(text).substr(i * step, step)));
    }
    return chunks;
  };
  ClipboardAssembler assembler;
  const auto chunks = cut(over);
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    ASSERT_EQ(assembler.append(chunks[i], monotonicAt(0)), std::nullopt);
  }
  EXPECT_EQ(faultKind([&] { assembler.append(chunks.back(), monotonicAt(0)); }),
            Fault::oversizedMessage);
  EXPECT_FALSE(assembler.assembling());

  const std::string exact(ProtocolLimits::clipboardBytes, 'a');
  std::optional<std::string> done;
  for (const auto& c : cut(exact)) done = assembler.append(c, monotonicAt(0));
  EXPECT_EQ(done, exact);
}

TEST(ClipboardAssembler, CompletedTransfersThatCannotBeUsedFailAndReset) {
  struct Case {
    const char* why;
    ClipboardChunk chunk;
    std::optional<Fault> fault;  // none: the property-list decoder's own error
  };
  const auto filesPayload = [](const char* name) {
    // The bytes of a valid list whose content breaks a rule.
    return ClipboardContent::files({{name, {}}}).transferPayload();
  };
  const auto plist = [](PropertyList list) {
    return ClipboardChunk(testTransfer, 0, 1, encodeBinaryPropertyList(list), true);
  };
  const Case cases[] = {
      {"files payload is no property list",
       ClipboardChunk(testTransfer, 0, 1, assemblerBytes("abc"), true), std::nullopt},
      {"list of texts", plist({PropertyList::Array{{std::string("a")}}}), std::nullopt},
      {"entry without data", plist({PropertyList::Array{{PropertyList::Dictionary{{"name", {std::string("a")}}}}}}),
       std::nullopt},
      {"top-level dictionary", plist({PropertyList::Dictionary{{"name", {std::string("a")}}}}), std::nullopt},
      {"text payload is not UTF-8", ClipboardChunk(testTransfer, 0, 1, {0xFF}),
       Fault::invalidMessage},
      {"file named ..", ClipboardChunk(testTransfer, 0, 1, filesPayload(".."), true),
       Fault::invalidMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ClipboardAssembler assembler;
    try {
      assembler.appendContent(c.chunk, monotonicAt(0));
      ADD_FAILURE() << "accepted";
    } catch (const ConnectionFault& fault) {
      ASSERT_TRUE(c.fault) << "a fault, not the decoder's error: " << fault.what();
      EXPECT_EQ(fault.kind(), *c.fault);
    } catch (const PropertyListError& error) {
      EXPECT_FALSE(c.fault) << "the decoder's error: " << error.what();
      EXPECT_NE(std::string(error.what()), "Invalid message.");
    }
    EXPECT_FALSE(assembler.assembling());
  }

  // The text-only form refuses a completed file transfer.
  ClipboardAssembler assembler;
  const auto files = ClipboardAssembler::splitContent(ClipboardContent::files({{"a", {1}}}), 4096,
                                                      ProtocolLimits::clipboardFileBytes);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(faultKind([&] { assembler.append(files[0], monotonicAt(0)); }), Fault::invalidMessage);
  EXPECT_FALSE(assembler.assembling());
}

TEST(ClipboardAssembler, SplitRespectsThePeersFileLimit) {
  // 20000000 bytes in two files.
  const auto content =
      ClipboardContent::files({{"a", Bytes(10000000, 1)}, {"b", Bytes(10000000, 2)}});
  struct Case {
    std::int64_t peerLimit;
    const char* refusal;  // null: accepted
  };
  const Case cases[] = {
      {16777216, "Files exceed the 16 MiB limit."},
      {19999999, "Files exceed the 19 MiB limit."},
      {-1, "Files exceed the 0 MiB limit."},
      {20000000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peerLimit);
    if (c.refusal == nullptr) {
      const auto chunks = ClipboardAssembler::splitContent(content, 24576, c.peerLimit);
      EXPECT_GT(chunks.size(), 20000000u / 24576);
      continue;
    }
    EXPECT_EQ(
        test::thrownFault([&] { ClipboardAssembler::splitContent(content, 24576, c.peerLimit); }),
        ConnectionFault::unavailable(c.refusal));
  }
  // A content that breaks a rule is refused before anything else.
  EXPECT_EQ(faultKind([] {
              ClipboardAssembler::splitContent(ClipboardContent::files({{"a/b", {}}}), 4096, 0);
            }),
            Fault::invalidMessage);
}

}  // namespace
}  // namespace hx
