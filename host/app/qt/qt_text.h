#pragma once

#include <QString>

#include <string>

namespace hx {

// Texts of the view rules (UTF-8) as Qt shows them.
inline QString toQString(const std::string& text) { return QString::fromStdString(text); }

}  // namespace hx
