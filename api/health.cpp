#include "api/health.hpp"

namespace api {

ResultRecord default_(const web::Request&) { return {{"result", "api"}, {"message", "running"}}; }

ResultRecord get(const web::Request&, std::string_view m_method) {
    if (m_method == "status") return {{"result", "status"}, {"message", "im ok"}};
    return {{"result", "fail"}, {"message", "wrong request"}};
}

}  // namespace api
