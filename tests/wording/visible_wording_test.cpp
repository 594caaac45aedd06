// Every text a person can read in Halvix speaks of a Linux computer and a
// device, in English: the string literals of the programs' sources, their
// desktop entries, polkit policies, manual pages and unit. Identifiers,
// comments and #include paths are not texts; wire keys are told apart by their
// case (a word inside an identifier-like key has a letter before it).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Literal {
  int line = 0;
  std::string text;
};

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The run of identifier characters that ends just before `at`.
std::string_view identifierBefore(std::string_view source, std::size_t at) {
  std::size_t start = at;
  while (start > 0 && isIdentifierChar(source[start - 1])) --start;
  return source.substr(start, at - start);
}

bool isEncodingPrefix(std::string_view word) {
  return word.empty() || word == "u8" || word == "u" || word == "U" || word == "L";
}

// The string literals of C++ source, with the line each starts on. Comments,
// character literals, digit separators and #include lines hold none.
std::vector<Literal> stringLiterals(std::string_view source) {
  std::vector<Literal> found;
  int line = 1;
  std::size_t i = 0;
  auto advanceTo = [&](std::size_t end) {
    end = std::min(end, source.size());
    line += static_cast<int>(std::count(source.begin() + static_cast<std::ptrdiff_t>(i),
                                        source.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    i = end;
  };
  auto quotedEnd = [&](std::size_t open, char quote) {
    std::size_t j = open + 1;
    while (j < source.size() && source[j] != quote && source[j] != '\n') j += source[j] == '\\' ? 2 : 1;
    return std::min(j, source.size());
  };
  bool lineStart = true;
  while (i < source.size()) {
    const char c = source[i];
    if (c == '\n') {
      lineStart = true;
      advanceTo(i + 1);
      continue;
    }
    if (lineStart && c == '#') {
      std::size_t word = source.find_first_not_of(" \t", i + 1);
      if (word != std::string_view::npos && source.substr(word, 7) == "include") {
        advanceTo(source.find('\n', i));
        continue;
      }
    }
    if (c != ' ' && c != '\t') lineStart = false;
    if (source.substr(i, 2) == "//") {
      advanceTo(source.find('\n', i));
      continue;
    }
    if (source.substr(i, 2) == "/*") {
      std::size_t end = source.find("*/", i + 2);
      advanceTo(end == std::string_view::npos ? end : end + 2);
      continue;
    }
    if (c == '"' && i > 0 && source[i - 1] == 'R' && isEncodingPrefix(identifierBefore(source, i - 1))) {
      std::size_t open = source.find('(', i);
      std::string close = ")" + std::string(source.substr(i + 1, open - i - 1)) + "\"";
      std::size_t end = source.find(close, open);
      found.push_back({line, std::string(source.substr(open + 1, end - open - 1))});
      advanceTo(end == std::string_view::npos ? end : end + close.size());
      continue;
    }
    if (c == '"') {
      std::size_t end = quotedEnd(i, '"');
      found.push_back({line, std::string(source.substr(i + 1, end - i - 1))});
      advanceTo(end + 1);
      continue;
    }
    if (c == '\'') {
      std::string_view before = identifierBefore(source, i);
      bool digitSeparator = !before.empty() && before.front() >= '0' && before.front() <= '9';
      advanceTo(digitSeparator ? i + 1 : quotedEnd(i, '\'') + 1);
      continue;
    }
    ++i;
  }
  return found;
}

// The visible lines of a desktop entry, manual page, polkit policy or unit:
// every line but comments, numbered as in the file.
std::vector<Literal> visibleLines(std::string_view text) {
  std::string withoutXmlComments(text);
  for (std::size_t open; (open = withoutXmlComments.find("<!--")) != std::string::npos;) {
    std::size_t close = withoutXmlComments.find("-->", open);
    close = close == std::string::npos ? withoutXmlComments.size() : close + 3;
    std::string kept(static_cast<std::size_t>(std::count(withoutXmlComments.begin() + static_cast<std::ptrdiff_t>(open),
                                                         withoutXmlComments.begin() + static_cast<std::ptrdiff_t>(close),
                                                         '\n')),
                     '\n');
    withoutXmlComments.replace(open, close - open, kept);
  }
  std::vector<Literal> lines;
  std::istringstream in(withoutXmlComments);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::string_view trimmed(line);
    trimmed.remove_prefix(std::min(trimmed.find_first_not_of(" \t"), trimmed.size()));
    bool comment = trimmed.starts_with('#') || trimmed.starts_with(".\\\"") || trimmed.starts_with("'\\\"");
    if (!comment && !trimmed.empty()) lines.push_back({number, line});
  }
  return lines;
}

// Words of macOS and of the original device platform, as a person would read
// them. The short words must match their case: "Mac" is not "MAC address" or
// "machine", and a key such as "followIPhoneSimulator" has a letter before.
struct Word {
  std::string_view text;
  bool anyCase;
};
constexpr std::array kWords{
    Word{"Mac", false},           Word{"macOS", true},           Word{"iPhone", false},
    Word{"iPad", false},          Word{"Finder", true},          Word{"Keychain", true},
    Word{"System Settings", true}, Word{"System Preferences", true}, Word{"Remoting", true},
    Word{"Xcode", true},          Word{"Mission Control", true}, Word{"Secure Enclave", true},
    Word{"Login Items", true},
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameText(std::string_view a, std::string_view b, bool anyCase) {
  if (!anyCase) return a == b;
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lower(x) == lower(y); });
}

