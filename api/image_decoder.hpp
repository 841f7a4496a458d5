#pragma once
// Decoding of uploaded pictures with OpenCV, keeping the picture's own channels, alpha and
// depth, with a bound on the memory one decoded picture may take.

#include <cstddef>
#include <string_view>

namespace cv {
class Mat;
}

namespace api {

// A compressed upload can claim a picture far larger than itself (a few hundred KB of PNG can
// unfold into gigabytes): a decoded matrix beyond this is refused before it is allocated.
inline constexpr std::size_t max_decoded_bytes = std::size_t{1} << 30;

// cv::imdecode with IMREAD_UNCHANGED over the bytes, without copying them. Bytes in no known
// format give an empty matrix; an empty buffer, a picture beyond the limit or a codec failure
// throw (cv::Exception).
cv::Mat decode_image(std::string_view bytes);

}  // namespace api
