#pragma once
// UTF-8 well-formedness, shared by the form decoders (which replace what is ill-formed) and the
// printing of request text (which escapes it).

#include <cstddef>
#include <string_view>

namespace web {

// The length of the well-formed UTF-8 sequence starting at text[pos], or 0 when there is none.
// On 0, `invalid` is set to the length of the maximal subpart to replace: the longest prefix
// that could still have begun a well-formed sequence, and never less than one byte.
std::size_t well_formed(std::string_view text, std::size_t pos, std::size_t& invalid);

}  // namespace web
