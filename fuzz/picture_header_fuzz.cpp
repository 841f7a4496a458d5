// Fuzzes the picture header readers. Every reader runs on the input whatever its first bytes
// say (each must stay within the bytes and never crash); then the reader the format gate picks
// estimates the decode, and where the estimate is small and within the work bound the real
// decoder runs too: the matrix it makes may never be larger than the estimate said.

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string_view>

#include "api/picture_format.hpp"
#include "api/picture_header.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// Decoding bigger estimates would only slow the fuzzer down; their bound is OpenCV's own.
constexpr std::uint64_t decoded_at_most = 16u << 20;

int quiet_opencv = [] {
    cv::setNumThreads(0);
    return 0;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (auto* reader : {api::read_png_header, api::read_jpeg_header, api::read_bmp_header,
                         api::read_tiff_header, api::read_webp_header, api::read_netpbm_header,
                         api::read_pam_header}) {
        const api::PictureHeader header = reader(bytes);
        if (header.status == api::HeaderStatus::read) {
            fuzz_check(header.layout.decode_bytes() >= header.layout.matrix_bytes(),
                       "the decode's estimate holds at least its matrix");
        }
    }
    const api::PictureFormat format = api::sniff_picture_format(bytes);
    if (format == api::PictureFormat::none) return 0;
    const api::PictureHeader header = api::read_picture_header(format, bytes);
    if (header.status != api::HeaderStatus::read || header.layout.matrix_bytes() > decoded_at_most) {
        return 0;
    }
    // The service refuses these before decoding; decoding them would only stall the fuzzer.
    if (header.layout.decode_work() > api::decode_work_bound(header.layout)) return 0;
    cv::Mat decoded;
    try {
        const cv::Mat buffer(1, static_cast<int>(size), CV_8UC1, const_cast<std::uint8_t*>(data));
        decoded = cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        return 0;
    }
    if (!decoded.empty()) {
        fuzz_check(decoded.total() * decoded.elemSize() <= header.layout.matrix_bytes(),
                   "the decoded matrix is no larger than the header's estimate");
    }
    return 0;
}