// Han characters and the CJK punctuation and full-width forms written with them.
bool isChinese(char32_t code) {
  return (code >= 0x3000 && code <= 0x303F) || (code >= 0x3400 && code <= 0x4DBF) ||
         (code >= 0x4E00 && code <= 0x9FFF) || (code >= 0xF900 && code <= 0xFAFF) ||
         (code >= 0xFF00 && code <= 0xFFEF) || (code >= 0x20000 && code <= 0x2FA1F);
}

bool hasChinese(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    int length = byte < 0x80 ? 1 : byte >> 5 == 0x6 ? 2 : byte >> 4 == 0xE ? 3 : byte >> 3 == 0x1E ? 4 : 1;
    char32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length && i + static_cast<std::size_t>(k) < text.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    if (isChinese(code)) return true;
    i += static_cast<std::size_t>(length);
  }
  return false;
}

// What a text says that Halvix on Linux must not: the first such word, or
// "Chinese".
std::optional<std::string> foreignWording(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (at > 0 && isLetter(text[at - 1])) continue;
    for (const Word& word : kWords) {
      std::string_view here = text.substr(at, word.text.size());
      if (!sameText(here, word.text, word.anyCase)) continue;
      std::size_t after = at + word.text.size();
      if (after < text.size() && text[after] >= 'a' && text[after] <= 'z') continue;
      return std::string(word.text);
    }
  }
  if (hasChinese(text)) return "Chinese";
  return std::nullopt;
}

// Literals that say such a word and are kept, each for its reason. An entry
// that no longer matches anything fails the check, so the list stays short.
struct Kept {
  std::string_view path;
  std::string_view literal;
  std::string_view why;
};
constexpr std::array kKept{
    Kept{"remote/chat/chat_calls.h", "通话中",
         "the call state's older form, sent by hosts of earlier builds; the device accepts it beside \"In call\""},
    Kept{"core/protocol/computer_wording.h", "Mac",
         "the name earlier hosts gave a computer without one, which devices replace when the computer greets them"},
    Kept{"host/files/downloads_folder.h", "Halvix Remoting",
         "the downloads folder of earlier builds, which stays in use where it exists"},
    Kept{"host/keychain/keychain_store.cpp", "Keychain",
         "the name of the sealed store's folder under the data folder, which existing installations hold"},
    Kept{"host/simulator/simulator_window_discovery.cpp", "iPhone",
         "matched against simulator windows' titles, never shown"},
    Kept{"host/simulator/simulator_window_discovery.cpp", "iPad",
         "matched against simulator windows' titles, never shown"},
    Kept{"host/simulator/simulator_tool_runner.h", "/usr/bin/xcode-select",
         "a program's path, run only where simulators exist"},
    Kept{"host/codex/server/codex_cli_locator.cpp", "/Contents/MacOS/codex",
         "the path of the Codex desktop app's bundled CLI, looked for as a file"},
    Kept{"host/codex/shared/codex_real_cli_resolver.cpp", "Contents/MacOS/codex",
         "the path of the Codex desktop app's bundled CLI, looked for as a file"},
};

struct Finding {
  std::string place;
  std::string text;
  std::string word;
};

bool isCppSource(const fs::path& path) { return path.extension() == ".cpp" || path.extension() == ".h"; }

bool isVisibleDataFile(const fs::path& path) {
  std::string name = path.filename().string();
  return name.ends_with(".desktop") || name.ends_with(".policy") || name.ends_with(".service.in") ||
         name.ends_with(".1") || name.ends_with(".8");
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Scan {
  std::vector<Finding> findings;
  std::vector<bool> keptUsed = std::vector<bool>(kKept.size(), false);
  std::size_t files = 0;
};

Scan scanTree(const fs::path& root) {
  Scan scan;
  std::vector<fs::path> paths;
  for (std::string_view top : {"core", "platform", "common", "host", "remote", "services", "tools", "plugins"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top))
      if (entry.is_regular_file() && (isCppSource(entry.path()) || isVisibleDataFile(entry.path())))
        paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    ++scan.files;
    std::string relative = path.lexically_relative(root).generic_string();
    std::string text = fileText(path);
    for (const Literal& literal : isCppSource(path) ? stringLiterals(text) : visibleLines(text)) {
      std::optional<std::string> word = foreignWording(literal.text);
      if (!word) continue;
      auto kept = std::find_if(kKept.begin(), kKept.end(), [&](const Kept& k) {
        return k.path == relative && literal.text.find(k.literal) != std::string::npos;
      });
      if (kept != kKept.end()) {
        scan.keptUsed[static_cast<std::size_t>(kept - kKept.begin())] = true;
        continue;
      }
      scan.findings.push_back({relative + ":" + std::to_string(literal.line), literal.text, *word});
    }
  }
  return scan;
}

