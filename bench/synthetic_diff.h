#pragma once

// Diff text of ordinary source lines for the benchmarks that parse or show
// large diffs.

#include <cstddef>
#include <string>
#include <string_view>

namespace hx::bench {

// Files of up to `hunksPerFile` hunks, each a mix of context, removed and
// added lines of ordinary source length (`note` ends each), until the text
// holds `bytes`.
inline std::string syntheticDiff(std::size_t bytes, int hunksPerFile,
                                 std::string_view note = "step") {
  std::string out;
  out.reserve(bytes + 4096);
  for (int file = 0; out.size() < bytes; ++file) {
    const std::string path =
        "src/module" + std::to_string(file % 40) + "/file" + std::to_string(file) + ".cpp";
    out += "diff --git a/" + path + " b/" + path + "\nindex 83db48f..bf269f4 100644\n--- a/" +
           path + "\n+++ b/" + path + "\n";
    for (int hunk = 0; hunk < hunksPerFile && out.size() < bytes; ++hunk) {
      const int start = 10 + hunk * 40;
      out += "@@ -" + std::to_string(start) + ",12 +" + std::to_string(start) + ",13 @@ void f" +
             std::to_string(hunk) + "()\n";
      for (int line = 0; line < 12; ++line) {
        const std::string body = "  value = compute(value, " + std::to_string(line) + ");  // " +
                                 std::string(note) + "\n";
        out += (line % 4 == 1 ? "-" : " ") + body;
        if (line % 4 == 1) out += "+" + body.substr(0, body.size() - 1) + " updated\n";
      }
      out += "+  return value;\n";
    }
  }
  return out;
}

}  // namespace hx::bench
