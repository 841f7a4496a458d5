#pragma once
// Checks on a request's header block that the parser itself does not make: the framings that
// let requests be smuggled past a proxy, the Host rule, folded header lines and the empty lines
// a client may send before a request.

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "web/connection_types.hpp"
#include "web/http_error.hpp"

namespace web {

// Why a parsed header block must be refused (400), or nothing when it is acceptable:
// - a Transfer-Encoding other than one lone "chunked", next to a Content-Length, or in HTTP/1.0;
// - an HTTP/1.1 request without exactly one Host header, or any request with several.
std::optional<HttpError> header_refusal(
    const boost::beast::http::request_header<detail::RequestFields>& header);

// Watches a header block as its bytes arrive, before the parser has it whole. The parser waits
// for the block's closing empty line before it looks at anything, so a line that ends in a
// bare LF, or a request line without a version, would leave the client waiting for an answer
// until the header time-out: both are refused as soon as their line has arrived instead.
class HeaderBlockScan {
public:
    enum class Verdict {
        more,                 // the block goes on; nothing wrong so far
        complete,             // the block's closing empty line has arrived: block_size() bytes
        bare_line_feed,       // a line ended in LF without CR
        bad_request_line,     // the request line is not "method SP target SP HTTP/d.d"
        unsupported_version,  // HTTP/2 or later
    };

    // `block` holds the block's bytes from its first, and as many of the rest as arrived; the
    // scan goes on from where it ended last. The parser is to see the request line only once
    // it is whole (request_line_done): it judges a version before the line's end has come. A
    // request line of HTTP/1.x with x above 1 is served as HTTP/1.1 (RFC 9110, section 2.5):
    // its minor digit is rewritten in `block`.
    Verdict scan(char* block, std::size_t size);
    // The bytes before the scan's place were taken away from the block's front.
    void consumed(std::size_t bytes) {
        scanned_ = bytes < scanned_ ? scanned_ - bytes : 0;
        line_begin_ = bytes < line_begin_ ? line_begin_ - bytes : 0;
    }
    std::size_t block_size() const { return scanned_; }
    // The request line has arrived whole (and was judged).
    bool request_line_done() const { return request_line_done_; }
    // A line scanned so far begins with a blank or a tab: an obsolete folded line, which a
    // proxy in front may join differently.
    bool folded() const { return folded_; }
    void reset() { *this = HeaderBlockScan(); }

private:
    std::size_t scanned_ = 0;
    std::size_t line_begin_ = 0;  // where the line being scanned begins
    bool request_line_done_ = false;
    bool line_pending_ = false;  // the scan ended just after a line feed
    bool folded_ = false;
};

// Where a chunked body's framing stands at a chunk boundary: `pending` begins with the CRLF that
// closes the previous chunk's data (`after_data`), then the next chunk-size line, and for the
// last chunk the trailer section. The parser waits for a CRLF CRLF after the last chunk, so a
// line there that ends in a bare LF would leave the client waiting; and it is to see the last
// chunk only once its trailer section has arrived whole. `checked` keeps the place of the lines
// already seen good between calls over the same pending bytes.
enum class ChunkFraming {
    proceed,          // the parser may take what is pending
    last_incomplete,  // the last chunk's trailer section has not arrived whole
    bare_line_feed,   // a chunk-size or trailer line ends in LF without CR
};
ChunkFraming chunk_framing(std::string_view pending, bool after_data, std::size_t& checked);

// The length of the empty lines (CRLF or a lone LF) at the start of `bytes`, which are ignored
// before a request line. A trailing lone CR is not counted: its LF may still come.
std::size_t leading_empty_lines(std::string_view bytes);

}  // namespace web
