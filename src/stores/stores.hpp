// The "plugin:store|..." commands: named JSON key-value stores in the application data folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "bridge/bridge.hpp"

namespace tarnwick::stores {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.
std::filesystem::path data_folder(const std::string& identifier);

std::shared_ptr<bridge::Module> make_module(std::filesystem::path data_folder);

}  // namespace tarnwick::stores
