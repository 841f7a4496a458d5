// How well the decode-work estimate follows the time decoders really take: for pictures of
// every accepted format, everyday ones and ones made to be dear to decode, the estimate in work
// units (api::PictureLayout::decode_work), the bound the service holds it to, and the bare
// codec's time (median of five decodes on one thread). The ratio of time to units is the
// nanoseconds a unit costs on this machine; the estimate is meant to be about 1 and never
// far below it where the work does not follow the bytes sent.
//
//   decode_work            # prints one line per picture

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "api/image_decoder.hpp"
#include "api/picture_format.hpp"
#include "api/picture_header.hpp"
#include "support/picture_fixtures.hpp"
#include "support/work_fixtures.hpp"

namespace {
using namespace testing_support::pictures;

double median_decode_ns(const std::string& bytes) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        const auto began = std::chrono::steady_clock::now();
        const cv::Mat decoded = cv::imdecode(
            cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data())),
            cv::IMREAD_UNCHANGED);
        const auto ended = std::chrono::steady_clock::now();
        if (decoded.empty()) return -1;
        times.push_back(std::chrono::duration<double, std::nano>(ended - began).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string encoded(const cv::Mat& picture, const char* extension, std::vector<int> params = {}) {
    std::vector<uchar> out;
    cv::imencode(extension, picture, out, params);
    return std::string(out.begin(), out.end());
}

}  // namespace

int main() {
    cv::setNumThreads(1);
    cv::Mat colour(1080, 1920, CV_8UC3);
    cv::RNG(3).fill(colour, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::Mat grey(1080, 1920, CV_8UC1);
    cv::RNG(4).fill(grey, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    const cv::Mat flat(1080, 1920, CV_8UC3, cv::Scalar(40, 90, 200));
    const std::vector<std::pair<const char*, std::string>> pictures = {
        {"JPEG 1080p noise", encoded(colour, ".jpg")},
        {"JPEG 1080p flat", encoded(flat, ".jpg")},
        {"JPEG 1080p grey noise", encoded(grey, ".jpg")},
        {"JPEG progressive 1080p noise", encoded(colour, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"JPEG progressive 1080p flat", encoded(flat, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"JPEG progressive grey noise", encoded(grey, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"JPEG 1024 sq, 16 refinement scans", refinement_scan_jpeg(1024, 1024, 16)},
        {"JPEG 1024 sq, 200 refinement scans", refinement_scan_jpeg(1024, 1024, 200)},
        {"JPEG 4096 sq, 2000 refinement scans", refinement_scan_jpeg(4096, 4096, 2000)},
        {"PNG 1080p noise", encoded(colour, ".png")},
        {"PNG 1080p flat", encoded(flat, ".png")},
        {"TIFF 1080p noise", encoded(colour, ".tiff")},
        {"TIFF 1080p flat", encoded(flat, ".tiff")},
        {"TIFF 7,800 one-row strips", many_strip_tiff(2, 7800)},
        {"TIFF 100,000 one-row strips", many_strip_tiff(2, 100000)},
        {"WebP 1080p noise", encoded(colour, ".webp")},
        {"WebP 1080p flat", encoded(flat, ".webp")},
        {"WebP lossless 1080p flat", encoded(flat, ".webp", {cv::IMWRITE_WEBP_QUALITY, 101})},
        {"BMP 1080p", encoded(colour, ".bmp")},
        {"PPM 1080p", encoded(colour, ".ppm")},
    };
    std::printf("%-38s %10s %12s %12s %12s %9s %s\n", "picture", "bytes", "units", "bound",
                "decode ns", "ns/unit", "verdict");
    for (const auto& [label, bytes] : pictures) {
        const api::PictureHeader header =
            api::read_picture_header(api::sniff_picture_format(bytes), bytes);
        if (header.status != api::HeaderStatus::read) {
            std::printf("%-38s unreadable header\n", label);
            continue;
        }
        const std::uint64_t units = header.layout.decode_work();
        const std::uint64_t bound = api::decode_work_bound(header.layout);
        const double ns = median_decode_ns(bytes);
        std::printf("%-38s %10zu %12llu %12llu %12.0f %9.2f %s\n", label, bytes.size(),
                    static_cast<unsigned long long>(units),
                    static_cast<unsigned long long>(bound), ns, ns / static_cast<double>(units),
                    units > bound ? "refused" : "decoded");
    }
    return 0;
}
