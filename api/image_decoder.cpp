#include "api/image_decoder.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>

#include "api/picture_format.hpp"
#include "api/picture_header.hpp"
#include "web/http_error.hpp"

namespace api {
namespace {

std::string mebibytes(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); }

// OpenCV's own allocator, refusing any matrix beyond max_decoded_bytes. Matrices it allocates
// are released by the standard allocator they record as their owner.
class BoundedAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        if (!data) {
            std::uint64_t bytes = CV_ELEM_SIZE(type);
            for (int i = 0; i < dims; ++i) {
                auto extent = static_cast<std::uint64_t>(sizes[i]);
                if (extent != 0 && bytes > max_decoded_bytes / extent) {
                    bytes = max_decoded_bytes + 1;
                    break;
                }
                bytes *= extent;
            }
            if (bytes > max_decoded_bytes) {
                CV_Error(cv::Error::StsNoMem, "decoded picture would take more than " +
                                                  mebibytes(max_decoded_bytes) + " MiB");
            }
        }
        return standard_->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData* data, cv::AccessFlag flags,
                  cv::UMatUsageFlags usage) const override {
        return standard_->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData* data) const override { standard_->deallocate(data); }

private:
    cv::MatAllocator* standard_ = cv::Mat::getStdAllocator();
};

cv::Mat imdecode_view(std::string_view bytes) {
    // A view of the upload, not a copy: imdecode only reads it.
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1,
                         const_cast<char*>(bytes.data()));
    return cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
}

// What the decode of an upload in `format` is charged; throws when it is beyond the budgets.
std::uint64_t charge_for(PictureFormat format, const PictureLayout& layout) {
    const std::string picture =
        std::string(format_name(format)) + " picture of " + std::to_string(layout.width) + " x " +
        std::to_string(layout.height) + " x " + std::to_string(layout.channels) +
        " channel(s) of " + std::to_string(layout.bytes_per_sample) + " byte(s)";
    if (layout.matrix_bytes() > max_decoded_bytes) {
        CV_Error(cv::Error::StsNoMem, "a decoded " + picture + " would take " +
                                          mebibytes(layout.matrix_bytes()) + " MiB, more than " +
                                          mebibytes(max_decoded_bytes) + " MiB");
    }
    const std::uint64_t budget = decoding_budget().total_bytes();
    if (layout.decode_bytes() > budget) {
        CV_Error(cv::Error::StsNoMem, "decoding a " + picture + " would take " +
                                          mebibytes(layout.decode_bytes()) +
                                          " MiB, more than the " + mebibytes(budget) +
                                          " MiB all decodes may take at once");
    }
    if (layout.decode_work() > decode_work_bound(layout)) {
        CV_Error(cv::Error::StsOutOfRange,
                 "decoding a " + picture + " would take an estimated " +
                     std::to_string(layout.decode_work() >> 20) + " Mi work units, more than the " +
                     std::to_string(decode_work_bound(layout) >> 20) +
                     " Mi a picture of its size may take");
    }
    return layout.decode_bytes();
}

struct DecodeReport {
    web::Metrics* metrics;
    web::Histogram* seconds;
    std::size_t refusal;
};
std::atomic<const DecodeReport*> decode_report{nullptr};

web::HttpError service_unavailable() {
    return web::HttpError(503,
                          "Too many pictures are being decoded at the moment; try again shortly.",
                          {{"Retry-After", std::string(retry_after_seconds)}});
}

}  // namespace

void bound_decoded_matrices() {
    static BoundedAllocator allocator;
    static std::once_flag once;
    std::call_once(once, [] { cv::Mat::setDefaultAllocator(&allocator); });
}

void report_decodes_to(web::Metrics& metrics) {
    static const DecodeReport report{
        &metrics,
        &metrics.histogram("image_decode_duration_seconds",
                           "Time the image decoder takes for one upload, from its bytes to the "
                           "decoded picture."),
        metrics.refusal_reason("decode_budget")};
    decode_report.store(&report, std::memory_order_release);
}

namespace {
std::atomic<std::uint64_t> decoding_total{max_decoding_bytes};
std::atomic<bool> decoding_budget_made{false};
}  // namespace

void size_decoding_budget(std::uint64_t total_bytes) {
    if (decoding_budget_made.load()) {
        throw std::logic_error("the decoding budget is sized before its first use");
    }
    decoding_total.store(std::clamp<std::uint64_t>(total_bytes, 1, max_decoding_bytes));
}

DecodeBudget& decoding_budget() {
    static DecodeBudget budget = [] {
        decoding_budget_made.store(true);
        return DecodeBudget(decoding_total.load(), max_decoding_wait);
    }();
    return budget;
}

cv::Mat decode_image(std::string_view bytes, bool in_place) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        CV_Error(cv::Error::StsOutOfRange, "upload too large for the decoder");
    }
    // An empty buffer is what the decoder refuses: let it.
    if (bytes.empty()) return imdecode_view(bytes);

    const PictureFormat format = sniff_picture_format(bytes);
    if (format == PictureFormat::none) return cv::Mat();
    // A header this service cannot read is not decoded, whatever the codec would make of it:
    // what a picture costs is known only from a header read, and a codec that reads past what
    // stopped our reader (a stray byte between segments, say) would decode a picture whose
    // cost nobody checked. Such bytes are answered as bytes in no known format.
    const PictureHeader header = read_picture_header(format, bytes);
    if (header.status != HeaderStatus::read) return cv::Mat();
    const std::uint64_t charge = charge_for(format, header.layout);
    const DecodeReport* report = decode_report.load(std::memory_order_acquire);
    // On a connection's own thread a wait would hold up its other connections: a small
    // picture is decoded there only when the budget had room a moment before, and should the
    // room be gone by now, it is turned away at once.
    auto reservation = in_place ? decoding_budget().try_reserve(charge)
                                                : decoding_budget().reserve(charge);
    if (!reservation) {
        if (report) report->metrics->refused(report->refusal);
        throw service_unavailable();
    }
    const auto began = std::chrono::steady_clock::now();
    cv::Mat decoded = imdecode_view(bytes);
    if (report) report->seconds->observe(std::chrono::steady_clock::now() - began);
    return decoded;
}

}  // namespace api
