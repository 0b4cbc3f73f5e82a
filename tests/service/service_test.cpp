// The demo service over real HTTP: the binary is started on a free loopback port with a temporary data
// folder, and every case talks to it with an ordinary HTTP client.

#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Runs the demo service as a child process and checks sign-in, listings, uploads, downloads and
// restarts through its HTTP answers. ServiceProcess starts the binary, learns the port from its
// output and hands out clients for it. The DemoService cases share one process, data folder and
// session token, so files uploaded by one case stay visible to the others and file totals are only
// checked as lower bounds there. The lifetime cases start processes on folders of their own and
// can check exact totals and exit codes. The child inherits this environment through posix_spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* demo_email = "demo@tarnwick.co";
constexpr const char* demo_password = "tarnwick-demo";
// 25 * 1024 * 1024 bytes, counted on the file's content and not on the whole request.
constexpr std::size_t upload_limit = 26'214'400;

fs::path fresh_folder() {
  // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the path
  // of the new folder. The caller removes the folder.
  std::string pattern = (fs::temp_directory_path() / "tarnwick-service-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The service binary as a child process. Its first stdout line names the port; the rest of its output
// (one line per request) is read away so the child never blocks on a full pipe.
class ServiceProcess {
 public:
  // The extra options come after the defaults. The taken-port case relies on this: its own --port
  // follows "--port 0" and has to win.
  explicit ServiceProcess(const fs::path& data, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{DEMO_SERVICE_BINARY, "--port", "0", "--data", data.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    start(args);
  }
  // Passes exactly the given options, with no port or data folder added, for cases where the
  // command line itself is under test.
  explicit ServiceProcess(std::vector<std::string> args) {
    args.insert(args.begin(), DEMO_SERVICE_BINARY);
    start(args);
  }
  // A copy would signal the same child and close the same stream a second time. Declaring this
  // also rules out an implicit move.
  ServiceProcess(const ServiceProcess&) = delete;
  ~ServiceProcess() { stop(); }

  int port() const { return port_; }

  // Builds a new client on every call, so threads need not share one. The timeouts are in seconds.
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120);
    client.set_write_timeout(120);
    // Paths go out exactly as written, so the cases control their own query encoding.
    client.set_url_encode(false);
    return client;
  }

  // Ends the service as Ctrl+C would; answers its exit status.
  int stop() {
    // Skipped on a second call, so the destructor may follow an explicit stop() and the first exit
    // status is kept. A child that has already exited stays unreaped until waitpid, so its pid
    // cannot be reused meanwhile and its own exit code is still collected.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    // The order matters: the child's end closes the pipe, which lets the reader's fread return 0,
    // and only after the join is the stream no longer in use and free to close.
    if (reader_.joinable()) reader_.join();
    if (output_) {
      std::fclose(output_);
      output_ = nullptr;
    }
    // A child ended by a signal has no exit code and gives -1, so a test expecting 0 also proves
    // that the service handled SIGTERM and left by itself.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  void start(const std::vector<std::string>& args) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    output_ = fdopen(pipe_ends[0], "r");
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    static const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    char line[1024];
    while (std::fgets(line, sizeof line, output_)) {
      std::cmatch match;
      if (std::regex_search(line, match, listening)) {
        port_ = std::stoi(match[1]);
        break;
      }
    }
    reader_ = std::thread([stream = output_] {
      char sink[4096];
      while (std::fread(sink, 1, sizeof sink, stream) > 0) {
      }
    });
  }

  pid_t pid_ = -1;
  int status_ = 0;
  int port_ = 0;
  std::FILE* output_ = nullptr;
  std::thread reader_;
};

// The result must hold an answer, as it is dereferenced unchecked. Text that is not JSON gives a
// discarded value instead of an exception.
json body_of(const httplib::Result& result) { return json::parse(result->body, nullptr, false); }

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the percent sign; a shorter tail is copied as it is. In "ab%3D"
    // the sign is at 2 and 4 < 5, so 3D becomes "=" and the index moves past both digits.
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The session token as the uploader reads it: from the Set-Cookie header of the sign-in answer.
std::string sign_in(httplib::Client& client, const std::string& email = demo_email) {
  // The demo password is used whatever the address. Any failure, from no connection to a missing
  // cookie, gives an empty string, so callers check for that.
  json request = {{"email", email}, {"password", demo_password}};
  const auto result = client.Post("/api/auth/sign-in/email", request.dump(), "application/json");
  if (!result || result->status != 200) return {};
  // The prefix is optional and the value ends at the first semicolon, before the cookie's
  // attributes. The value is percent-encoded in the header and is decoded before use as a bearer
  // token.
  static const std::regex cookie("(?:__Secure-)?better-auth\\.session_token=([^;]+)");
  std::smatch match;
  const auto header = result->get_header_value("Set-Cookie");
  return std::regex_search(header, match, cookie) ? percent_decode(match[1]) : std::string{};
}

std::string png_picture(int width, int height) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(picture, 0x3366ccff);
  gchar* buffer = nullptr;
  gsize size = 0;
  // The option list is variadic and must end with a null of pointer type, hence the cast. The
  // buffer belongs to the caller: it is copied into the string and then released with g_free.
  gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", nullptr, static_cast<char*>(nullptr));
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(picture);
  return bytes;
}

