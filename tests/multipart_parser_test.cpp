// The multipart requests read by an independent server: cpp-httplib's form
// parser, as a real server would read them, rather than our own test server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZELTOurl.h"
#include "support/files.h"

namespace {

using testing_support::AllByteValues;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// One form part as httplib parsed it; filename stays empty for a text part.
struct Part {
  std::string name;
  std::string content;
  std::string filename;
  bool operator==(const Part& other) const {
    return name == other.name && content == other.content && filename == other.filename;
  }
};

// Found by GoogleTest when a comparison fails. It prints the size of the content, since the
// payload runs to over 200000 bytes.
std::ostream& operator<<(std::ostream& out, const Part& part) {
  return out << "{" << part.name << ", " << part.content.size() << " bytes, " << part.filename
             << "}";
}

class MultipartParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on a server thread, hence the lock. Each request replaces the parts of the one before,
    // so Received returns the latest form.
    server.Post("/form", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex);
      parts.clear();
      for (const auto& [name, file] : request.files) {
        parts.push_back({file.name, file.content, file.filename});
      }
      response.set_content("parsed\n", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind blocks until stop is called, so it needs its own thread. Binding first
    // makes the port known before that.
    thread = std::thread([this] { server.listen_after_bind(); });
    // Waits at most 500 times 10 ms, about 5 s, for the server to come up.
    for (int i = 0; i < 500 && !server.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(server.is_running());
    WriteFile(payload, payload_bytes);
  }
  void TearDown() override {
    server.stop();
    // TearDown runs even when an assertion in SetUp failed before the thread was started, and
    // joining such a thread would throw.
    if (thread.joinable()) {
      thread.join();
    }
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/form"; }
  // The parser keeps parts in a map by name: compare them in that order.
  std::vector<Part> Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return parts;
  }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mutex;
  std::vector<Part> parts;
  TempDir dir;
  // Built from dir, which must therefore be declared first.
  const std::string out = dir.File("reply.txt");
  const std::string payload = dir.File("scan 01.pdf");
  const std::string payload_bytes = AllByteValues() + std::string(200000, '\0') + AllByteValues();
};

TEST_F(MultipartParserTest, UploadIsReadAsItsPairsAndTheFile) {
  const std::string long_value(5000, 'v');
  // The empty pair in "&&" yields no part, and "b=x=y" splits at its first '='. The string is not
  // const because the upload writes into it.
  std::string parameters = "a=1&&b=x=y&c=\"q\"\r\n\xc3\xa9&e=&long=" + long_value;
  ASSERT_EQ(QelUrlPostDataAndFile("", 0, "", "", Url().c_str(), parameters.data(), "document",
                                  payload.c_str(), out.c_str()),
            0);
  // The reply is stored in text mode, so "\n" becomes "\r\n".
  EXPECT_EQ(ReadFile(out), "parsed\r\n");
  const std::vector<Part> expected = {
      {"a", "1", ""},
      {"b", "x=y", ""},
      {"c", "\"q\"\r\n\xc3\xa9", ""},
      {"document", payload_bytes, "scan 01.pdf"},
      {"e", "", ""},
      {"long", long_value, ""},
  };
  EXPECT_EQ(Received(), expected);
}

TEST_F(MultipartParserTest, MessageIsReadAsSevenFieldsAndTheAttachment) {
  ASSERT_EQ(QelUrlSendMsgAndFile("", 0, "", "", Url().c_str(), "d&1", "m=2", "", "2027-05-01",
                                 "\"t\"", "A\r\nB", "k\xc3\xa9y", payload.c_str(), out.c_str()),
            0);
  // Sent as dest, mitt, prot and so on, but listed here by name.
  const std::vector<Part> expected = {
      {"dataelez", "2027-05-01", ""},
      {"dest", "d&1", ""},
      {"key", "k\xc3\xa9y", ""},
      {"mitt", "m=2", ""},
      {"prot", "", ""},
      {"tipoelez", "\"t\"", ""},
      {"tipomess", "A\r\nB", ""},
      {"upload", payload_bytes, "scan 01.pdf"},
  };
  EXPECT_EQ(Received(), expected);
}

}  // namespace
