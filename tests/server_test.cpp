// The reference server, run as its users run it, driven by the library.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

// The digest comes back as lowercase hex, two characters a byte, the form in which the server's
// receipts print it; the 3-byte buffer holds those two digits and the terminating NUL.
std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest sets length, 32 for SHA-256, so the loop runs over the bytes really written and not
  // over the whole of the larger buffer.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

struct ServerRun {
  int status;  // the exit status; -1 when it had to be killed
  std::string out;
  std::string err;
};

// Runs zeltourl-server with `args` to its end. One that is still running
// after a while (it started although it should not have) is killed.
ServerRun RunServer(const std::vector<std::string>& args) {
  // The child writes to files and not to pipes, so it cannot block on a full pipe while the parent
  // only polls for its end.
  TempDir dir;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // execv wants an array of char* that ends in a null pointer, hence the casts and the last
    // push_back. The strings belong to args, which stays alive in the child until the new program
    // replaces it.
    std::vector<char*> argv{const_cast<char*>(ZELTOURL_SERVER)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(ZELTOURL_SERVER, argv.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
    // the stdio buffers that the child has copied from the test program, and 127 is a status that
    // no test here expects.
    _exit(127);
  }
  int status = 0;
  bool killed = false;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, which also
  // fills in status.
  for (int polls = 0; waitpid(pid, &status, WNOHANG) == 0; ++polls) {
    // 750 polls of 20 ms each give the server at least 15 seconds before it is killed.
    if (polls == 750) {
      kill(pid, SIGKILL);
      // This wait has no WNOHANG: it reaps the killed child and makes sure that nothing writes to
      // the two files any more when they are read below.
      waitpid(pid, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child that a signal ended has no exit status either, so it gives -1 just as one killed here
  // does. The files are read while dir is still in scope.
  return {killed || !WIFEXITED(status) ? -1 : WEXITSTATUS(status), ReadFile(dir.File("out")),
          ReadFile(dir.File("err"))};
}

// The last colon is the one before the port, after the one in the scheme: a base that ends in
// ":8080" gives 8080. An empty base would make std::stoi throw, but SetUp stops a test before it
// gets that far.
int PortOf(const std::string& base) { return std::stoi(base.substr(base.rfind(':') + 1)); }

// Sends `request` as it stands to 127.0.0.1:port and returns all of the
// answer, up to the server's closing of the connection.
std::string RawExchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The limit holds for each recv, not for the exchange as a whole. A server that neither answers
  // nor closes costs the caller ten seconds and then yields what had arrived, perhaps nothing,
  // instead of hanging the test.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // The request goes out in a single send, and a short one counts as a failure that leaves the
  // answer empty. MSG_NOSIGNAL turns a connection the server has already closed into an error,
  // where SIGPIPE would end the test program.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t got = 0;
    // Zero means that the server closed the connection, a negative value a timeout or an error,
    // and both end the loop. Requests should therefore ask for "Connection: close", or the loop
    // may sit out the whole receive limit.
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  return answer;
}

// Each test gets a server process of its own on a fresh root, so upload numbers start at 000001 in
// every test. The client's files lie in work and the server's log in logs, both apart from the
// root, so that neither turns up among the files served.
class ServerTest : public ::testing::Test {
 protected:
  // An empty base means that the server did not come up. A fatal failure in SetUp keeps the test
  // body from running, and the log is printed to show the reason.
  void SetUp() override { ASSERT_NE(base, "") << ReadFile(logs.File("server.log")); }
  // This runs after tests that have stopped the server themselves too, so Stop has to return true
  // when it is called a second time.
  void TearDown() override { EXPECT_TRUE(server.Stop()) << "the server did not stop on SIGTERM"; }

  TempDir root;
  TempDir logs;
  TempDir work;
  // Members are initialised in the order of their declaration: root and logs must stand above the
  // server that is given their paths, and base below the server it is read from.
  testing_support::ReferenceServer server{ZELTOURL_SERVER, root.path(), logs.File("server.log")};
  const std::string base = server.base();
  const std::string out = work.File("out.txt");
};

TEST_F(ServerTest, EchoesTheFieldsOfAPost) {
  // The server decodes the form: "%41" becomes "A" and "+" a blank, so "b=%41+c" is echoed as "b=A
  // c". A field with an empty value still gets its line.
  ASSERT_EQ(
      QelUrlPostData("", 0, "", "", (base + "/echo").c_str(), "a=1&b=%41+c&empty=", out.c_str()),
      0);
  EXPECT_EQ(ReadFile(out), "a=1\nb=A c\nempty=\n");
}

TEST_F(ServerTest, StoresUploadsAndAnswersWithAReceipt) {
  // All byte values show that nothing on the way treats the file as text, and the 300000 further
  // bytes make it too large for one small read or write.
  const std::string bytes = AllByteValues() + std::string(300000, 'x');
  WriteFile(work.File("scan.pdf"), bytes);
  std::string parameters = "n=1&text=caf\xc3\xa9";
  ASSERT_EQ(QelUrlPostDataAndFile("", 0, "", "", (base + "/upload").c_str(), parameters.data(),
                                  "document", work.File("scan.pdf").c_str(), out.c_str()),
            0);
  const std::string receipt = ReadFile(out);
  // Sizes count bytes, not characters: the accented letter takes two bytes in UTF-8, so
  // "caf\xc3\xa9" has size 5. The parts are listed in the order sent, and only the file's part
  // carries a file name and a stored path.
  EXPECT_EQ(receipt, "part n size 1 sha256 " + Sha256("1") + "\r\npart text size 5 sha256 " +
                         Sha256("caf\xc3\xa9") + "\r\npart document size " +
                         std::to_string(bytes.size()) + " sha256 " + Sha256(bytes) +
                         " file scan.pdf stored inbox/000001-scan.pdf\r\n");
  EXPECT_EQ(ReadFile(root.File("inbox/000001-scan.pdf")), bytes);

  // The same file goes up again by the other call and path. It gets number 000002, as /upload and
  // /message draw on one count.
  ASSERT_EQ(
      QelUrlSendMsgAndFile("", 0, "", "", (base + "/message").c_str(), "D", "M", "P", "2027-05-01",
                           "T", "TM", "K", work.File("scan.pdf").c_str(), out.c_str()),
      0);
  const std::string message = ReadFile(out);
  // These are the names under which the library sends the seven text arguments. The check is for
  // the presence of each part, not for its value or order.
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
  // The server decodes "%2F" to the slash, and the library saves the file under the last part of
  // its name, next to out.txt. On success out.txt holds the path of the saved file.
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
  // The first case reaches the outside folder as a neighbour of the root: if that folder were
  // /tmp/abc, it would ask for "../abc/secret". This relies on both temporary folders having the
  // same parent.
  const std::vector<Case> cases = {
      {"file=../" + outside.path().substr(outside.path().rfind('/') + 1) + "/secret", 403},
      {"file=" + outside.File("secret"), 403},
      // An absolute name is refused even when it leads inside the root.
      {"file=" + root.File("sub/report.pdf"), 403},
      // No naming header line could hold the name.
      {"file=sub%2Fa%0D%0Ab", 404},
      {"file=link/secret", 403},
      {"file=missing.pdf", 404},
      {"file=", 404},
      {"other=1", 404},
      // The name a system call would read, up to the NUL, is not the name.
      {"file=sub%2Freport.pdf%00.txt", 404},
  };
  for (const Case& c : cases) {
    // A refusal is still a completed exchange for the library, so the call returns 0. The status
    // has to be read from out.txt, which then holds the answer from its status line on.
    EXPECT_EQ(QelUrlDownloadKT("", 0, "", "", (base + "/download").c_str(), c.parameters.c_str(),
                               out.c_str()),
              0)
        << c.parameters;
    EXPECT_EQ(ReadFile(out).rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0U)
        << c.parameters;
    EXPECT_FALSE(Exists(work.File("secret")));
  }
}

TEST_F(ServerTest, LogsEveryRequestOnALineWithItsTimeAndQuery) {
  // The number at the end of a log line is the size of the request's body: "a=1" gives 3 and
  // "file=none" gives 9, while the echoed answer "a=1\n" would give 4. The query is logged as it
  // was sent, with "%20" left undecoded.
  ASSERT_EQ(QelUrlPostData("", 0, "", "", (base + "/echo?x=1&y=%20").c_str(), "a=1", out.c_str()),
            0);
  ASSERT_EQ(QelUrlDownloadKT("", 0, "", "", (base + "/download").c_str(), "file=none", out.c_str()),
            0);
  // The library's calls here send well-formed POST requests, so the GET and the broken request
  // line are written by hand. RawExchange returns after the server has closed the connection,
  // which puts both requests behind us before the stop.
  RawExchange(PortOf(base), "GET /page?q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  RawExchange(PortOf(base), "BROKEN\r\n\r\n");
  // The log is read only after the server has ended, because a line may be written later than the
  // answer it belongs to.
  ASSERT_TRUE(server.Stop());
  std::istringstream log(ReadFile(logs.File("server.log")));
  std::vector<std::string> expected = {
      "127.0.0.1 POST /echo?x=1&y=%20 200 3",
      "127.0.0.1 POST /download 404 9",
      "127.0.0.1 GET /page?q 405 -",
      // What a request too broken to read did not give is "-", its client
      // is still named.
      "127.0.0.1 BROKEN - 400 -",
  };
  // ISO 8601 in UTC, to the millisecond.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  std::vector<std::string> logged;
  // Reading goes on to one line more than expected, five for the four here. That is enough to make
  // the comparison below fail on a surplus line without collecting all the rest.
  for (std::string line; std::getline(log, line) && logged.size() <= expected.size();) {
    std::smatch match;
    // match_continuous ties the match to the start of the line, so a stamp further along does not
    // count. What follows the stamp is kept for the comparison.
    ASSERT_TRUE(std::regex_search(line, match, stamp, std::regex_constants::match_continuous))
        << line;
    logged.push_back(match.suffix().str());
  }
  // A request is logged once its answer has gone out, so the next one, on
  // another of the server's threads, may be logged first.
  std::sort(expected.begin(), expected.end());
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, expected);
}

TEST_F(ServerTest, AnswersEveryOtherMethodWith405AndAllowPost) {
  // Without a body, with an empty one and with one: the answer never waits
  // for a body that is not coming, nor reads one that is.
  for (const char* body : {"", "Content-Length: 0\r\n", "Content-Length: 5\r\n"}) {
    for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
      // Despite its name, body holds a header line or nothing. Only the variant with
      // "Content-Length: 5" contains a '5', and it alone is followed by a real body, "file=",
      // which is five bytes long.
      const std::string request = std::string(method) +
                                  " /download?file=x HTTP/1.1\r\nHost: x\r\n" + body +
                                  "Connection: close\r\n\r\n" +
                                  (std::string(body).find('5') != std::string::npos ? "file=" : "");
      // A server that waited for the missing body would send nothing within the receive limit, and
      // the empty answer would fail both checks.
      const std::string answer = RawExchange(PortOf(base), request);
      EXPECT_EQ(answer.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0U) << request << answer;
      EXPECT_NE(answer.find("\r\nAllow: POST\r\n"), std::string::npos) << request << answer;
    }
  }
}

TEST_F(ServerTest, StoresNamesUpToTheLongestTheFileSystemHolds) {
  // The number before a name may make it longer than a file system's 255
  // bytes: the stored name is cut in its stem, on a character's boundary,
  // and the receipt still gives the name the upload came with.
  const std::string e = "\xc3\xa9";
  // 125 letters of two bytes are 250 bytes; with "d" and ".pdf" the name is 255 bytes long, the
  // most that can be created in work.
  std::string accents;
  for (int i = 0; i < 125; ++i) accents += e;
  std::string kept_accents;
  // The stored name has 7 bytes of number and dash, 1 for "d", 4 for ".pdf" and 121 * 2 = 242 for
  // the letters, 254 in all. One letter more would make 256, so a byte stays unused rather than
  // half a letter being kept.
  for (int i = 0; i < 121; ++i) kept_accents += e;
  struct Case {
    std::string name;
    std::string stored;
  };
  // The number and its dash take 7 bytes, so 244 letters and ".pdf" come to exactly 255 and stay
  // whole, while 245 letters lose one. Without an extension, 248 letters fit. The numbers follow
  // the order of the uploads, so a case added in between shifts those after it.
  const std::vector<Case> cases = {
      {std::string(244, 'a') + ".pdf", "000001-" + std::string(244, 'a') + ".pdf"},
      {std::string(245, 'b') + ".pdf", "000002-" + std::string(244, 'b') + ".pdf"},
      {std::string(251, 'c') + ".pdf", "000003-" + std::string(244, 'c') + ".pdf"},
      {"d" + accents + ".pdf", "000004-d" + kept_accents + ".pdf"},
      {std::string(255, 'f'), "000005-" + std::string(248, 'f')},
  };
  for (const Case& c : cases) {
    const std::string bytes = "content of " + c.name;
    WriteFile(work.File(c.name), bytes);
    std::string parameters = "n=1";
    ASSERT_EQ(QelUrlPostDataAndFile("", 0, "", "", (base + "/upload").c_str(), parameters.data(),
                                    "document", work.File(c.name).c_str(), out.c_str()),
              0)
        << c.name.size();
    EXPECT_NE(ReadFile(out).find(" file " + c.name + " stored inbox/" + c.stored + "\r\n"),
              std::string::npos)
        << ReadFile(out);
    EXPECT_EQ(ReadFile(root.File("inbox/" + c.stored)), bytes) << c.name.size();
  }
}

TEST_F(ServerTest, StoresAnUploadWhoseNameHoldsANulUnderTheNameItReports) {
  // The NUL is added as a single char, because a literal with a NUL inside would end there when
  // converted to std::string. The request is built by hand since the library takes file names as C
  // strings, which cannot hold one.
  const std::string body =
      std::string("--B\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a") + '\0' +
      "b.txt\"\r\n\r\nhello\r\n--B--\r\n";
  const std::string answer =
      RawExchange(PortOf(base),
                  "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
  // The receipt shows the NUL as the four visible characters \x00, while the stored name has an
  // underscore in its place.
  EXPECT_NE(answer.find(" file a\\x00b.txt stored inbox/000001-a_b.txt\n"), std::string::npos)
      << answer;
  EXPECT_EQ(ReadFile(root.File("inbox/000001-a_b.txt")), "hello");
}

TEST_F(ServerTest, StoresNothingThroughAnInboxThatIsALink) {
  TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), root.File("inbox").c_str()), 0);
  WriteFile(work.File("scan.pdf"), "bytes");
  std::string parameters = "n=1";
  // The upload itself completes, so the call returns 0. That the file was turned down shows only
  // in the answer, which names no stored path, and in the link's target staying empty.
  EXPECT_EQ(QelUrlPostDataAndFile("", 0, "", "", (base + "/upload").c_str(), parameters.data(),
                                  "document", work.File("scan.pdf").c_str(), out.c_str()),
            0);
  EXPECT_EQ(ReadFile(out).find("stored"), std::string::npos) << ReadFile(out);
  EXPECT_TRUE(elsewhere.List().empty());
}

