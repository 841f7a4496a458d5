#include "api/health.hpp"

namespace api {

const FixedRecord& default_(const web::Request&) {
    static const FixedRecord running({{"result", "api"}, {"message", "running"}});
    return running;
}

const FixedRecord& get(const web::Request&, std::string_view m_method) {
    static const FixedRecord ok({{"result", "status"}, {"message", "im ok"}});
    static const FixedRecord wrong({{"result", "fail"}, {"message", "wrong request"}});
    return m_method == "status" ? ok : wrong;
}

}  // namespace api
