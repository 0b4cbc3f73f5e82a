#pragma once

#include "repository.hpp"

#include <httplib.h>

#include <mutex>
#include <ostream>
#include <string>

namespace demo {

// The service's HTTP face: the sign-in, session, organisation, patient and file endpoints the
// Tarnwick Uploader calls, over a Repository.
class DemoServer {
 public:
  // `log` gets one line per request: method, path and status, nothing else.
  DemoServer(Repository& repository, std::ostream& log);

  // Binds to `host`; port 0 picks a free one. Returns the port, or -1 when the address is taken.
  int bind(const std::string& host, int port);
  // Serves until stop(); false when serving could not start.
  bool listen();
  void stop();

 private:
  void add_routes();
  std::optional<Repository::SignedIn> signed_in(const httplib::Request& request) const;

  Repository& repository_;
  std::ostream& log_;
  std::mutex log_lock_;
  httplib::Server server_;
};

}  // namespace demo
