// The cases of the page-host protocol (host_protocol.json) against the real host: the kept queue, the
// stores and the file grants' check, behind the real dispatcher and the app's own permission set, each case
// on a fresh state folder with real files granted as a drop grants them. Vitest runs the same cases
// against the page's fake host, so a fake that answers otherwise than the host fails there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <string>

#include "bridge/bridge.hpp"
#include "context/context.hpp"
#include "file_grants/folder_walk.hpp"
#include "file_grants/grants.hpp"
#include "file_grants/module.hpp"
#include "stores/stores.hpp"
#include "support/temp_folder.hpp"
#include "upload_queue/upload_queue.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using bridge::Answer;
using bridge::Json;
using namespace std::chrono_literals;

const Json& contract() {
  static const Json cases = [] {
    std::ifstream in(HOST_PROTOCOL_CASES);
    if (!in) throw std::runtime_error("cannot read " HOST_PROTOCOL_CASES);
    return Json::parse(in);
  }();
  return cases;
}

using tarnwick::testing::TempFolder;

// The host as the page reaches it: the modules the fake host stands in for, registered as `run` registers
// them, behind the permission set the app is built with.
class Host {
 public:
  Host()
      : queue_(std::make_shared<upload_queue::UploadQueue>(
            upload_queue::QueueFiles{folder_.path() / "state" / "upload-queue.db",
                                     folder_.path() / "data" / "upload-queue.json",
                                     folder_.path() / "state" / "file-grants.json"},
            grants_)),
        dispatcher_(context::build().value().grant) {
    fs::create_directories(folder_.path() / "data");
    dispatcher_.add_module("store", stores::make_module(folder_.path() / "data"));
    dispatcher_.add_module("file_grants", file_grants::make_module(grants_));
    dispatcher_.add_module("upload_queue", queue_);
  }
  ~Host() { dispatcher_.exit(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // A real file, granted as a drop grants it; answers the grant.
  std::string grant(const std::string& name, const std::string& content) {
    const fs::path file = folder_.path() / "home" / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    const auto walked = file_grants::walk_dropped({file.string()});
    if (walked.files.size() != 1) throw std::runtime_error("the walk did not find " + file.string());
    return grants_->add(walked.files[0].path, walked.files[0].stamp);
  }

  Answer call(const std::string& name, Json args) {
    bridge::Call call;
    call.name = name;
    call.args = std::move(args);
    call.caller.own_page = true;
    call.caller.origin = "tarnwick://localhost";
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    dispatcher_.dispatch(std::move(call), [answer](Answer a) { answer->set_value(std::move(a)); });
    if (future.wait_for(10s) != std::future_status::ready) return Answer::fail("no answer from " + name);
    return future.get();
  }

 private:
  TempFolder folder_;
  std::shared_ptr<file_grants::GrantTable> grants_ = std::make_shared<file_grants::GrantTable>();
  std::shared_ptr<upload_queue::UploadQueue> queue_;
  bridge::Dispatcher dispatcher_;
};

// "${grant:NAME}" and "${KEPT}" replaced, in keys and values alike; "${number}" and "${string}" are left for
// `matches`.
Json substituted(const Json& value, const std::map<std::string, Json>& known) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.starts_with("${") && text.ends_with("}")) {
      if (const auto it = known.find(text.substr(2, text.size() - 3)); it != known.end()) return it->second;
    }
    return value;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(substituted(item, known));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      const Json named = substituted(Json(key), known);
      out[named.is_string() ? named.get<std::string>() : named.dump()] = substituted(item, known);
    }
    return out;
  }
  return value;
}

bool matches(const Json& got, const Json& expected) {
  if (expected == "${number}") return got.is_number();
  if (expected == "${string}") return got.is_string();
  if (expected.is_array()) {
    if (!got.is_array() || got.size() != expected.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (!matches(got[i], expected[i])) return false;
    }
    return true;
  }
  if (expected.is_object()) {
    if (!got.is_object() || got.size() != expected.size()) return false;
    for (const auto& [key, item] : expected.items()) {
      if (!got.contains(key) || !matches(got[key], item)) return false;
    }
    return true;
  }
  return got == expected;
}

class HostProtocol : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostProtocol, AnswersAsTheCaseSays) {
  const Json& c = contract().at("cases").at(GetParam());
  Host host;
  std::map<std::string, Json> known;
  for (const auto& [name, content] : contract().at("files").items()) {
    known["grant:" + name] = host.grant(name, content.get<std::string>());
  }
  std::size_t index = 0;
  for (const Json& step : c.at("steps")) {
    const std::string command = step.at("command");
    SCOPED_TRACE("step " + std::to_string(++index) + ": " + command + " " + step.value("args", Json()).dump());
    const Answer answer = host.call(command, substituted(step.value("args", Json::object()), known));
    if (step.contains("fails")) {
      ASSERT_TRUE(answer.failed()) << "answered " << answer.value.dump();
      EXPECT_EQ(answer.failure_text(), step.at("fails").get<std::string>());
      continue;
    }
    ASSERT_FALSE(answer.failed()) << answer.failure_text();
    const Json expected = substituted(step.at("answer"), known);
    EXPECT_TRUE(matches(answer.value, expected))
        << "answered " << answer.value.dump() << "\nexpected " << expected.dump();
    if (step.contains("keep")) known[step.at("keep").get<std::string>()] = answer.value;
  }
}

std::vector<std::size_t> case_indexes() {
  std::vector<std::size_t> indexes(contract().at("cases").size());
  for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
  return indexes;
}

// The case's name, in the letters a test name may hold.
std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name;
  bool upper = true;
  for (const char ch : contract().at("cases").at(info.param).at("name").get<std::string>()) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostProtocol, ::testing::ValuesIn(case_indexes()), case_name);

}  // namespace
}  // namespace tarnwick