TEST_F(ServerTest, RefusesAPortInUse) {
  // Another zeltourl-server on the port, and a plain listener without any
  // reuse option.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in address is still 0, so the system picks a free one, and getsockname below tells
  // which.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  for (const int port : {PortOf(base), static_cast<int>(ntohs(address.sin_port))}) {
    // The root is a valid folder, so the port is the only thing left for the server to fail on.
    // One that started all the same would be killed by RunServer and give -1 instead of 1.
    const ServerRun run = RunServer({"--port", std::to_string(port), "--root", root.path()});
    EXPECT_EQ(run.status, 1) << port;
    EXPECT_EQ(run.err, "zeltourl-server: port " + std::to_string(port) + " is in use\n");
    EXPECT_EQ(run.out, "");
  }
  close(listener);
  // The first server still has every request.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(QelUrlPostData("", 0, "", "", (base + "/echo").c_str(), "n=1", out.c_str()), 0);
    EXPECT_EQ(ReadFile(out), "n=1\n");
  }
}

TEST_F(ServerTest, NumbersUploadsOnAfterARestartAndNeverReplacesAFile) {
  WriteFile(work.File("scan.pdf"), "first");
  ASSERT_EQ(QelUrlSendMsgAndFile("", 0, "", "", (base + "/message").c_str(), "", "", "", "", "", "",
                                 "", work.File("scan.pdf").c_str(), out.c_str()),
            0);
  // The first server has to be gone before the second one starts on the same root, so that the
  // second finds the inbox as a finished run left it.
  ASSERT_TRUE(server.Stop());
  ASSERT_EQ(ReadFile(root.File("inbox/000001-scan.pdf")), "first");

  testing_support::ReferenceServer restarted{ZELTOURL_SERVER, root.path(),
                                             logs.File("restarted.log")};
  ASSERT_NE(restarted.base(), "") << ReadFile(logs.File("restarted.log"));
  // Files that appear in the inbox while it runs, under the numbers it
  // would take next: a file and a link to one outside.
  TempDir outside;
  WriteFile(root.File("inbox/000002-scan.pdf"), "someone else's");
  // The link's target does not exist. An open that follows links and creates files would make it,
  // which the check on the target further down would reveal.
  ASSERT_EQ(symlink(outside.File("target").c_str(), root.File("inbox/000003-scan.pdf").c_str()), 0);
  // The client's file gets new content under the same name, so each stored copy shows which upload
  // it came from.
  WriteFile(work.File("scan.pdf"), "second");
  ASSERT_EQ(QelUrlSendMsgAndFile("", 0, "", "", (restarted.base() + "/message").c_str(), "", "", "",
                                 "", "", "", "", work.File("scan.pdf").c_str(), out.c_str()),
            0);
  // The count goes on at 000002, which the foreign file holds, then meets the link at 000003, and
  // 000004 is the first free number.
  EXPECT_NE(ReadFile(out).find(" stored inbox/000004-scan.pdf\r\n"), std::string::npos)
      << ReadFile(out);
  EXPECT_EQ(ReadFile(root.File("inbox/000001-scan.pdf")), "first");
  EXPECT_EQ(ReadFile(root.File("inbox/000002-scan.pdf")), "someone else's");
  EXPECT_EQ(ReadFile(root.File("inbox/000004-scan.pdf")), "second");
  EXPECT_FALSE(Exists(outside.File("target")));
  // TearDown looks after the fixture's own server only, so the second one is stopped and checked
  // here.
  EXPECT_TRUE(restarted.Stop());
}