// Width and height of an encoded image, or {0, 0} when the bytes do not decode.
std::pair<int, int> decoded_size(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool fed =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* picture = fed && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::pair<int, int> size{0, 0};
  if (picture) size = {gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture)};
  g_object_unref(loader);
  return size;
}

// One service with fresh demo data for all the cases of this suite, signed in once.
class DemoService : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fresh_folder());
    service_ = new ServiceProcess(*folder_);
    ASSERT_NE(service_->port(), 0) << "the service did not start";
    auto client = service_->client();
    token_ = new std::string(sign_in(client));
    ASSERT_FALSE(token_->empty());
  }
  static void TearDownTestSuite() {
    // Deleting the service stops it and waits for its exit, so nothing is still writing to the
    // folder when it is removed.
    delete service_;
    fs::remove_all(*folder_);
    delete folder_;
    delete token_;
  }

  static httplib::Client client() { return service_->client(); }
  static httplib::Headers auth() { return bearer(*token_); }

  // A failed call is recorded without ending the test. Only a missing answer gives null; a refusal
  // still returns its parsed body.
  static json get(const std::string& path) {
    auto c = client();
    const auto result = c.Get(path, auth());
    EXPECT_TRUE(result && result->status == 200) << path;
    return result ? body_of(result) : json(nullptr);
  }

  // Takes the first entry of the first page, so the search must match someone. The text goes into
  // the query as given and has to be encoded already.
  static std::string any_patient_id(const std::string& search = "") {
    return get("/api/patients/list?search=" + search)["data"][0]["id"];
  }

  static inline fs::path* folder_ = nullptr;
  static inline ServiceProcess* service_ = nullptr;
  static inline std::string* token_ = nullptr;
};

