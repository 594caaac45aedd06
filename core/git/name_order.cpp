#include "core/git/name_order.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <memory>
#include <string_view>

namespace hx::detail {
namespace {

// Tertiary strength puts case and width after every other difference; numeric
// collation reads digit runs as numbers. A collator per thread: comparing
// needs no lock then.
const icu::Collator* nameCollator() {
  thread_local const std::unique_ptr<icu::Collator> collator = [] {
    // The C locale reaches ICU as en_US_POSIX, whose collation is byte order:
    // not a person's order, so the root collation stands in for it.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !made) {
      status = U_ZERO_ERROR;
      made.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (made) {
      made->setStrength(icu::Collator::TERTIARY);
      made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    return made;
  }();
  return collator.get();
}

}  // namespace

bool namesInOrder(std::string_view a, std::string_view b) {
  const icu::Collator* collator = nameCollator();
  if (collator == nullptr) return a < b;
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result =
      collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                            icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a < b;
  return result == UCOL_LESS;
}

}  // namespace hx::detail
