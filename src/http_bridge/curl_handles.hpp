// One owner type per libcurl handle, so no code path frees one by hand.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace tarnwick::http_bridge {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends one line to a curl_slist owned by `list`; false when out of memory.
inline bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  // A list with items keeps its first one; an empty list starts with the new item.
  if (!list) list.reset(grown);
  return true;
}

}  // namespace tarnwick::http_bridge