TEST_F(DemoService, SignInIgnoresLetterCaseAndAnswersWithTheStoredSpellingAndASessionCookie) {
  for (const std::string typed : {"demo@tarnwick.co", "DEMO@Tarnwick.CO"}) {
    SCOPED_TRACE(typed);
    auto c = client();
    const auto result = c.Post("/api/auth/sign-in/email", json{{"email", typed}, {"password", demo_password}}.dump(),
                               "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    const auto body = body_of(result);
    EXPECT_EQ(body["user"]["email"], demo_email);
    EXPECT_EQ(body["redirect"], false);
    EXPECT_FALSE(body["user"]["id"].get<std::string>().empty());
    // regex_match covers the whole header, so an added, missing or reordered attribute fails the
    // case.
    EXPECT_TRUE(std::regex_match(result->get_header_value("Set-Cookie"),
                                 std::regex("better-auth\\.session_token=[^;]+; Path=/; HttpOnly; SameSite=Lax")));
  }
}

TEST_F(DemoService, SignInRefusesWrongCredentialsAndMalformedBodies) {
  struct Case {
    std::string body;
    int status;
    const char* member;
    std::string text;
  };
  // A wrong password and an unknown address must give the same answer, so the reply does not tell
  // which addresses exist. These 401 answers carry their text under "message", while the 400
  // answers for malformed bodies use "error".
  const std::vector<Case> cases{
      {json{{"email", demo_email}, {"password", "wrong"}}.dump(), 401, "message", "Invalid email or password"},
      {json{{"email", "nobody@tarnwick.co"}, {"password", demo_password}}.dump(), 401, "message",
       "Invalid email or password"},
      {"{\"email\": ", 400, "error", "The body is not valid JSON"},
      {"[1, 2]", 400, "error", "Expected a JSON object with email and password"},
      {json{{"email", 7}, {"password", demo_password}}.dump(), 400, "error",
       "Expected a JSON object with email and password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto http = client();
    const auto result = http.Post("/api/auth/sign-in/email", c.body, "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(body_of(result)[c.member], c.text);
    EXPECT_FALSE(result->has_header("Set-Cookie"));
  }
}

TEST_F(DemoService, GetSessionAcceptsTheBearerTokenOrTheCookieAndOtherwiseAnswersNull) {
  // The cookie case puts another cookie first, so the service has to find the session by name
  // within the list.
  const std::vector<std::pair<std::string, httplib::Headers>> valid{
      {"bearer", auth()},
      {"cookie", {{"Cookie", "theme=dark; better-auth.session_token=" + *token_}}},
  };
  for (const auto& [how, headers] : valid) {
    SCOPED_TRACE(how);
    auto c = client();
    const auto result = c.Get("/api/auth/get-session", headers);
    ASSERT_TRUE(result);
    const auto body = body_of(result);
    EXPECT_EQ(body["session"]["token"], *token_);
    EXPECT_EQ(body["session"]["userId"], body["user"]["id"]);
    EXPECT_TRUE(body["session"]["expiresAt"].is_string());
    EXPECT_EQ(body["user"]["email"], demo_email);
  }
  // Having no session is not an error on this path: the answer is status 200 with the bare JSON
  // null.
  for (const auto& headers : std::vector<httplib::Headers>{{}, bearer("not-a-token"), {{"Cookie", "a=b"}}}) {
    auto c = client();
    const auto result = c.Get("/api/auth/get-session", headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "null");
  }
}

TEST_F(DemoService, EveryOtherCallWithoutASessionIsUnauthorized) {
  const auto file_id = get("/api/files?limit=1")["data"][0]["id"].get<std::string>();
  for (const std::string& path : std::vector<std::string>{
           "/api/auth/organization/get-full-organization", "/api/patients/list", "/api/files?page=1",
           "/api/files/" + file_id + "/download", "/api/files/" + file_id + "/download?thumbnail=true", "/api/other"}) {
    SCOPED_TRACE(path);
    auto c = client();
    const auto result = c.Get(path, bearer("expired-or-made-up"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 401);
    EXPECT_EQ(body_of(result), json({{"error", "Unauthorized"}}));
  }
  auto c = client();
  const auto upload = c.Post("/api/files/upload", httplib::MultipartFormDataItems{
                                                      {"file", "bytes", "a.txt", "text/plain"},
                                                      {"patientId", any_patient_id(), "", ""},
                                                  });
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 401);
  EXPECT_EQ(body_of(upload), json({{"error", "Unauthorized"}}));
}

// A client that keeps its connection, as curl and the app do, sends one request after another on it; web
// servers in front of the real service allow hundreds, so the demo service must not close it after a few.
TEST_F(DemoService, AKeptConnectionServesRequestAfterRequest) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(service_->port()));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /api/auth/get-session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string received;
  const auto read_more = [&] {
    char buffer[4096];
    const auto n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    return n > 0;
  };
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::size_t head_end;
    while ((head_end = received.find("\r\n\r\n")) == std::string::npos) ASSERT_TRUE(read_more()) << "closed";
    const std::string head = received.substr(0, head_end);
    std::smatch length;
    ASSERT_TRUE(std::regex_search(head, length, std::regex("Content-Length: (\\d+)", std::regex::icase)));
    const auto total = head_end + 4 + std::stoul(length[1]);
    while (received.size() < total) ASSERT_TRUE(read_more()) << "closed";
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
    received.erase(0, total);
  }
  close(fd);
}

