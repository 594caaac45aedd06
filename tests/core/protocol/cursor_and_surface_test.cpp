// Cursor state and capture surface: records the host sends besides input, in
// the exact JSON a peer reads.
#include <gtest/gtest.h>

#include <limits>

#include "core/codec/json_codec.h"
#include "core/protocol/capture_surface.h"
#include "core/protocol/cursor_state.h"
#include "tests/support/special_numbers.h"

namespace hx {
namespace {

using test::naN;
const Uuid surfaceID = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// Encodes to exactly `json` and decodes back to the same value.
template <class T>
void expectWireForm(const T& value, std::string_view json) {
  SCOPED_TRACE(json);
  EXPECT_EQ(encodeJson(value), json);
  EXPECT_EQ(decodeJson<T>(json), value);
}

template <class T>
void expectRefused(std::initializer_list<std::string_view> documents) {
  for (const auto text : documents) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decodeJson<T>(text), DecodeError);
  }
}

TEST(CursorState, WireForms) {
  expectWireForm(
      CursorState{.point = {0.25, 1}, .hotX = 3, .hotY = 4.5, .width = 16, .height = 24},
      R"({"point":{"x":0.25,"y":1.0},"hotX":3.0,"hotY":4.5,"width":16.0,"height":24.0})");
  expectWireForm(
      CursorState{.point = {0, 0},
                  .imagePNG = Bytes{0x89, 'P', 'N', 'G'},
                  .hotX = 0,
                  .hotY = 0,
                  .width = 1,
                  .height = 1,
                  .pointerSequence = std::numeric_limits<std::uint64_t>::max(),
                  .hostTime = 1234.5},
      R"({"point":{"x":0.0,"y":0.0},"imagePNG":"iVBORw==","hotX":0.0,"hotY":0.0,"width":1.0,)"
      R"("height":1.0,"pointerSequence":18446744073709551615,"hostTime":1234.5})");
  // Nulls read as absent; integers are numbers like any other.
  EXPECT_EQ(
      decodeJson<CursorState>(R"({"point":{"x":1,"y":0},"imagePNG":null,"hotX":1,"hotY":2,)"
                              R"("width":3,"height":4,"pointerSequence":null,"hostTime":null})"),
      (CursorState{.point = {1, 0}, .hotX = 1, .hotY = 2, .width = 3, .height = 4}));

  expectRefused<CursorState>({
      R"({"point":{"x":0,"y":0},"hotX":0,"hotY":0,"width":1})",
      R"({"point":{"x":0,"y":0},"hotX":0,"hotY":null,"width":1,"height":1})",
      R"({"point":{"x":0,"y":0},"hotX":"0","hotY":0,"width":1,"height":1})",
      R"({"point":[0,0],"hotX":0,"hotY":0,"width":1,"height":1})",
      R"({"point":{"x":0,"y":0},"imagePNG":"iVBORw","hotX":0,"hotY":0,"width":1,"height":1})",
      R"({"point":{"x":0,"y":0},"hotX":0,"hotY":0,"width":1,"height":1,"pointerSequence":-1})",
  });
  EXPECT_THROW(encodeJson(CursorState{.hotX = naN}), EncodeError);
  EXPECT_THROW(encodeJson(CursorState{.hostTime = naN}), EncodeError);
}

TEST(CaptureSurface, WireForms) {
  const std::string id = R"("id":"6F9619FF-8B86-D011-B42D-00C04FC964FF")";
  expectWireForm(CaptureSurface{.id = surfaceID, .simulator = false, .width = 1512, .height = 982},
                 "{" + id + R"(,"simulator":false,"width":1512,"height":982})");
  // The device's screen fills the left half below a title band a tenth high.
  expectWireForm(CaptureSurface{.id = surfaceID,
                                .simulator = true,
                                .width = 400,
                                .height = 860,
                                .deviceScreen = NormalizedRect{0, 0.1, 0.5, 0.9}},
                 "{" + id +
                     R"(,"simulator":true,"width":400,"height":860,)"
                     R"("deviceScreen":[[0.0,0.1],[0.5,0.9]]})");

  const std::string head = "{" + id + R"(,"simulator":true,"width":1,"height":1,"deviceScreen":)";
  for (const std::string rect :
       {R"([0,0.1,0.5,0.9])", R"([[0,0.1]])", R"([[0,0.1],[0.5]])", R"([[0,0.1],[0.5,0.9,1]])",
        R"([[0,"0"],[0.5,0.9]])", R"({"x":0,"y":0,"width":1,"height":1})"}) {
    SCOPED_TRACE(rect);
    EXPECT_THROW(decodeJson<CaptureSurface>(head + rect + "}"), DecodeError);
  }
  expectRefused<CaptureSurface>({
      R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","width":1,"height":1})",
      R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","simulator":0,"width":1,"height":1})",
      R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","simulator":false,"width":1.5,"height":1})",
  });
  EXPECT_THROW(encodeJson(NormalizedRect{0, 0, naN, 1}), EncodeError);
}

}  // namespace
}  // namespace hx
