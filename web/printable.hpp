#pragma once
// Text from a request made safe to print on a console: control characters (C0, DEL and C1)
// become \n, \r, \t, \xNN or \u00NN escapes, the backslash is doubled (and the double quote
// escaped inside quotes), bytes that are not UTF-8 become \xNN; other text, beyond ASCII too,
// is kept as it is. Such text can neither forge a line of output nor drive a terminal.

#include <string>
#include <string_view>

namespace web {

void append_printable(std::string& out, std::string_view text, bool quoted = false);

// "\x1b" (prefix 'x', 2 digits) or "\u0085" (prefix 'u', 4 digits), lower-case hex.
void append_hex_escape(std::string& out, char prefix, unsigned value, int digits);

}  // namespace web