TEST_F(DemoService, OrganizationIsTheUsersClinic) {
  const auto org = get("/api/auth/organization/get-full-organization");
  EXPECT_EQ(org["name"], "Tarnwick Demo Clinic");
  EXPECT_TRUE(org["id"].is_string());
}

TEST_F(DemoService, PatientListingPagesAndCarriesTheFullShape) {
  const auto first = get("/api/patients/list");
  // 60 patients at the default 20 per page make 3 pages.
  EXPECT_EQ(first["pagination"], json({{"page", 1}, {"limit", 20}, {"total", 60}, {"totalPages", 3}}));
  ASSERT_EQ(first["data"].size(), 20u);
  for (const auto* key : {"id", "firstName", "lastName", "fullName", "externalId", "orderCount", "dateOfBirth", "phone",
                          "email", "clinicId", "clinicName", "createdAt"}) {
    EXPECT_TRUE(first["data"][0].contains(key)) << key;
  }
  std::size_t with_external = 0;
  for (int page = 1; page <= 3; ++page) {
    const auto listing = get("/api/patients/list?page=" + std::to_string(page));
    for (const auto& p : listing["data"]) {
      // Adds 1 for each patient whose external id is text. The checks below want some patients
      // with one and some without, so that both shapes occur in the demo data.
      with_external += p["externalId"].is_string();
    }
  }
  EXPECT_GT(with_external, 0u);
  EXPECT_LT(with_external, 60u);
  // A page past the end is an empty list with status 200, unlike page 0, which is refused.
  EXPECT_EQ(get("/api/patients/list?page=4")["data"].size(), 0u);
}

TEST_F(DemoService, PatientSearchMatchesNamesAndExternalIdsWithoutRegardToCase) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"maria+smith", "Anna Maria Smith"},  // a blank in the query, form-encoded
      {"ANNA%20MARIA", "Anna Maria Smith"},  {"Maria%20Smith", "Anna Maria Smith"},
      {"garc%C3%8DA", "Lucía García López"}, {"van%20der", "Pieter van der Berg"},
  };
  for (const auto& [query, full_name] : cases) {
    SCOPED_TRACE(query);
    const auto found = get("/api/patients/list?search=" + query);
    ASSERT_EQ(found["data"].size(), 1u);
    EXPECT_EQ(found["data"][0]["fullName"], full_name);
  }
  const auto anna = get("/api/patients/list?search=maria+smith")["data"][0];
  EXPECT_EQ(anna["firstName"], "Anna");
  EXPECT_EQ(anna["lastName"], "Maria Smith");

  const auto some = get("/api/patients/list?limit=100");
  std::string external;
  for (const auto& p : some["data"]) {
    if (p["externalId"].is_string()) external = p["externalId"];
  }
  std::string lowered = external;
  for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto by_id = get("/api/patients/list?search=" + lowered);
  ASSERT_GE(by_id["data"].size(), 1u);
  EXPECT_EQ(by_id["data"][0]["externalId"], external);
  EXPECT_EQ(get("/api/patients/list?search=zzzz")["pagination"]["total"], 0);
}

TEST_F(DemoService, ListingsRefuseBadPagingAndClampTheLimit) {
  struct Case {
    std::string query;
    int status;
    int limit;
  };
  const std::vector<Case> cases{
      {"page=-1", 400, 0},
      {"page=abc", 400, 0},
      {"page=0", 400, 0},
      {"limit=0", 400, 0},
      {"limit=-5", 400, 0},
      {"limit=1.5", 400, 0},
      {"limit=1000000000", 200, 100},
      {"limit=99999999999999999999", 200, 100},
      {"page=2&limit=7", 200, 7},
  };
  for (const std::string listing : {"/api/patients/list?", "/api/files?"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(listing + c.query);
      auto http = client();
      const auto result = http.Get(listing + c.query, auth());
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, c.status);
      const auto body = body_of(result);
      if (c.status == 200) {
        EXPECT_EQ(body["pagination"]["limit"], c.limit);
      } else {
        EXPECT_TRUE(body["error"].is_string());
      }
    }
  }
}

