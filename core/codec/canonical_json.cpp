#include "core/codec/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

void writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '/':
        out.append("\\/");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0x0F]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) throw EncodeError("cannot encode a non-finite number");
  char buffer[400];
  // Integral values inside the exact range of a double read as integers, so
  // that 3.0 and 3 sign the same.
  if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(d));
    out.append(buffer, end);
    return;
  }
  // Signed numbers never carry an exponent. The longest fixed form of a
  // double (the smallest subnormal) is about 330 characters.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  out.append(buffer, end);
}

void write(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      out.append("null");
      break;
    case Json::value_t::boolean:
      out.append(j.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::number_integer:
      out.append(std::to_string(j.get<std::int64_t>()));
      break;
    case Json::value_t::number_unsigned:
      out.append(std::to_string(j.get<std::uint64_t>()));
      break;
    case Json::value_t::number_float:
      writeDouble(out, j.get<double>());
      break;
    case Json::value_t::string:
      writeString(out, j.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : j) {
        if (!first) out.push_back(',');
        first = false;
        write(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      std::vector<std::pair<std::string_view, const Json*>> members;
      members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), &it.value());
      // std::string_view compares bytes as unsigned char, which is byte order.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, key);
        out.push_back(':');
        write(out, *value);
      }
      out.push_back('}');
      break;
    }
    default:
      throw EncodeError("cannot encode a binary or discarded value");
  }
}

}  // namespace

std::string canonicalJson(const Json& json) {
  std::string out;
  write(out, json);
  return out;
}

}  // namespace hx
