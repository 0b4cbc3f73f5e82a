#include "server.hpp"

#include "credentials.hpp"
#include "faults.hpp"
#include "media_types.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iostream>
#include <thread>

namespace demo {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

// Both names are accepted from a client, while sign-in sets the plain one. Browsers keep a cookie
// with the __Secure- prefix only when it was set with the Secure attribute over HTTPS.
constexpr std::string_view session_cookie = "better-auth.session_token";
constexpr std::string_view secure_session_cookie = "__Secure-better-auth.session_token";
constexpr const char* sign_in_path = "/api/auth/sign-in/email";
constexpr const char* get_session_path = "/api/auth/get-session";
constexpr const char* upload_path = "/api/files/upload";

constexpr int max_page = 1'000'000;
constexpr int max_limit = 100;
constexpr std::size_t max_search_length = 200;
constexpr std::size_t max_patient_id_length = 200;
// The multipart framing around a 25 MiB file needs a little room above the file limit itself; the
// exact limit is checked on the file part alone.
constexpr std::size_t max_body_bytes = max_upload_bytes + 1024 * 1024;

constexpr std::string_view too_large_text = "File exceeds the 25 MB limit";

void answer_json(Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The body is an object with one member, so fail(res, 404, "File not found") sends {"error":"File
// not found"}. The error handler uses the same shape.
void fail(Response& res, int status, std::string_view text) { answer_json(res, status, {{"error", text}}); }

void unauthorized(Response& res) { fail(res, 401, "Unauthorized"); }

// Works byte by byte, so a UTF-8 letter of two bytes becomes two escapes: "é" gives %C3%A9. The
// loop variable must stay unsigned, because a negative char shifted right would index outside the
// hex table.
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

// Undoes percent_encode for cookie values. An escape that is cut short or has a non-hex digit is
// kept as it stands: "%41" gives "A", while "%4" and "%zz" come through unchanged. A plus sign is
// not turned into a space.
std::string percent_decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test comes first, so the two digits are read only when they exist. For "%41" at i
    // = 0 it is 2 < 3, which holds; for "%4" it is 2 < 2, which does not.
    if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Returns a view into the caller's text, which therefore has to outlive the result.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Gives the token after "Bearer ", with the scheme matched in any letter case. A missing header,
// another scheme or nothing after the scheme gives an empty string.
std::string bearer_token(const Request& req) {
  const auto header = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "bearer ";
  // Also keeps the loop below inside the header, since it reads scheme.size() characters without
  // checking again.
  if (header.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
  }
  // Copied into a string because the view points into the local header, which is gone after the
  // return.
  return std::string(trim(std::string_view(header).substr(scheme.size())));
}

// Goes through every Cookie header, as a request may carry several, and returns the first session
// cookie by either name. In "a=1; better-auth.session_token=x%2By" the first pair is passed over
// and the second gives "x+y".
std::string cookie_token(const Request& req) {
  const auto [first, last] = req.headers.equal_range("Cookie");
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const auto pair = trim(rest.substr(0, end));
      // Has to move on before the continue below, or a piece without "=" would be examined
      // forever. After the last piece the rest is empty and the loop ends.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      // Splits at the first "=", so a value that contains further ones stays whole.
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const auto name = pair.substr(0, eq);
      if (name == session_cookie || name == secure_session_cookie) return percent_decode(pair.substr(eq + 1));
    }
  }
  return {};
}

// A listing's page or limit: absent or empty gives the default, anything but a whole number of at least 1
// is refused, and numbers beyond `most` are brought down to it.
std::expected<int, std::string> whole_number(const Request& req, const char* name, int fallback, int most) {
  const auto text = req.get_param_value(name);
  if (text.empty()) return fallback;
  const bool digits = std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::unexpected(std::string(name) + " must be a whole number of 1 or more");
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With digits alone in the text, out of range can only mean too large, so a twenty-digit page is
  // brought down to the maximum like any other big number.
  if (error == std::errc::result_out_of_range) return most;
  if (value < 1) return std::unexpected(std::string(name) + " must be a whole number of 1 or more");
  // The minimum is taken as long long before the cast, so the result fits an int: limit=250 gives
  // 100.
  return static_cast<int>(std::min<long long>(value, most));
}

// Checks page before limit, so when both are bad the caller hears about page. With neither given
// the result is page 1 with 20 entries.
std::expected<ListingRequest, std::string> listing_request(const Request& req) {
  auto page = whole_number(req, "page", 1, max_page);
  if (!page) return std::unexpected(page.error());
  auto limit = whole_number(req, "limit", 20, max_limit);
  if (!limit) return std::unexpected(limit.error());
  return ListingRequest{*page, *limit};
}

// The download route captures with (.+), which also matches slashes and dots. This check turns
// such ids away before the repository sees them: "a/b" and "../x" are refused, "file_01-a" passes.
bool valid_file_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Sends the name twice: a plain ASCII form, and a UTF-8 form for clients that understand
// filename*. "é.pdf" gives filename="__.pdf", one underscore per byte, and
// filename*=UTF-8''%C3%A9.pdf. Quotes and backslashes are replaced because they would end or
// escape the quoted string, and control characters because a line break would split the header.
std::string content_disposition(const std::string& name) {
  std::string plain;
  for (const unsigned char c : name) {
    plain.push_back(c < 0x20 || c >= 0x7f || c == '"' || c == '\\' ? '_' : static_cast<char>(c));
  }
  return "inline; filename=\"" + plain + "\"; filename*=UTF-8''" + percent_encode(name);
}

// Reads and drops a request body, so a refusal reaches a client that is still sending instead of a reset.
void drain(const Request& req, const httplib::ContentReader& read) {
  const auto discard = [](const char*, std::size_t) { return true; };
  // The reader has one form that takes a part callback, for multipart bodies, and one for plain
  // bodies, so the call must follow the request's content type.
  if (req.is_multipart_form_data()) {
    read([](const httplib::MultipartFormData&) { return true; }, discard);
  } else {
    read(discard);
  }
}

std::string status_text(int status) {
  switch (status) {
    case 400:
      return "Bad request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not found";
    case 405:
      return "Method not allowed";
    case 413:
      return "Request body too large";
    case 414:
      return "Request URI too long";
    default:
      return status >= 500 ? "Internal server error" : "Request refused";
  }
}

// Keeps a log entry on one line and of bounded length: control characters, line breaks among them,
// become "?", and text after the first 300 bytes is dropped. Bytes of 0x80 and above pass
// unchanged.
std::string printable(std::string_view text) {
  std::string out;
  for (const unsigned char c : text.substr(0, 300)) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  return out;
}

// What the parts of one upload have delivered so far.
struct UploadForm {
  enum class Part { file, patient_id, other };
  // The part whose bytes are arriving now. It is set at each part header and read by the data
  // callback, which gets bytes without being told their part.
  Part current = Part::other;
  // The has_ flags make the first part of a name count; a repeated one is treated as an unknown
  // part and its bytes are dropped.
  bool has_file = false;
  bool has_patient_id = false;
  // Once this or write_failed is set, further file bytes are read but no longer written, and the
  // refusal waits until the body has ended.
  bool too_large = false;
  bool write_failed = false;
  bool patient_id_too_long = false;
  std::string file_name;
  std::string file_type;
  std::string patient_id;
};

}  // namespace

