#pragma once
// Finding a multipart delimiter ("\r\n--boundary") in a body. It is the one pass over every
// byte of an upload that the service makes itself, and it must stay linear whatever the body
// holds: a body of nothing but CRs, or of near misses of the delimiter, costs about what a
// picture of its size does.

#include <cstddef>
#include <string_view>

namespace web {

// The first occurrence of `delimiter` at or after `from`, or npos. The delimiter's first byte
// must not occur again in it (a boundary holds no CR): a partial match can then never hide the
// start of another, which is what keeps every search here linear in the body.
//
// Where the processor has AVX2, 64 positions at a time are tested for the first two bytes and
// the last one at once, and only the positions all three match are compared; elsewhere, and for
// the tail a block does not cover, the byte-wise search below.
std::size_t find_delimiter(std::string_view body, std::string_view delimiter, std::size_t from);

namespace detail {

// Byte-wise: memchr to each occurrence of the first byte, then a comparison. On a compressed
// picture that is a call every 256 bytes or so; on a body of CRs, a call a byte.
std::size_t find_delimiter_bytewise(std::string_view body, std::string_view delimiter,
                                    std::size_t from);

}  // namespace detail
}  // namespace web
