#include "core/base/platform_file_error.h"

#include <utility>

namespace hx {

const char* PlatformFileError::text(Code code) {
  switch (code) {
    case Code::noSuchFile:
      return "The file doesn\u2019t exist.";
    case Code::fileReadUnknown:
      return "The file couldn\u2019t be opened.";
    case Code::fileReadNoPermission:
      return "The file couldn\u2019t be opened because you don\u2019t have permission to view it.";
    case Code::fileReadInvalidFileName:
      return "The file couldn\u2019t be opened because the file name is incorrect.";
    case Code::fileReadCorruptFile:
      return "The file couldn\u2019t be opened because it isn\u2019t in the correct format.";
    case Code::fileWriteUnknown:
      return "The file couldn\u2019t be saved.";
    case Code::fileWriteInvalidFileName:
      return "The file couldn\u2019t be saved because the file name is incorrect.";
    case Code::fileWriteFileExists:
      return "The file couldn\u2019t be saved because a file with the same name already exists.";
    case Code::userCancelled:
      return "The operation was cancelled.";
    case Code::featureUnsupported:
      return "The requested operation couldn\u2019t be completed because the feature is not supported.";
  }
  return "The file couldn\u2019t be opened.";
}

PlatformFileError::PlatformFileError(Code code, std::string detail)
    : Error(text(code)), code_(code), detail_(std::move(detail)) {}

}  // namespace hx
