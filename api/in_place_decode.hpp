#pragma once
// Which uploads are decoded on the connection's own thread instead of the worker pool. The hop
// to the pool and back (a queue, a futex wake-up, two context switches, a post back to the
// connection) costs about 20 us of CPU a request: for a small picture, a large part of the
// price of its whole request.

#include <cstdint>
#include <string_view>

#include "web/request.hpp"

namespace api {

// What a decode costs follows what it writes: the decoded matrix and the codec's own buffers.
// Measured on this service's 2-core machines under load, a picture of 64 KiB of those (256x256
// grey, 147x147 BGR, 128x128 BGRA) decodes in 0.2 to 0.35 ms as PNG, JPEG or TIFF, a 64x64 BGR
// PNG in about 0.03 ms, while 256x256 BGR (192 KiB) takes 0.8 ms and 256x256 16-bit BGRA
// (512 KiB) 1.8 ms. Holding the other connections of an I/O thread for a third of a millisecond
// at most is cheaper than the hop; anything larger goes to the pool. The bound holds once
// compressed text, ICC profiles and repeated JPEG scans, whose cost the header does not tell,
// are left out.
inline constexpr std::uint64_t max_in_place_decode_bytes = 64 * 1024;
// And its work (PictureLayout::decode_work): 256 Ki units, a quarter of a millisecond, which
// such a picture takes when its decode follows its size; a TIFF of many small strips, an
// interlaced PNG and the like, whose size alone does not tell, go to the pool beyond it.
inline constexpr std::uint64_t max_in_place_decode_work = 256 * 1024;

// Whether these bytes are a picture in an accepted format whose header reads whole and claims
// a picture within the bounds above, of a kind whose decode cost follows its size: not a JPEG
// of several scans, not a PNG with compressed text or an ICC profile. On success, `charge`
// (when given) is what its decode is charged to the decoding budget.
bool decodes_quickly(std::string_view bytes, std::uint64_t* charge = nullptr);

// The inference route's in-place test: the form's `image` file part decodes quickly and the
// decoding budget has room for it now. Every other request (no image part, a form that does
// not parse, a picture that is large, unreadable or in no accepted format) goes to the pool,
// whose handler answers it as usual.
bool inference_in_place(const web::Request& request);

}  // namespace api
