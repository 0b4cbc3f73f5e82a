// Which pages may call the bridge, as a table of requests.
#include "bridge/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::bridge {
namespace {

// The key the bridge expects, 32 characters long. The table's wrong keys are variations on it.
const std::string key = "0123456789abcdef0123456789abcdef";
// A release build knows the app's own origin alone, while a development build also accepts the dev
// server, port included. Rows choose between the two, so one request can be tried against both.
const OwnPages release{"tarnwick://localhost", ""};
const OwnPages development{"tarnwick://localhost", "http://localhost:1420"};

// The call the app's own page makes; each case changes one thing.
CallRequest own_call() {
  // This baseline must itself be admitted, which the table's first row checks. Without that, a
  // refusal further down could come from the baseline and not from the change the row makes.
  return {.from_app_view = true,
          .view_uri = "tarnwick://localhost/",
          .method = "POST",
          .origin = "tarnwick://localhost",
          .key = key};
}

// `pages` points at one of the two constants above, and `what` is the text a failing row prints.
struct Case {
  const char* what;
  const OwnPages* pages;
  CallRequest request;
  bool admitted;
};

// Starts from a fresh baseline each time, so a change made for one row cannot leak into another.
// The change must take the request by reference, as the R alias does; taken by value, its edits
// would be lost.
template <class Change>
CallRequest own_call_with(Change change) {
  CallRequest request = own_call();
  change(request);
  return request;
}

TEST(CallAdmission, OnlyTheAppsOwnPageWithItsKey) {
  using R = CallRequest&;
  const std::vector<Case> cases = {
      {"the own page", &release, own_call(), true},
      {"the own page at a client-side route", &release,
       own_call_with([](R r) { r.view_uri = "tarnwick://localhost/patients/42?tab=files#top"; }), true},
      {"the own page at its bare origin", &release, own_call_with([](R r) { r.view_uri = "tarnwick://localhost"; }),
       true},
      {"no Origin, own page in the view", &release, own_call_with([](R r) { r.origin.reset(); }), true},

      {"a foreign origin", &release, own_call_with([](R r) { r.origin = "https://evil.example"; }), false},
      {"the opaque origin \"null\"", &release, own_call_with([](R r) { r.origin = "null"; }), false},
      {"a look-alike origin", &release, own_call_with([](R r) { r.origin = "tarnwick://localhost.evil"; }), false},
      {"the origin with a port", &release, own_call_with([](R r) { r.origin = "tarnwick://localhost:80"; }), false},
      {"an empty origin", &release, own_call_with([](R r) { r.origin = ""; }), false},
      {"a file:// page in the view, no Origin", &release, own_call_with([](R r) {
         r.view_uri = "file:///home/user/page.html";
         r.origin.reset();
       }),
       false},
      {"a file:// page in the view sending \"null\"", &release, own_call_with([](R r) {
         r.view_uri = "file:///home/user/page.html";
         r.origin = "null";
       }),
       false},
      {"a foreign view URI, own Origin", &release, own_call_with([](R r) { r.view_uri = "https://evil.example/"; }),
       false},
      {"a look-alike view URI", &release, own_call_with([](R r) { r.view_uri = "tarnwick://localhost.evil/"; }), false},
      {"a view URI with credentials", &release, own_call_with([](R r) { r.view_uri = "tarnwick://localhost@evil/"; }),
       false},
      {"no page in the view yet", &release, own_call_with([](R r) { r.view_uri.reset(); }), false},
      {"another web view", &release, own_call_with([](R r) { r.from_app_view = false; }), false},

      {"the dev server's page in a development build", &development, own_call_with([](R r) {
         r.view_uri = "http://localhost:1420/";
         r.origin = "http://localhost:1420";
       }),
       true},
      {"the dev server's origin in a release build", &release, own_call_with([](R r) {
         r.view_uri = "http://localhost:1420/";
         r.origin = "http://localhost:1420";
       }),
       false},
      {"a look-alike of the dev server", &development, own_call_with([](R r) {
         r.view_uri = "http://localhost:14200/";
         r.origin = "http://localhost:14200";
       }),
       false},
      {"another localhost page in a development build", &development, own_call_with([](R r) {
         r.view_uri = "http://localhost:8787/";
         r.origin = "http://localhost:8787";
       }),
       false},

      {"a GET", &release, own_call_with([](R r) { r.method = "GET"; }), false},
      {"no key", &release, own_call_with([](R r) { r.key.reset(); }), false},
      {"a wrong key", &release, own_call_with([](R r) { r.key = "f123456789abcdef0123456789abcdef"; }), false},
      {"the key cut short", &release, own_call_with([](R r) { r.key = std::string_view(key).substr(0, 31); }), false},
      {"the key with more after it", &release, own_call_with([](R r) {
         static const std::string longer = key + "0";
         r.key = longer;
       }),
       false},
      {"an empty key", &release, own_call_with([](R r) { r.key = ""; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(admits_call(*c.pages, key, c.request), c.admitted) << c.what;

  // Before the first page got its key nothing is admitted, not even a call with an empty key.
  EXPECT_FALSE(admits_call(release, "", own_call_with([](R r) { r.key = ""; })));
}

}  // namespace
}  // namespace tarnwick::bridge
