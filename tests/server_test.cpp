// The reference server, run as its users run it, driven by the library.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ZELTOurl.h"
#include "support/files.h"
#include "support/reference_server.h"

namespace {

using testing_support::AllByteValues;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(base, "") << ReadFile(logs.File("server.log")); }
  void TearDown() override { EXPECT_TRUE(server.Stop()) << "the server did not stop on SIGTERM"; }

  TempDir root;
  TempDir logs;
  TempDir work;
  testing_support::ReferenceServer server{ZELTOURL_SERVER, root.path(), logs.File("server.log")};
  const std::string base = server.base();
  const std::string out = work.File("out.txt");
};

TEST_F(ServerTest, EchoesTheFieldsOfAPost) {
  ASSERT_EQ(QelUrlPostData("", 0, "", "", (base + "/echo").c_str(), "a=1&b=%41+c&empty=", out.c_str()),
            0);
  EXPECT_EQ(ReadFile(out), "a=1\nb=A c\nempty=\n");
}

TEST_F(ServerTest, StoresUploadsAndAnswersWithAReceipt) {
  const std::string bytes = AllByteValues() + std::string(300000, 'x');
  WriteFile(work.File("scan.pdf"), bytes);
  std::string parameters = "n=1&text=caf\xc3\xa9";
  ASSERT_EQ(QelUrlPostDataAndFile("", 0, "", "", (base + "/upload").c_str(), parameters.data(),
                                  "document", work.File("scan.pdf").c_str(), out.c_str()),
            0);
  const std::string receipt = ReadFile(out);
  EXPECT_EQ(receipt, "part n size 1 sha256 " + Sha256("1") + "\r\npart text size 5 sha256 " +
                         Sha256("caf\xc3\xa9") + "\r\npart document size " +
                         std::to_string(bytes.size()) + " sha256 " + Sha256(bytes) +
                         " file scan.pdf stored inbox/000001-scan.pdf\r\n");
  EXPECT_EQ(ReadFile(root.File("inbox/000001-scan.pdf")), bytes);

  ASSERT_EQ(QelUrlSendMsgAndFile("", 0, "", "", (base + "/message").c_str(), "D", "M", "P",
                                 "2027-05-01", "T", "TM", "K", work.File("scan.pdf").c_str(),
                                 out.c_str()),
            0);
  const std::string message = ReadFile(out);
  for (const char* name : {"dest", "mitt", "prot", "dataelez", "tipoelez", "tipomess", "key"}) {
    EXPECT_NE(message.find(std::string("part ") + name + " size "), std::string::npos) << name;
  }
  EXPECT_NE(message.find("part upload size " + std::to_string(bytes.size()) + " sha256 " +
                         Sha256(bytes) + " file scan.pdf stored inbox/000002-scan.pdf\r\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(root.File("inbox/000002-scan.pdf")), bytes);
}

TEST_F(ServerTest, ServesFilesOfTheRootOnly) {
  const std::string bytes = AllByteValues() + "\r\n";
  ASSERT_EQ(mkdir(root.File("sub").c_str(), 0755), 0);
  WriteFile(root.File("sub/report.pdf"), bytes);
  ASSERT_EQ(QelUrlDownloadKT("", 0, "", "", (base + "/download").c_str(), "file=sub%2Freport.pdf",
                             out.c_str()),
            0);
  EXPECT_EQ(ReadFile(work.File("report.pdf")), bytes);
  EXPECT_EQ(ReadFile(out), work.File("report.pdf"));

  // Outside the root, by "..", by an absolute path or through a link: 403.
  TempDir outside;
  WriteFile(outside.File("secret"), "secret");
  ASSERT_EQ(symlink(outside.path().c_str(), root.File("link").c_str()), 0);
  struct Case {
    std::string parameters;
    int status;
  };
  const std::vector<Case> cases = {
      {"file=../" + outside.path().substr(outside.path().rfind('/') + 1) + "/secret", 403},
      {"file=" + outside.File("secret"), 403},
      {"file=link/secret", 403},
      {"file=missing.pdf", 404},
      {"file=", 404},
      {"other=1", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QelUrlDownloadKT("", 0, "", "", (base + "/download").c_str(), c.parameters.c_str(),
                               out.c_str()),
              0)
        << c.parameters;
    EXPECT_EQ(ReadFile(out).rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0U)
        << c.parameters;
    EXPECT_FALSE(Exists(work.File("secret")));
  }
}

TEST_F(ServerTest, LogsEveryRequestOnALine) {
  ASSERT_EQ(QelUrlPostData("", 0, "", "", (base + "/echo").c_str(), "a=1", out.c_str()), 0);
  ASSERT_EQ(QelUrlDownloadKT("", 0, "", "", (base + "/download").c_str(), "file=none", out.c_str()),
            0);
  ASSERT_TRUE(server.Stop());
  EXPECT_EQ(ReadFile(logs.File("server.log")),
            "127.0.0.1 POST /echo 200 3\n127.0.0.1 POST /download 404 9\n");
}

}  // namespace
