#pragma once

// The file-system error codes that Halvix's stores and the Codex clients
// report to their callers and, through them, to devices: a small closed set,
// each with its number and the sentence shown for it.

#include <string>

#include "core/base/error.h"

namespace hx {

class PlatformFileError : public Error {
 public:
  // The numbers are part of what devices and logs see; never renumber.
  enum class Code : int {
    noSuchFile = 4,
    fileReadUnknown = 256,
    fileReadNoPermission = 257,
    fileReadInvalidFileName = 258,
    fileReadCorruptFile = 259,
    fileWriteUnknown = 512,
    fileWriteInvalidFileName = 514,
    fileWriteFileExists = 516,
    userCancelled = 3072,
    featureUnsupported = 3328,
  };

  // `detail` says what failed and where, for the log; what() is the
  // sentence of the code.
  explicit PlatformFileError(Code code, std::string detail = {});

  Code code() const { return code_; }
  int number() const { return static_cast<int>(code_); }
  const std::string& detail() const { return detail_; }

  // The sentence shown for a code.
  static const char* text(Code code);

 private:
  Code code_;
  std::string detail_;
};

}  // namespace hx