DemoServer::DemoServer(Repository& repository, std::ostream& log) : repository_(repository), log_(log) {
  // A patient's file list asks for up to 50 thumbnails at once, each on its own connection; idle
  // keep-alive connections hold a worker, so there are plenty of workers and idle ones are let go soon.
  server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_.set_keep_alive_timeout(2);
  // A kept connection serves request after request, as web servers in front of the real service let it (nginx
  // allows 1,000 by default; here it is more than the largest benchmark run sends), not cpp-httplib's 5: a
  // run of small uploads would otherwise open a connection every fifth file.
  server_.set_keep_alive_max_count(100000);
  // An answer goes out as a head and a body in two writes. Without this, the body of an answer on a kept
  // connection waits for the client to acknowledge the head, which a client delays by up to 40 ms: one
  // answer in five took 40 ms longer than it needed. Web servers in front of the real service send at once.
  server_.set_tcp_nodelay(true);
  server_.set_payload_max_length(max_body_bytes);
  server_.set_read_timeout(30);
  server_.set_write_timeout(30);

  server_.set_logger([this](const Request& req, const Response& res) {
    std::scoped_lock guard(log_lock_);
    log_ << req.method << ' ' << printable(req.path) << ' ' << res.status << '\n' << std::flush;
  });

  // Bodies made by the library itself (unknown paths, unreadable requests) get the same JSON shape as
  // the service's own refusals.
  server_.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(json{{"error", status_text(res.status)}}.dump(), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));

  server_.set_exception_handler([](const Request& req, Response& res, const std::exception_ptr& thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      std::cerr << "error while answering " << req.method << ' ' << printable(req.path) << ": " << e.what() << '\n';
    } catch (...) {
      std::cerr << "error while answering " << req.method << ' ' << printable(req.path) << '\n';
    }
    fail(res, 500, "Internal server error");
  });

  // Every call needs a session except the two that find out whether there is one; the upload checks for
  // itself because it must read the body it refuses.
  server_.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (req.path == sign_in_path || req.path == get_session_path || (req.path == upload_path && req.method == "POST") ||
        signed_in(req)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    unauthorized(res);
    return httplib::Server::HandlerResponse::Handled;
  });

  add_routes();
}

