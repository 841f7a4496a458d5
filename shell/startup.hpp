#pragma once
// The program's start-up: address discovery, the banner, then the listener until a stop.

#include <string_view>

#include "shell/address_discovery.hpp"
#include "web/application.hpp"
#include "web/server.hpp"

inline constexpr std::string_view HOST_NAME = "Brelvo Vision HTTP Server";
inline constexpr unsigned short HOST_PORT = 4585;

namespace shell {

// The application object: made once with every hook, the error handler and the routes
// registered, then only read.
const web::Application& application();

// The listener's settings: HOST_NAME as Server header, the IPv4 wildcard, `port`.
web::ServerOptions server_options(unsigned short port);

// Discovery, banner, listener. Returns 1 when the port cannot be opened (described on standard
// error); otherwise serves until SIGINT or SIGTERM and ends the process with status 0.
int serve(const DiscoverySeams& seams, unsigned short port);

}  // namespace shell
