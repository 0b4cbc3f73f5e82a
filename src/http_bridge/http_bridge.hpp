// The "plugin:http|..." commands: fetch through the host with an allow-list and one cookie jar.
#pragma once

#include <memory>
#include <string>

#include "bridge/bridge.hpp"
#include "file_grants/grants.hpp"
#include "http_bridge/engine.hpp"

namespace tarnwick::http_bridge {

// `own_origin` is the Origin sent for requests made by the app's own pages ("tarnwick://localhost");
// `grants` are the files the user chose, which a request body may send from disk; `uploads` hears how the
// page's queued uploads go, to keep their rows on disk.
std::shared_ptr<bridge::Module> make_module(const std::string& own_origin,
                                            std::shared_ptr<file_grants::GrantTable> grants = nullptr,
                                            std::shared_ptr<UploadListener> uploads = nullptr);

}  // namespace tarnwick::http_bridge