// A bearer token that finds no session does not end the search; the cookie is still tried.
std::optional<Repository::SignedIn> DemoServer::signed_in(const Request& req) const {
  if (auto found = repository_.session_for_token(bearer_token(req))) return found;
  return repository_.session_for_token(cookie_token(req));
}

void DemoServer::add_routes() {
  server_.Post(sign_in_path, [this](const Request& req, Response& res) {
    res.set_header("Cache-Control", "no-store");
    const auto body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return fail(res, 400, "The body is not valid JSON");
    if (!body.is_object() || !body.contains("email") || !body["email"].is_string() || !body.contains("password") ||
        !body["password"].is_string()) {
      return fail(res, 400, "Expected a JSON object with email and password");
    }
    const auto password = body["password"].get<std::string>();
    const auto user = repository_.user_with_email(body["email"].get<std::string>());
    if (!user) credentials::spend_password_check_time(password);
    if (!user || !credentials::verify_password(password, user->password_hash)) {
      return answer_json(res, 401, {{"code", "INVALID_EMAIL_OR_PASSWORD"}, {"message", "Invalid email or password"}});
    }
    const auto [session, token] = repository_.start_session(user->id);
    res.set_header("Set-Cookie",
                   std::string(session_cookie) + "=" + percent_encode(token) + "; Path=/; HttpOnly; SameSite=Lax");
    answer_json(res, 200, {{"redirect", false}, {"user", public_user(*user)}});
  });

  server_.Get(get_session_path, [this](const Request& req, Response& res) {
    res.set_header("Cache-Control", "no-store");
    auto token = bearer_token(req);
    auto found = repository_.session_for_token(token);
    if (!found) {
      token = cookie_token(req);
      found = repository_.session_for_token(token);
    }
    if (!found) return answer_json(res, 200, nullptr);
    answer_json(res, 200,
                {{"session", public_session(found->session, token, found->user.organization_id)},
                 {"user", public_user(found->user)}});
  });

  server_.Get("/api/auth/organization/get-full-organization", [this](const Request& req, Response& res) {
    const auto found = signed_in(req);
    if (!found) return unauthorized(res);
    answer_json(res, 200, repository_.organization_of(found->user));
  });

  server_.Get("/api/patients/list", [this](const Request& req, Response& res) {
    const auto listing = listing_request(req);
    if (!listing) return fail(res, 400, listing.error());
    auto search = req.get_param_value("search");
    if (search.size() > max_search_length) return fail(res, 400, "search is too long");
    answer_json(res, 200, repository_.patients({*listing, std::string(trim(search))}));
  });

  server_.Get("/api/files", [this](const Request& req, Response& res) {
    const auto listing = listing_request(req);
    if (!listing) return fail(res, 400, listing.error());
    const auto patient_id = req.get_param_value("patientId");
    answer_json(res, 200, repository_.files({*listing, patient_id, req.get_param_value("type")}));
    if (timing_ && !patient_id.empty()) {
      timing_->note("listing patient=" + printable(patient_id) + " page=" + std::to_string(listing->page) +
                    " limit=" + std::to_string(listing->limit));
    }
  });

  server_.Get("/demo/uploads", [this](const Request&, Response& res) {
    const auto seen = uploads_seen();
    answer_json(res, 200,
                json{{"inFlight", seen.in_flight},
                     {"mostInFlight", seen.most_in_flight},
                     {"begun", seen.begun},
                     {"bodyBytes", seen.body_bytes}});
  });

  server_.Post(upload_path, [this](const Request& req, Response& res, const httplib::ContentReader& read) {
    // Counted from the head's arrival until the answer is made: the time the upload holds the service.
    struct InFlight {
      DemoServer& server;
      explicit InFlight(DemoServer& owner) : server(owner) {
        const int now = ++server.uploads_in_flight_;
        int most = server.most_uploads_in_flight_.load();
        while (now > most && !server.most_uploads_in_flight_.compare_exchange_weak(most, now)) {
        }
        ++server.uploads_begun_;
      }
      InFlight(const InFlight&) = delete;
      InFlight& operator=(const InFlight&) = delete;
      ~InFlight() { --server.uploads_in_flight_; }
    } const in_flight(*this);
    const auto began = std::chrono::steady_clock::now();
    // The head has been read when the handler runs; the body has not.
    const std::uint64_t upload = ++upload_serial_;
    if (timing_) {
      timing_->note("upload-head " + std::to_string(upload) +
                    " length=" + printable(req.get_header_value("Content-Length")));
    }
    bool body_seen = false;
    const auto note_body = [&] {
      if (body_seen || !timing_) return;
      body_seen = true;
      timing_->note("upload-body " + std::to_string(upload));
    };
    if (!signed_in(req)) {
      drain(req, read);
      return unauthorized(res);
    }
    if (!req.is_multipart_form_data()) {
      drain(req, read);
      return fail(res, 400, "Expected multipart/form-data with the parts file and patientId");
    }
    if (req.get_header_value("Content-Type").find("boundary=") == std::string::npos) {
      return fail(res, 400, "The multipart body has no boundary");
    }
    const Fault fault = faults_.next();
    if (fault == Fault::unavailable) {
      drain(req, read);
      res.set_header("Retry-After", "1");
      return fail(res, 503, "The service is busy; try again shortly");
    }
    // Half of the declared body, for a connection that breaks off in the middle of it.
    std::size_t break_at = 0;
    if (fault == Fault::mid_body) {
      const std::string declared = req.get_header_value("Content-Length");
      std::size_t length = 0;
      std::from_chars(declared.data(), declared.data() + declared.size(), length);
      break_at = std::max<std::size_t>(1, length / 2);
    }
    std::size_t received = 0;
    auto incoming = repository_.begin_upload();
    if (!incoming) {
      std::cerr << incoming.error() << '\n';
      drain(req, read);
      return fail(res, 500, "The file could not be stored");
    }
    UploadForm form;
    const bool complete = read(
        [&form, &note_body](const httplib::MultipartFormData& part) {
          note_body();
          using Part = UploadForm::Part;
          form.current = Part::other;
          if (part.name == "file" && !form.has_file) {
            form.current = Part::file;
            form.has_file = true;
            form.file_name = part.filename;
            form.file_type = part.content_type;
          } else if (part.name == "patientId" && !form.has_patient_id) {
            form.current = Part::patient_id;
            form.has_patient_id = true;
          }
          return true;
        },
        [&, &file = *incoming](const char* data, std::size_t size) {
          note_body();
          received += size;
          upload_body_bytes_ += size;
          if (upload_rate_ > 0) {
            const auto due = began + std::chrono::microseconds(received * 1'000'000 / upload_rate_);
            std::this_thread::sleep_until(due);
          }
          if (break_at > 0 && received >= break_at) {
            drop_connection(req.remote_port, req.local_port);
            return false;
          }
          switch (form.current) {
            case UploadForm::Part::file:
              if (form.too_large || form.write_failed) break;
              if (file.size() + size > max_upload_bytes) {
                form.too_large = true;
              } else if (!file.write(data, size)) {
                form.write_failed = true;
              }
              break;
            case UploadForm::Part::patient_id:
              if (form.patient_id.size() + size > max_patient_id_length) {
                form.patient_id_too_long = true;
              } else {
                form.patient_id.append(data, size);
              }
              break;
            case UploadForm::Part::other:
              break;
          }
          return true;
        });
    if (break_at > 0) return;  // the connection is gone; nothing is stored
    if (!complete) {
      return res.status == 413 ? fail(res, 413, too_large_text)
                               : fail(res, 400, "The multipart body could not be read");
    }
    if (!form.has_file) return fail(res, 400, "Missing file");
    if (form.too_large) return fail(res, 413, too_large_text);
    if (!form.has_patient_id || trim(form.patient_id).empty()) return fail(res, 400, "Missing patientId");
    if (form.patient_id_too_long) return fail(res, 404, "Patient not found");
    if (form.write_failed) return fail(res, 500, "The file could not be stored");
    if (upload_delay_.count() > 0) std::this_thread::sleep_for(upload_delay_);
    // Part of the file is kept, and the record answered names what was kept.
    if (fault == Fault::partial && !incoming->truncate(incoming->size() / 2)) {
      return fail(res, 500, "The file could not be stored");
    }
    const auto answer_after_storing = [&] {
      if (fault == Fault::lost_answer) drop_connection(req.remote_port, req.local_port);
      if (fault == Fault::slow) std::this_thread::sleep_for(std::chrono::milliseconds(faults_.plan().slow_ms));
    };

    auto record =
        repository_.commit_upload(std::move(*incoming), form.file_name, form.file_type, trim(form.patient_id));
    if (!record) {
      return record.error() == CommitError::unknown_patient ? fail(res, 404, "Patient not found")
                                                            : fail(res, 500, "The file could not be stored");
    }
    if (timing_) timing_->note("stored " + std::to_string(upload) + ' ' + printable(form.file_name));
    answer_after_storing();
    answer_json(res, 200, *record);
  });

  server_.Get(R"(/api/files/(.+)/download)", [this](const Request& req, Response& res) {
    const std::string id = req.matches[1];
    if (!valid_file_id(id)) return fail(res, 400, "Invalid file id");
    const auto found = repository_.download(id, req.get_param_value("thumbnail") == "true");
    if (!found) return fail(res, 404, "File not found");
    auto stream = std::make_shared<std::ifstream>(found->path, std::ios::binary);
    if (!*stream) return fail(res, 404, "File not found");
    res.set_header("Content-Disposition", content_disposition(found->name));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "private, max-age=300");
    // Streamed from disk in slices: a 25 MiB file is never held whole in memory.
    res.set_content_provider(static_cast<std::size_t>(found->size), found->media_type,
                             [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::array<char, 64 * 1024> buffer{};
                               stream->clear();
                               stream->seekg(static_cast<std::streamoff>(offset));
                               stream->read(buffer.data(),
                                            static_cast<std::streamsize>(std::min(length, buffer.size())));
                               const auto got = stream->gcount();
                               if (got <= 0) return false;
                               return sink.write(buffer.data(), static_cast<std::size_t>(got));
                             });
  });
}

DemoServer::UploadsSeen DemoServer::uploads_seen() const {
  return {uploads_in_flight_.load(), most_uploads_in_flight_.load(), uploads_begun_.load(), upload_body_bytes_.load()};
}

int DemoServer::bind(const std::string& host, int port) {
  // cpp-httplib sets SO_REUSEPORT, which lets a second service bind a port that one already serves; the
  // kernel then splits the connections between the two, and a client talks to whichever it gets. One port,
  // one service: the second start fails instead.
  server_.set_socket_options([](socket_t socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The library returns the port it picked, or -1 on failure, which matches what this method
  // returns for a fixed port.
  if (port == 0) return server_.bind_to_any_port(host);
  return server_.bind_to_port(host, port) ? port : -1;
}

// Needs a successful bind first, and blocks the calling thread until stop is called, so stop has
// to come from another thread or from a handler.
bool DemoServer::listen() { return server_.listen_after_bind(); }

void DemoServer::stop() { server_.stop(); }

}  // namespace demo
