#include "api/inference.hpp"

#include <opencv2/core/mat.hpp>
#include <string>

#include "api/image_decoder.hpp"
#include "shell/console/console_log.hpp"
#include "web/http_error.hpp"
#include "shell/console/printable.hpp"

namespace api {
namespace {

ResultRecord annotation(int box_cx, int box_cy, int box_w, int box_h, const char* label,
                        double score, int rotation) {
    return {{"box_cx", box_cx}, {"box_cy", box_cy}, {"box_w", box_w},      {"box_h", box_h},
            {"label", label},   {"score", score},   {"rotation", rotation}};
}

}  // namespace

const FixedRecord& model_required_record() {
    static const FixedRecord record({{"message", "fail"}, {"result", "model_id required"}});
    return record;
}

const FixedRecord& classification_record() {
    static const FixedRecord record({{"message", "success"}, {"result", "NG"}, {"score", 0.987}});
    return record;
}

const FixedRecord& detection_record() {
    static const FixedRecord record(
        {{"message", "success"},
         {"result", nullptr},
         {"annotations",
          {annotation(150, 150, 100, 100, "apple", 0.964, -45),
           annotation(550, 550, 100, 100, "car", 1.0, 0),
           annotation(350, 350, 150, 150, "mobilephone", 0.886, 135)}}});
    return record;
}

const FixedRecord& no_method_record() {
    static const FixedRecord record({{"message", "no method"}, {"result", nullptr}});
    return record;
}

const FixedRecord& post(web::Request& request, std::string_view m_method) {
    const web::Form& parameters = request.form();
    std::optional<std::string_view> model_id = parameters.first("model_id");

    // Shown whole, escaped, straight into the record: no copy of the value is made.
    VondoMessage(console::Composed([&](console::RecordText& out) {
        out.append("model_id: ");
        if (model_id) {
            console::append_printable(out, *model_id);
        } else {
            out.append(console::null_marker);
        }
    }));
    if (!model_id) {
        VondoMessage("model_id is not set");
        return model_required_record();
    }

    const web::FilePart* image = parameters.file("image");
    if (!image) throw web::bad_request("The form has no file part named 'image'.");
    // The picture itself is not looked at: decoding counts only through a refusal.
    cv::Mat img = decode_image(image->content, request.in_place);
    (void)img;

    if (m_method == "CLS") return classification_record();
    if (m_method == "DET") return detection_record();
    return no_method_record();
}

}  // namespace api
