// A granted file sent from disk in the middle of a request body: the bytes on the wire, and the refusals
// when the file is no longer the one the user chose.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "file_grants/folder_walk.hpp"
#include "file_grants/grants.hpp"
#include "http_bridge/http_bridge.hpp"
#include "support.hpp"

namespace tarnwick::http_bridge::testing {
namespace {

namespace fs = std::filesystem;

// Fixture in which a test gets its own temporary folder, grant table and client. The client's
// module holds the same table, so an id returned by grant() can be used in a request straight
// away.
class FileBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string that ends
    // in them.
    std::string pattern = (fs::temp_directory_path() / "file-body-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir); }

  // Writes a file, walks it as if it had been dropped, and grants the path with the stamp the walk
  // took. The temporary stream closes at the end of its own statement, so the content is on disk
  // before the walk looks at it.
  std::string grant(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    auto walked = file_grants::walk_dropped({(dir / name).string()});
    return grants->add(walked.files.at(0).path, walked.files.at(0).stamp);
  }

  // `at` is the offset in the page's own payload at which the file's bytes are inserted.
  static Json upload(const std::string& grant, std::size_t at) {
    Json cfg = config("POST", LoopbackServer::url("/echo"), pairs({{"content-type", "application/octet-stream"}}));
    cfg["fileBody"] = {{"grant", grant}, {"at", at}};
    return cfg;
  }

  fs::path dir;
  // Declared before `client`, because members are initialised in declaration order and the
  // client's module is built from this table.
  std::shared_ptr<file_grants::GrantTable> grants = std::make_shared<file_grants::GrantTable>();
  BridgeClient client{make_module("tarnwick://localhost", grants)};
};

TEST_F(FileBodyTest, TheFileGoesOnTheWireBetweenThePagesBytesWithOneContentLength) {
  // Three MiB plus 17 bytes is 3145745, deliberately not a multiple of a power-of-two buffer size.
  // The fixed seed below gives the same bytes on each run.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  const std::string id = grant("scan.stl", content);
  // Offset 5 falls just after "head|", so the file sits between that and "tail".
  auto r = client.fetch(upload(id, 5), std::string("head|tail"));
  ASSERT_TRUE(r) << r.error();
  const Json seen = Json::parse(r->body);
  // The echo leaves out bodies above 65536 bytes, so only the size can be compared here: 3145745 +
  // 9 = 3145754.
  EXPECT_EQ(seen["bodySize"], content.size() + 9);
  int lengths = 0;
  for (auto& pair : seen["headers"]) {
    if (pair[0] == "content-length") {
      ++lengths;
      EXPECT_EQ(pair[1], std::to_string(content.size() + 9));
    }
  }
  EXPECT_EQ(lengths, 1);
  // Small enough to be echoed whole: the same file again, spliced at the start of an empty page body.
  const std::string small_id = grant("note.pdf", "%PDF-1.4 note");
  auto small = client.fetch(upload(small_id, 0), std::string("--end"));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(Json::parse(small->body)["body"], "%PDF-1.4 note--end");
}

TEST_F(FileBodyTest, AFileThatChangedOrWentAwayOrWasNeverGrantedSendsNothing) {
  const std::string changed = grant("changed.pdf", "before");
  const std::string gone = grant("gone.pdf", "soon gone");
  // Appending after the grant makes the file differ from the stamp stored with it, while its path
  // stays valid.
  std::ofstream(dir / "changed.pdf", std::ios::binary | std::ios::app) << " and after";
  fs::remove(dir / "gone.pdf");
  struct Case {
    std::string grant;
    std::string failure;
  };
  for (const Case& c : {Case{changed, "File changed since it was added"}, Case{gone, "File not found"},
                        Case{"0123456789abcdef0123456789abcdef", "Unknown file grant"},
                        Case{(dir / "changed.pdf").string(), "Unknown file grant"}}) {
    // The server counts a request before routing it, so an unchanged count shows that not even a
    // request head arrived.
    const int hits = LoopbackServer::hits();
    auto r = client.fetch(upload(c.grant, 0), std::string("x"));
    ASSERT_FALSE(r) << c.grant;
    EXPECT_EQ(r.error(), c.failure);
    EXPECT_EQ(LoopbackServer::hits(), hits) << "a refused file reached the server";
  }
}

TEST_F(FileBodyTest, ASpliceOutsideThePagesBytesIsRefused) {
  const std::string id = grant("a.pdf", "a");
  // The payload has two bytes, so offset 3 lies past its end. The call must fail rather than clamp
  // the offset.
  auto r = client.fetch(upload(id, 3), std::string("xy"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("expected a file body"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tarnwick::http_bridge::testing