TEST_F(DemoService, FileListingIsNewestFirstAndFiltersByPatientAndType) {
  const auto all = get("/api/files?limit=100");
  ASSERT_GE(all["data"].size(), 40u);
  for (std::size_t i = 1; i < all["data"].size(); ++i) {
    // The timestamps are compared as text, and equal neighbours are allowed, since files may share
    // a creation time.
    EXPECT_GE(all["data"][i - 1]["createdAt"].get<std::string>(), all["data"][i]["createdAt"].get<std::string>());
  }
  std::set<std::string> types;
  bool thumbnail_seen = false;
  for (const auto& f : all["data"]) {
    types.insert(f["type"].get<std::string>());
    // The thumbnail address is optional, so it is enough that one file has it; the keys below are
    // required of every file.
    thumbnail_seen |= f.contains("thumbnailUrl");
    for (const auto* key : {"id", "name", "size", "mimeType", "type", "createdAt", "patientId", "patientName"}) {
      EXPECT_TRUE(f.contains(key)) << key;
    }
  }
  EXPECT_TRUE(thumbnail_seen);
  EXPECT_GE(types.size(), 5u);

  const auto owner = all["data"][0]["patientId"].get<std::string>();
  const auto mine = get("/api/files?limit=50&patientId=" + owner);
  ASSERT_FALSE(mine["data"].empty());
  for (const auto& f : mine["data"]) EXPECT_EQ(f["patientId"], owner);
  const auto images = get("/api/files?type=image&limit=100");
  ASSERT_FALSE(images["data"].empty());
  for (const auto& f : images["data"]) EXPECT_EQ(f["type"], "image");
  // An unknown patient in the filter gives an empty list, whereas an upload for an unknown patient
  // gives 404.
  EXPECT_EQ(get("/api/files?patientId=pat_unknown")["data"].size(), 0u);
}

TEST_F(DemoService, UploadStoresTheFileOrRefusesWithAClearError) {
  const auto patient = get("/api/patients/list?search=maria+smith")["data"][0];
  const std::string patient_id = patient["id"];
  const auto picture = png_picture(900, 600);
  struct Case {
    const char* what;
    httplib::MultipartFormDataItems parts;
    int status;
    std::string error;
  };
  const std::vector<Case> cases{
      {"image", {{"file", picture, "Photo 1.png", "image/png"}, {"patientId", patient_id, "", ""}}, 200, ""},
      {"exactly 25 MiB",
       {{"file", std::string(upload_limit, 'x'), "scan.stl", "application/octet-stream"},
        {"patientId", patient_id, "", ""}},
       200,
       ""},
      {"one byte over 25 MiB",
       {{"file", std::string(upload_limit + 1, 'x'), "scan.stl", "model/stl"}, {"patientId", patient_id, "", ""}},
       413,
       "File exceeds the 25 MB limit"},
      {"no file part", {{"patientId", patient_id, "", ""}}, 400, "Missing file"},
      {"no patient part", {{"file", "%PDF-1.4", "a.pdf", "application/pdf"}}, 400, "Missing patientId"},
      {"unknown patient",
       {{"file", "%PDF-1.4", "a.pdf", "application/pdf"}, {"patientId", "pat_000000000000000000000000", "", ""}},
       404,
       "Patient not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto http = client();
    const auto result = http.Post("/api/files/upload", auth(), c.parts);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    const auto body = body_of(result);
    if (c.status != 200) {
      EXPECT_EQ(body, json({{"error", c.error}}));
      continue;
    }
    EXPECT_EQ(body["name"], c.parts[0].filename);
    EXPECT_EQ(body["size"], c.parts[0].content.size());
    EXPECT_EQ(body["patientId"], patient_id);
    EXPECT_EQ(body["patientName"], "Anna Maria Smith");
    // The newest upload heads the listing.
    EXPECT_EQ(get("/api/files?limit=1")["data"][0]["id"], body["id"]);
  }
}

TEST_F(DemoService, UploadRefusesBodiesThatAreNotWellFormedMultipart) {
  // In turn: a multipart type without a boundary, a boundary that does not occur in the body, and
  // a type that is not multipart. The session is valid, so the 400 is about the body alone.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"multipart/form-data", "--x\r\n\r\n"},
      {"multipart/form-data; boundary=xyz", "no parts at all"},
      {"application/json", R"({"file": "abc"})"},
  };
  for (const auto& [type, body] : cases) {
    SCOPED_TRACE(type);
    auto c = client();
    const auto result = c.Post("/api/files/upload", auth(), body, type);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_TRUE(body_of(result)["error"].is_string());
  }
}

