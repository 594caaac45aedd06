#include "platform/loginitem/xdg_autostart_login_item.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/posix_file.h"
#include "core/codec/desktop_entry.h"
#include "core/codec/unicode_text.h"
#include "platform/runtime/log.h"

namespace hx {

namespace fs = std::filesystem;

namespace {

const Logger log("loginitem");

constexpr std::string_view kGroup = "[Desktop Entry]";

std::string entryFor(const fs::path& executable) {
  return std::string(kGroup) +
         "\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=Halvix\n"
         "Comment=Lets your paired devices reach this computer\n"
         "Exec=" +
         XdgAutostartLoginItem::execValue(executable) +
         "\n"
         "TryExec=" +
         DesktopEntry::escapedString(executable.string()) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

struct EntryKeys {
  bool hidden = false;
  std::optional<std::string> tryExec;
  std::optional<std::string> exec;
};

// The program of an Exec value as this item writes it (key-file escapes
// undone): a path, quoted when it must be, or the shell starting the path
// given as its last argument. Nothing for any other command line.
std::optional<std::string> programOfExec(std::string_view exec) {
  const auto arguments = DesktopEntry::execArguments(exec);
  if (!arguments) return std::nullopt;
  if (arguments->size() == 1) return arguments->front();
  if (arguments->size() == 4 && (*arguments)[0] == "/bin/sh" && (*arguments)[1] == "-c") return (*arguments)[3];
  return std::nullopt;
}

// Reads "Hidden" and "TryExec" from the entry's main group; nothing when the
// text is not a desktop entry at all.
std::optional<EntryKeys> keysIn(std::string_view text) {
  if (!Unicode::isValidUtf8(text)) return std::nullopt;
  bool inGroup = false;
  bool sawGroup = false;
  EntryKeys keys;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // The main group must come before any other.
      if (!sawGroup && line != kGroup) return std::nullopt;
      inGroup = line == kGroup;
      sawGroup = true;
      continue;
    }
    if (!sawGroup) return std::nullopt;
    if (!inGroup) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key == "Hidden") keys.hidden = value == "true";
    if (key == "TryExec") keys.tryExec = DesktopEntry::unescapedString(value);
    if (key == "Exec") keys.exec = DesktopEntry::unescapedString(value);
  }
  if (!sawGroup) return std::nullopt;
  return keys;
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(fs::path config, fs::path executable)
    : file_(std::move(config) / "autostart" / kFileName), executable_(std::move(executable)) {}

fs::path XdgAutostartLoginItem::currentExecutable() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : self;
}

std::string XdgAutostartLoginItem::execValue(const fs::path& executable) {
  const std::string text = executable.string();
  if (!Unicode::isValidUtf8(text)) {
    throw LoginItemError("Couldn't name " + text + " in an autostart entry: the path is not UTF-8 text.");
  }
  // GLib looks the program up before it turns %% back into %, so a path
  // holding % would never be found; such a path starts through the shell,
  // as an argument the shell does not read (its $0).
  if (text.find('%') != std::string::npos) {
    return DesktopEntry::escapedString("/bin/sh -c " + DesktopEntry::quotedExecArgument("exec \"$0\"") + " " +
                                       DesktopEntry::quotedExecArgument(text));
  }
  return DesktopEntry::escapedString(DesktopEntry::quotedExecArgument(text));
}

LoginItemStatus XdgAutostartLoginItem::status() const {
  const fs::path folder = file_.parent_path();
  try {
    const Folder autostart = Folder::open(folder);
    if (!autostart.contains(kFileName)) return LoginItemStatus::absent;
    const Bytes bytes = autostart.read(kFileName);
    const auto keys = keysIn(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!keys) return LoginItemStatus::unreadable;
    return keys->hidden ? LoginItemStatus::hidden : LoginItemStatus::enabled;
  } catch (const FileError& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return LoginItemStatus::absent;
    log.warning("autostart entry " + file_.string() + " unreadable: " + e.what());
    return LoginItemStatus::unreadable;
  }
}

fs::path XdgAutostartLoginItem::program() const {
  try {
    const Folder autostart = Folder::open(file_.parent_path());
    if (!autostart.contains(kFileName)) return {};
    const Bytes bytes = autostart.read(kFileName);
    const auto keys = keysIn(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!keys) return {};
    if (keys->tryExec) return fs::path(*keys->tryExec);
    // An entry written before it had TryExec names its program in Exec.
    const auto program = keys->exec ? programOfExec(*keys->exec) : std::nullopt;
    return program ? fs::path(*program) : fs::path();
  } catch (const FileError&) {
    return {};
  }
}

bool XdgAutostartLoginItem::followMovedProgram() {
  if (executable_.empty() || status() != LoginItemStatus::enabled) return false;
  const fs::path named = program();
  if (named == executable_) return false;
  // Another copy's entry stays while that copy is there: it is the one the
  // person switched on.
  if (!named.empty() && ::access(named.c_str(), X_OK) == 0) return false;
  registerItem();
  return true;
}

void XdgAutostartLoginItem::registerItem() {
  const std::string entry = entryFor(executable_);
  try {
    // The base-directory rules ask 0700 for folders they make.
    createFolders(file_.parent_path(), 0700);
    replaceFile(file_, bytesOf(entry), 0644);
  } catch (const FileError& e) {
    throw LoginItemError(e.what());
  }
  log.info("autostart entry written: " + file_.string());
}

void XdgAutostartLoginItem::unregisterItem() {
  try {
    const Folder autostart = Folder::open(file_.parent_path());
    if (::unlinkat(autostart.fd(), kFileName, 0) != 0) {
      if (errno == ENOENT) return;
      throw FileError("remove", file_, errno);
    }
  } catch (const FileError& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return;
    throw LoginItemError(e.what());
  }
  log.info("autostart entry removed: " + file_.string());
}

}  // namespace hx