TEST(ServerOptionsTest, NamesItsVersionAndTheReasonForABadArgument) {
  TempDir dir;
  WriteFile(dir.File("file"), "");
  const std::string usage = "try 'zeltourl-server --help'\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    // The start of the expected error output. For an unknown host the rest is the resolver's own
    // message, which differs between systems.
    std::string err;
  };
  // Options are tried both as two arguments and as one with "=". Status 2 stands for a command
  // line that cannot be read, status 1 for a readable one whose folder or host cannot be used.
  const std::vector<Case> cases = {
      {{"--port", "70000"}, 2, "zeltourl-server: --port: not a port number (0 to 65535): 70000\n"},
      {{"--port=-1"}, 2, "zeltourl-server: --port: not a port number (0 to 65535): -1\n"},
      {{"--port", "8o"}, 2, "zeltourl-server: --port: not a port number (0 to 65535): 8o\n"},
      // Blanks are no part of a number, before it or after it.
      {{"--port", " 0"}, 2, "zeltourl-server: --port: not a port number (0 to 65535):  0\n"},
      {{"--port", "0 "}, 2, "zeltourl-server: --port: not a port number (0 to 65535): 0 \n"},
      {{"--port", "+80"}, 2, "zeltourl-server: --port: not a port number (0 to 65535): +80\n"},
      {{"--port"}, 2, "zeltourl-server: --port needs a value\n"},
      {{"--idle-time", "0"},
       2,
       "zeltourl-server: --idle-time: not a number of seconds (1 to 86400): 0\n"},
      {{"--head-time=1.5"},
       2,
       "zeltourl-server: --head-time: not a number of seconds (1 to 86400): 1.5\n"},
      {{"--silence-time", "86401"},
       2,
       "zeltourl-server: --silence-time: not a number of seconds (1 to 86400): 86401\n"},
      {{"--memory", "0"}, 2, "zeltourl-server: --memory: not a number of MiB (1 to 1048576): 0\n"},
      {{"--memory=1048577"},
       2,
       "zeltourl-server: --memory: not a number of MiB (1 to 1048576): 1048577\n"},
      {{"--memory", "8M"},
       2,
       "zeltourl-server: --memory: not a number of MiB (1 to 1048576): 8M\n"},
      {{"--root="}, 2, "zeltourl-server: --root needs a value\n"},
      {{"--color", "red"}, 2, "zeltourl-server: unknown option: --color\n"},
      {{"serve"}, 2, "zeltourl-server: unexpected argument: serve\n"},
      {{"--root", dir.File("missing")},
       1,
       "zeltourl-server: --root: " + dir.File("missing") + ": No such file or directory\n"},
      {{"--root=" + dir.File("file")},
       1,
       "zeltourl-server: --root: not a folder: " + dir.File("file") + "\n"},
      {{"--host", "no-such-host.invalid", "--port", "0", "--root", dir.path()},
       1,
       "zeltourl-server: cannot listen on no-such-host.invalid: "},
  };
  for (const Case& c : cases) {
    const ServerRun run = RunServer(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.err.rfind(c.err, 0), 0U) << run.err;
    // Errors in the command line must match in full and end with the hint about --help. The
    // failures with status 1 are compared by their start alone.
    if (c.status == 2) {
      EXPECT_EQ(run.err, c.err + usage);
    }
    EXPECT_EQ(run.out, "");
  }

  const ServerRun version = RunServer({"--version"});
  EXPECT_EQ(version.status, 0);
  // The literals and the version macro join into one string at compile time. The Boost.Beast
  // version after it is left open, as it depends on the library built against.
  EXPECT_EQ(version.out.rfind("zeltourl-server " ZELTOURL_VERSION " (Boost.Beast ", 0), 0U)
      << version.out;
  EXPECT_EQ(version.err, "");
}