TEST_F(DemoService, DownloadsGiveTheBytesAndRealThumbnails) {
  const auto patient_id = any_patient_id();
  const auto picture = png_picture(1200, 500);
  const std::string document = "%PDF-1.4\n% a small document\n";
  auto c = client();
  const auto image = body_of(c.Post("/api/files/upload", auth(),
                                    {{"file", picture, "wide.png", "image/png"}, {"patientId", patient_id, "", ""}}));
  const auto pdf =
      body_of(c.Post("/api/files/upload", auth(),
                     {{"file", document, "note.pdf", "application/pdf"}, {"patientId", patient_id, "", ""}}));
  EXPECT_EQ(image["type"], "image");
  EXPECT_EQ(image["mimeType"], "image/png");
  ASSERT_TRUE(image.contains("thumbnailUrl"));
  EXPECT_EQ(pdf["type"], "pdf");
  EXPECT_FALSE(pdf.contains("thumbnailUrl"));

  const auto whole = c.Get("/api/files/" + image["id"].get<std::string>() + "/download", auth());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, picture);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "image/png");

  const auto small = c.Get("/api/files/" + image["id"].get<std::string>() + "/download?thumbnail=true", auth());
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->get_header_value("Content-Type").starts_with("image/"));
  const auto [width, height] = decoded_size(small->body);
  EXPECT_EQ(width, 256);
  EXPECT_NEAR(height, 107, 1);

  // A file with no small version answers its own bytes.
  const auto no_thumbnail = c.Get("/api/files/" + pdf["id"].get<std::string>() + "/download?thumbnail=true", auth());
  ASSERT_TRUE(no_thumbnail);
  EXPECT_EQ(no_thumbnail->body, document);
  EXPECT_EQ(no_thumbnail->get_header_value("Content-Type"), "application/pdf");

  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"/api/files/../download", 400},
           {"/api/files/..%2F..%2Fservice.json/download", 400},
           {"/api/files/a/../../download", 400},
           {"/api/files/file_000000000000000000000000/download", 404},
       }) {
    SCOPED_TRACE(path);
    const auto refused = c.Get(path, auth());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, status);
    EXPECT_TRUE(body_of(refused)["error"].is_string());
  }
}

