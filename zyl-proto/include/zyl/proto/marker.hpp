// Marker lines on standard error carry text from brains, peers and child
// programs. Such text goes through escape() first, so it can neither start a
// line of its own nor put raw control bytes on the terminal or the log.
#pragma once

#include <string>
#include <string_view>

namespace zyl::marker {

// The text with every control character written as an escape: "\n", "\r",
// "\t", "\0" and "\xNN" for the other C0 controls and DEL, "\u0080".."\u009F"
// for the C1 controls (as UTF-8), and "\\" for a backslash, so the escaped
// text reads back unambiguously. Everything else is kept byte for byte.
std::string escape(std::string_view text);

}  // namespace zyl::marker
