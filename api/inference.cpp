#include "api/inference.hpp"

#include <opencv2/core/mat.hpp>
#include <opencv2/imgcodecs.hpp>

#include <climits>
#include <stdexcept>
#include <string>

#include "shell/console_log.hpp"
#include "tracing/log_notation.hpp"
#include "web/http_error.hpp"

namespace api {
namespace {

ResultRecord annotation(int box_cx, int box_cy, int box_w, int box_h, const char* label,
                        double score, int rotation) {
    return {{"box_cx", box_cx}, {"box_cy", box_cy}, {"box_w", box_w},       {"box_h", box_h},
            {"label", label},   {"score", score},   {"rotation", rotation}};
}

// The decoded picture is not looked at: decoding counts only through a refusal.
void decode_image(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("image of " + std::to_string(bytes.size()) +
                                " bytes is beyond the decoder's reach");
    }
    // A view of the upload, not a copy: imdecode only reads it.
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1,
                         const_cast<char*>(bytes.data()));
    cv::Mat img = cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
    (void)img;
}

}  // namespace

ResultRecord model_required_record() {
    return {{"message", "fail"}, {"result", "model_id required"}};
}

ResultRecord classification_record() {
    return {{"message", "success"}, {"result", "NG"}, {"score", 0.987}};
}

ResultRecord detection_record() {
    return {{"message", "success"},
            {"result", nullptr},
            {"annotations",
             {annotation(150, 150, 100, 100, "apple", 0.964, -45),
              annotation(550, 550, 100, 100, "car", 1.0, 0),
              annotation(350, 350, 150, 150, "mobilephone", 0.886, 135)}}};
}

ResultRecord no_method_record() { return {{"message", "no method"}, {"result", nullptr}}; }

ResultRecord post(web::Request& request, std::string_view m_method) {
    const web::Form& parameters = request.form();
    std::optional<std::string_view> model_id = parameters.first("model_id");

    std::string line = "model_id: ";
    if (model_id) {
        tracing::append_log_text(line, *model_id);
    } else {
        line += shell::null_marker;
    }
    VondoMessage(line);
    if (!model_id) {
        VondoMessage("model_id is not set");
        return model_required_record();
    }

    const web::FilePart* image = parameters.file("image");
    if (!image) throw web::bad_request("The form has no file part named 'image'.");
    decode_image(image->content);

    if (m_method == "CLS") return classification_record();
    if (m_method == "DET") return detection_record();
    return no_method_record();
}

}  // namespace api