TEST(ServerOptionsTest, TheManualPageMatchesTheHelp) {
  const ServerRun help = RunServer({"--help"});
  ASSERT_EQ(help.status, 0);
  std::string manual = ReadFile(ZELTOURL_SERVER_MANUAL);
  // Manual page source writes a hyphen as "\-", so "\-\-port" has to become "--port" before the
  // names can be compared. Searching on from the same place is enough, since the new "-" cannot
  // begin another "\-".
  for (std::size_t at = manual.find("\\-"); at != std::string::npos; at = manual.find("\\-", at)) {
    manual.replace(at, 2, "-");
  }
  // Only lines that begin with two blanks and a long option count, so an option mentioned in
  // running text or on a continuation line is passed over.
  const std::regex option(R"(^  (--[a-z-]+))");
  std::size_t options = 0;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, option)) continue;
    ++options;
    const std::string name = match[1].str();
    // An option without a value stands alone on a ".B" line; one with a value is on a ".BI" line,
    // where a blank and the value's name follow it.
    EXPECT_TRUE(manual.find("\n.B " + name + "\n") != std::string::npos ||
                manual.find("\n.BI " + name + " ") != std::string::npos)
        << name;
  }
  // The fixed count keeps the loop from passing without having matched anything. It has to change
  // together with the options that --help lists.
  EXPECT_EQ(options, 10U);
  for (const char* fact : {"405", "Allow: POST", "is in use", "inbox/", "SIGTERM", "EXIT STATUS"}) {
    EXPECT_NE(manual.find(fact), std::string::npos) << fact;
  }
}

}  // namespace
