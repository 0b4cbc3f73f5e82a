// The "plugin:http|..." commands: fetch through the host with an allow-list and one cookie jar.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge.hpp"
#include "file_grants/access.hpp"
#include "file_grants/grants.hpp"
#include "http_bridge/engine.hpp"
#include "http_bridge/url.hpp"

namespace tarnwick::http_bridge {

struct ModuleOptions {
  // A granted file whose open or read makes no progress this long fails its upload ("File could not be read").
  std::chrono::milliseconds file_stall_limit = file_grants::default_stall_limit;
  // The desktop's proxy for a URL (empty: GIO's proxy resolver). It may block; it is called off the engine's
  // thread.
  std::function<std::optional<std::string>(const Url&)> desktop_proxy;
  // Hears how the page's queued uploads go, to keep their rows on disk.
  std::shared_ptr<UploadListener> uploads;
  // Told on the engine's thread whenever "some upload is on the wire" changes (see EngineSettings).
  std::function<void(bool sending)> on_sending;
  // Certificate authorities trusted in place of the system's; only tests set it.
  std::string ca_file;
};

// `own_origin` is the Origin sent for requests made by the app's own pages ("tarnwick://localhost");
// `grants` are the files the user chose, which a request body may send from disk.
std::shared_ptr<bridge::Module> make_module(const std::string& own_origin,
                                            std::shared_ptr<file_grants::GrantTable> grants = nullptr,
                                            ModuleOptions options = {});

}  // namespace tarnwick::http_bridge
