/*
 * Looks up form entries by linear scan, handing out views into the form, not copies.
 */
#include "web/form.hpp"

namespace web {

std::optional<std::string_view> Form::first(std::string_view name) const {
    for (const auto& field : fields) {
        // A field sent empty gives an empty view, not nullopt.
        if (field.name == name) return std::string_view(field.value);
    }
    return std::nullopt;
}

const FilePart* Form::file(std::string_view name) const {
    for (const auto& part : files) {
        // Dangles once `files` reallocates or the form is destroyed.
        if (part.name == name) return &part;
    }
    return nullptr;
}

}  // namespace web