TEST(VisibleWording, TheProgramsSpeakOfALinuxComputerInEnglish) {
  Scan scan = scanTree(HX_SOURCE_ROOT);
  ASSERT_GT(scan.files, 1000u) << "the sources were not found under " << HX_SOURCE_ROOT;
  std::ostringstream report;
  for (const Finding& finding : scan.findings)
    report << "  " << finding.place << ": \"" << finding.text << "\" says " << finding.word << "\n";
  EXPECT_TRUE(scan.findings.empty())
      << "Texts a person can read say \"computer\" for the Mac, \"device\" for the iPhone or iPad, name the Linux "
         "facility for a macOS one, and are English. Reword these (or, for a text no person reads, add it to "
         "kKept with its reason):\n"
      << report.str();
  for (std::size_t k = 0; k < kKept.size(); ++k)
    EXPECT_TRUE(scan.keptUsed[k]) << "kKept lists \"" << kKept[k].literal << "\" in " << kKept[k].path
                                  << ", which no longer has it: remove the entry";
}

struct LiteralCase {
  std::string_view name;
  std::string_view source;
  std::vector<std::string> literals;
};

TEST(VisibleWording, LiteralsAreReadFromCodeOnly) {
  const std::vector<LiteralCase> cases{
      {"plain and prefixed", "auto a = \"Choose a Mac\"; auto b = u8\"x\";", {"Choose a Mac", "x"}},
      {"escaped quote", R"(f("say \"Mac\" here");)", {R"(say \"Mac\" here)"}},
      {"raw string over lines", "auto p = R\"p(one \"Mac\"\ntwo)p\"; g(\"after\");", {"one \"Mac\"\ntwo", "after"}},
      {"comments", "// \"Mac\"\n/* \"iPad\" */ f(\"kept\");", {"kept"}},
      {"character literal of a quote", "if (c == '\"') f(\"Mac\");", {"Mac"}},
      {"digit separators", "int n = 1'000'000; f(\"iPad\");", {"iPad"}},
      {"include path", "#include \"host/keychain/keychain_store.h\"\nf(\"x\");", {"x"}},
      {"identifier with R at its end", "auto BAR\"x\";", {"x"}},
  };
  for (const LiteralCase& c : cases) {
    std::vector<std::string> texts;
    for (const Literal& literal : stringLiterals(c.source)) texts.push_back(literal.text);
    EXPECT_EQ(texts, c.literals) << c.name;
  }
  std::vector<Literal> lines = stringLiterals("f();\n\n/* a\nb */ g(\"third\");");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line, 4);
}

TEST(VisibleWording, WordsOfTheOtherPlatformAreFoundAsAPersonReadsThem) {
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases{
      {"Choose a Mac", "Mac"},
      {"Check your Mac's network.", "Mac"},
      {"Contents/MacOS/codex", "Mac"},
      {"Allow screen recording in System Settings.", "System Settings"},
      {"Select a file in Finder first.", "Finder"},
      {"kept in the keychain", "Keychain"},
      {"Scan with Halvix Remoting", "Remoting"},
      {"Start the call from your iPhone or iPad.", "iPhone"},
      {"[Halvix 远程终端已结束]", "Chinese"},
      {"WebSocket 消息超出上限（", "Chinese"},
      {"Choose a computer", std::nullopt},
      {"machine", std::nullopt},
      {"MAC address", std::nullopt},
      {"followIPhoneSimulator", std::nullopt},
      {"laptopcomputer.and.iphone", std::nullopt},
      {"isMac", std::nullopt},
      {"Halvix Remote", std::nullopt},
      {"naïve café", std::nullopt},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(foreignWording(text), word) << text;
}

TEST(VisibleWording, DataFilesAreReadWithoutTheirComments) {
  EXPECT_EQ(visibleLines("# a Mac\nName=Halvix\n").size(), 1u);
  EXPECT_EQ(visibleLines(".\\\" Mac\n.TH HALVIX 1\n").size(), 1u);
  std::vector<Literal> policy = visibleLines("<a>\n<!-- Mac\n iPad -->\n<message>x</message>\n");
  ASSERT_EQ(policy.size(), 2u);
  EXPECT_EQ(policy[1].line, 4);
  EXPECT_EQ(policy[1].text, "<message>x</message>");
}

}  // namespace