TEST_F(DemoService, ThumbnailsDownloadedSideBySideAllArrive) {
  std::vector<std::string> ids;
  const auto images = get("/api/files?type=image&limit=100");
  for (const auto& f : images["data"]) {
    if (f.contains("thumbnailUrl")) ids.push_back(f["id"]);
  }
  ASSERT_GE(ids.size(), 10u);
  std::vector<std::thread> readers;
  readers.reserve(ids.size());
  std::vector<int> good(ids.size(), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    readers.emplace_back([&, i] {
      auto c = client();
      const auto result = c.Get("/api/files/" + ids[i] + "/download?thumbnail=true", auth());
      if (!result || result->status != 200) return;
      const auto [w, h] = decoded_size(result->body);
      good[i] = w > 0 && h > 0 && std::max(w, h) <= 256;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(std::count(good.begin(), good.end(), 1), static_cast<long>(ids.size()));
}

// Saved after every change by default; with --save-every, by its own thread and when stopping, which is
// all a run far shorter than the interval gets.
TEST(DemoServiceLifetime, DataAndSessionsSurviveARestartAndResetStartsAfresh) {
  for (const auto& saving : std::vector<std::vector<std::string>>{{}, {"--save-every", "60000"}}) {
    SCOPED_TRACE(saving.empty() ? "saved after every change" : "saved when stopping");
    const auto folder = fresh_folder();
    std::string token;
    std::string uploaded;
    {
      ServiceProcess first(folder, saving);
      ASSERT_NE(first.port(), 0);
      auto c = first.client();
      token = sign_in(c);
      const auto patient = body_of(c.Get("/api/patients/list?limit=1", bearer(token)))["data"][0]["id"];
      const auto record = body_of(c.Post("/api/files/upload", bearer(token),
                                         {{"file", "kept", "kept.txt", "text/plain"}, {"patientId", patient, "", ""}}));
      uploaded = record["id"];
      EXPECT_EQ(first.stop(), 0);
    }
    {
      ServiceProcess second(folder);
      ASSERT_NE(second.port(), 0);
      auto c = second.client();
      EXPECT_EQ(body_of(c.Get("/api/auth/get-session", bearer(token)))["user"]["email"], demo_email);
      const auto files = body_of(c.Get("/api/files?limit=1", bearer(token)));
      EXPECT_EQ(files["data"][0]["id"], uploaded);
      EXPECT_EQ(files["pagination"]["total"], 41);
      EXPECT_EQ(c.Get("/api/files/" + uploaded + "/download", bearer(token))->body, "kept");
    }
    {
      ServiceProcess reset(folder, {"--reset"});
      ASSERT_NE(reset.port(), 0);
      auto c = reset.client();
      EXPECT_EQ(c.Get("/api/auth/get-session", bearer(token))->body, "null");
      const auto fresh = sign_in(c);
      const auto files = body_of(c.Get("/api/files?limit=100", bearer(fresh)));
      EXPECT_EQ(files["pagination"]["total"], 40);
      for (const auto& f : files["data"]) EXPECT_NE(f["id"], uploaded);
    }
    // Tokens rest on disk only as digests.
    std::ifstream saved(folder / "service.json");
    const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find('"' + std::string(demo_password) + '"'), std::string::npos);
    fs::remove_all(folder);
  }
}

// What tests of a client watch from outside: the uploads held at once, how many began, the body bytes read,
// and a body read no faster than --upload-rate allows.
TEST(DemoServiceLifetime, TellsTheUploadsItSeesAndReadsBodiesAtTheRateAsked) {
  const auto folder = fresh_folder();
  ServiceProcess service(folder, {"--upload-delay", "300", "--upload-rate", "256"});
  ASSERT_NE(service.port(), 0);
  auto c = service.client();
  const auto token = sign_in(c);
  const std::string patient = body_of(c.Get("/api/patients/list?limit=1", bearer(token)))["data"][0]["id"];
  const std::string bytes(64 * 1024, 'x');
  const auto started = std::chrono::steady_clock::now();
  std::vector<int> statuses(3, 0);
  std::vector<std::thread> senders;
  senders.reserve(statuses.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    senders.emplace_back([&, i] {
      auto own = service.client();
      const auto result = own.Post("/api/files/upload", bearer(token),
                                   {{"file", bytes, "side-" + std::to_string(i) + ".bin", "application/octet-stream"},
                                    {"patientId", patient, "", ""}});
      statuses[i] = result ? result->status : 0;
    });
  }
  for (auto& sender : senders) sender.join();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(statuses, std::vector<int>(3, 200));
  // 64 KiB at 256 KiB/s is a quarter of a second, then the delay.
  EXPECT_GE(took, std::chrono::milliseconds(550));
  const auto seen = body_of(c.Get("/demo/uploads", bearer(token)));
  EXPECT_EQ(seen["inFlight"], 0);
  EXPECT_EQ(seen["mostInFlight"], 3);
  EXPECT_EQ(seen["begun"], 3);
  EXPECT_GE(seen["bodyBytes"].get<std::uint64_t>(), 3 * bytes.size());
  EXPECT_EQ(c.Get("/demo/uploads")->status, 401);
  EXPECT_EQ(service.stop(), 0);
  fs::remove_all(folder);
}

TEST(DemoServiceLifetime, ASecondServiceOnATakenPortFailsToStart) {
  const auto first_folder = fresh_folder();
  const auto second_folder = fresh_folder();
  ServiceProcess first(first_folder);
  ASSERT_NE(first.port(), 0);
  // Sharing the port would split the connections between two services with different data.
  ServiceProcess second(second_folder, {"--port", std::to_string(first.port())});
  // The port is 0 because the child closed its output without announcing one. Its exit code is 1
  // here, as distinct from the 2 for a bad command line.
  EXPECT_EQ(second.port(), 0);
  EXPECT_EQ(second.stop(), 1);
  fs::remove_all(first_folder);
  fs::remove_all(second_folder);
}

// A benchmark sets these lines beside moments of its own, read from the same monotonic clock.
TEST(DemoServiceLifetime, TheTimingLogNotesPatientListingsAndEachUploadsHeadBodyAndStoring) {
  const auto folder = fresh_folder();
  const auto log = folder / "timing.log";
  ServiceProcess service(folder / "data", {"--timing-log", log.string()});
  ASSERT_NE(service.port(), 0);
  auto c = service.client();
  const auto token = sign_in(c);
  const std::string patient = body_of(c.Get("/api/patients/list?limit=1", bearer(token)))["data"][0]["id"];
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(c.Get("/api/files?limit=5", bearer(token))->status, 200);  // no patient: not a check, not noted
  ASSERT_EQ(c.Get("/api/files?patientId=" + patient + "&limit=100", bearer(token))->status, 200);
  const std::string scan(1024 * 1024, 's');
  ASSERT_EQ(c.Post("/api/files/upload", bearer(token),
                   {{"file", scan, "scan one.pdf", "application/pdf"}, {"patientId", patient, "", ""}})
                ->status,
            200);
  ASSERT_EQ(c.Post("/api/files/upload", bearer(token), {{"file", "x", "refused.pdf", "application/pdf"}})->status, 400);
  const auto after = std::chrono::steady_clock::now();
  EXPECT_EQ(service.stop(), 0);

  std::ifstream in(log);
  std::vector<std::string> lines;
  std::int64_t last = 0;
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::int64_t at = std::stoll(line.substr(0, space));
    EXPECT_GE(at, last) << line;
    EXPECT_GE(at, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count()) << line;
    EXPECT_LE(at, std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count()) << line;
    last = at;
    lines.push_back(line.substr(space + 1));
  }
  ASSERT_EQ(lines.size(), 6U);
  EXPECT_EQ(lines[0], "listing patient=" + patient + " page=1 limit=100");
  EXPECT_TRUE(lines[1].starts_with("upload-head 1 length=")) << lines[1];
  EXPECT_GT(std::stoul(lines[1].substr(lines[1].find('=') + 1)), scan.size());
  EXPECT_EQ(lines[2], "upload-body 1");
  EXPECT_EQ(lines[3], "stored 1 scan one.pdf");
  // A refused upload has a head and a body, and nothing stored.
  EXPECT_TRUE(lines[4].starts_with("upload-head 2 length=")) << lines[4];
  EXPECT_EQ(lines[5], "upload-body 2");
  fs::remove_all(folder);
}

TEST(DemoServiceLifetime, RefusesUnknownOptions) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--port", "http"}, {"--port", "70000"}, {"--colour"}, {"--save-every", "0"}, {"--timing-log"}}) {
    ServiceProcess refused(args);
    EXPECT_EQ(refused.port(), 0);
    EXPECT_EQ(refused.stop(), 2);
  }
}

}  // namespace
