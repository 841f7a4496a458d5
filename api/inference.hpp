#pragma once
// The inference endpoint: a model named in a form, an uploaded image decoded, and the fixed
// sample result of a classification ("CLS") or a detection ("DET").

#include <string_view>

#include "api/result_record.hpp"
#include "web/request.hpp"

namespace api {

// POST "/api/<m_method>". Throws web::HttpError 400 when a model is named but the form has no
// `image` file part; a decoder failure propagates as an unexpected failure.
const FixedRecord& post(web::Request& request, std::string_view m_method);

// The sample results never change: each is encoded once, on first use.
const FixedRecord& model_required_record();
const FixedRecord& classification_record();
const FixedRecord& detection_record();
const FixedRecord& no_method_record();

}  // namespace api
