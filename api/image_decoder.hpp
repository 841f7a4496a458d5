#pragma once
// Decoding of uploaded pictures with OpenCV, keeping the picture's own channels, alpha and
// depth: only in the accepted formats (api/picture_format.hpp), and within memory budgets
// checked against the picture's header before any decoder runs.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "api/decode_budget.hpp"
#include "api/picture_header.hpp"
#include "web/metrics.hpp"

namespace cv {
class Mat;
}

namespace api {

// A compressed upload can claim a picture far larger than itself (a few hundred bytes of JPEG
// header can claim gigabytes): a picture whose decoded matrix would take more than this is
// refused from its header. 64 megapixels of 8-bit RGBA, or 8192 x 8192 of 8-bit BGR, fit.
// OpenCV's allocator refuses any larger matrix as well, should a header mislead the estimate.
inline constexpr std::uint64_t max_decoded_bytes = std::uint64_t{256} << 20;

// What all decodes running at once may take at most: their matrices and their codecs' own
// buffers, as estimated from their headers. The process sizes its budget within this from the
// memory it is given (size_decoding_budget). A single decode estimated beyond the budget is
// refused; one that does not fit beside those in progress waits for room, then is answered 503
// with Retry-After.
inline constexpr std::uint64_t max_decoding_bytes = std::uint64_t{1} << 30;

// The work a decode may take is bounded too: see decode_work_bound (api/picture_header.hpp).
inline constexpr std::chrono::milliseconds max_decoding_wait{2000};
inline constexpr std::string_view retry_after_seconds = "1";

// Makes OpenCV's process-wide matrix allocator the one that refuses matrices beyond
// max_decoded_bytes. Called at start-up, before anything is decoded: the allocator is the
// process's, not a decode's, and swapping it while matrices are made would race with them.
// Calling it again changes nothing.
void bound_decoded_matrices();

// Sets the total of the one decoding budget, at most max_decoding_bytes. Only before the budget
// is first used: afterwards it throws std::logic_error, since decodes are charged to it.
void size_decoding_budget(std::uint64_t total_bytes);

// The one budget every decode of the process is charged to: max_decoding_bytes unless sized
// before its first use.
DecodeBudget& decoding_budget();

// From now on, the time each decoder run takes and the uploads the decoding budget turns away
// are counted in `metrics` (image_decode_duration_seconds, refusals for "decode_budget").
// Called once, while the application is made; `metrics` must outlive every decode.
void report_decodes_to(web::Metrics& metrics);

// cv::imdecode with IMREAD_UNCHANGED over the bytes, without copying them. Bytes in no
// accepted format give an empty matrix without reaching a decoder, and so do pictures whose
// header this service cannot read, and bytes the decoder cannot read. An empty buffer, a
// picture beyond the budgets or the work bound, or a codec failure throw (cv::Exception); no
// room in the budget in time throws web::HttpError 503. `in_place`: on a connection's own
// thread (web::Request::in_place), where it does not wait for room.
cv::Mat decode_image(std::string_view bytes, bool in_place = false);

}  // namespace api
