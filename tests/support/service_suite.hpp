#pragma once
// A test suite sharing one running service, started before its first test and stopped after
// its last, and the result bodies the service answers.

#include <gtest/gtest.h>

#include <string>

#include "support/live_server.hpp"

namespace testing_support {

class ServiceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = serve_service().release(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static unsigned short port() { return server_->port(); }

private:
    inline static LiveServer* server_ = nullptr;
};

namespace bodies {

inline const std::string model_required =
    "{\"message\":\"fail\",\"result\":\"model_id required\"}\n";
inline const std::string classification =
    "{\"message\":\"success\",\"result\":\"NG\",\"score\":0.987}\n";
inline const std::string detection =
    "{\"annotations\":["
    "{\"box_cx\":150,\"box_cy\":150,\"box_h\":100,\"box_w\":100,\"label\":\"apple\","
    "\"rotation\":-45,\"score\":0.964},"
    "{\"box_cx\":550,\"box_cy\":550,\"box_h\":100,\"box_w\":100,\"label\":\"car\","
    "\"rotation\":0,\"score\":1.0},"
    "{\"box_cx\":350,\"box_cy\":350,\"box_h\":150,\"box_w\":150,\"label\":"
    "\"mobilephone\",\"rotation\":135,\"score\":0.886}],"
    "\"message\":\"success\",\"result\":null}\n";
inline const std::string no_method = "{\"message\":\"no method\",\"result\":null}\n";

}  // namespace bodies
}  // namespace testing_support
