// The media type a file's name suggests, as the desktop knows it (GIO's shared MIME database): what the
// page is told a granted file is, whether it was dropped or found in a watched folder.
#pragma once

#include <string>

namespace tarnwick::file_grants {

// Empty when the desktop cannot tell, or knows only "application/octet-stream": the page then decides by
// the extension, as a browser leaves a File's type empty. Safe on any thread.
std::string media_type_for(const std::string& name);

}  // namespace tarnwick::file_grants
