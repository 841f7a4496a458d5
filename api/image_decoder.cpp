#include "api/image_decoder.hpp"

#include <climits>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

namespace api {
namespace {

// OpenCV's own allocator, refusing any matrix beyond max_decoded_bytes. Matrices it allocates
// are released by the standard allocator they record as their owner.
class BoundedAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        if (!data) {
            std::size_t bytes = CV_ELEM_SIZE(type);
            for (int i = 0; i < dims; ++i) {
                auto extent = static_cast<std::size_t>(sizes[i]);
                if (extent != 0 && bytes > max_decoded_bytes / extent) {
                    bytes = max_decoded_bytes + 1;
                    break;
                }
                bytes *= extent;
            }
            if (bytes > max_decoded_bytes) {
                CV_Error(cv::Error::StsNoMem, "decoded picture would take more than " +
                                                  std::to_string(max_decoded_bytes >> 20) + " MiB");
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

void install_bounded_allocator() {
    static BoundedAllocator allocator;
    static std::once_flag once;
    std::call_once(once, [] { cv::Mat::setDefaultAllocator(&allocator); });
}

}  // namespace

cv::Mat decode_image(std::string_view bytes) {
    install_bounded_allocator();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        CV_Error(cv::Error::StsOutOfRange, "upload too large for the decoder");
    }
    // A view of the upload, not a copy: imdecode only reads it.
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1,
                         const_cast<char*>(bytes.data()));
    return cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
}

}  // namespace api
