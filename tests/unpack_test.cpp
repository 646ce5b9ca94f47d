// The unpacking on files alone: the naming line search, the file name rule,
// the folder rules, and failures injected while the body is written.
#include "download/unpack.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/path_rules.h"
#include "support/files.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using zeltourl::NamingSearch;

TEST(WorkingDirTest, PosixPathsEndAtTheLastSlash) {
  // The slash stays on the folder, so a file name can be appended directly. A backslash is an
  // ordinary character here, and a path without a slash gives "" rather than "./".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/out.txt", "/a/b/"}, {"out.txt", ""},       {"/out.txt", "/"},
      {"a/out.txt", "a/"},       {"a\\b\\out.txt", ""}, {"", ""},
  };
  for (const auto& [path, folder] : cases) {
    EXPECT_EQ(zeltourl::WorkingDirPosix(path), folder) << path;
  }
}

TEST(WorkingDirTest, WindowsPathsEndAtTheLastBackslash) {
  // A drive's colon ends the folder as well: "C:out.txt" gives "C:", since "C:\" would mean the
  // root of the drive instead of its current folder. Forward slashes do not count.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\dl\\out.txt", "C:\\dl\\"},
      {"\\\\srv\\share\\dir\\out.txt", "\\\\srv\\share\\dir\\"},
      {"X\\out.txt", "X\\"},
      {"C:out.txt", "C:"},
      {"\\out.txt", "\\"},
      {"out.txt", ""},
      {"a/b/out.txt", ""},
      {"", ""},
  };
  for (const auto& [path, folder] : cases) {
    EXPECT_EQ(zeltourl::WorkingDirWindows(path), folder) << path;
  }
}

TEST(ServerFileNameTest, KeepsTheLastComponentOnly) {
  // The name is cut after its last slash, backslash or colon and is otherwise left alone, quotes
  // and spaces included. The result can be empty ("dir/", "C:") or "..", so a caller cannot take
  // it for a usable file name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf"},
      {"\"quoted name.pdf\"", "\"quoted name.pdf\""},
      {"dir\\sub\\report.pdf", "report.pdf"},
      {"../report.pdf", "report.pdf"},
      {"..\\report.pdf", "report.pdf"},
      {"/etc/x", "x"},
      {"C:report.pdf", "report.pdf"},
      {"C:\\Windows\\x.dll", "x.dll"},
      {"dir/", ""},
      {"C:", ""},
      {"..", ".."},
      {" spaced ", " spaced "},
  };
  for (const auto& [name, cut] : cases) {
    EXPECT_EQ(zeltourl::ServerFileName(name), cut) << name;
  }
}

struct Search {
  NamingSearch result;
  std::string value;
};

// Runs the search over a file holding exactly these bytes; "rb" keeps each CR and LF as written.
// The outcome comes back as the return value and the name through the reference, so both are
// handed on together.
Search SearchIn(const std::string& capture) {
  TempDir dir;
  WriteFile(dir.File("capture"), capture);
  std::FILE* in = std::fopen(dir.File("capture").c_str(), "rb");
  Search search{NamingSearch::kFailed, ""};
  search.result = zeltourl::FindNamingLine(in, search.value);
  std::fclose(in);
  return search;
}

TEST(NamingLineTest, FindsTheFirstMatchingLine) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* what;
    std::string capture;
    NamingSearch result;
    std::string value;
  };
  // Header lines and body lines are searched alike, up to the first match. The header name matches
  // in any case, but "filename=" must follow it directly and in lower case. One line end is
  // removed, so "r.pdf\r\r\n" keeps a CR. An empty name is still kFound, which sets it apart from
  // kNone.
  const std::vector<Case> cases = {
      {"CR LF", status + "Content-disposition: filename=report.pdf\r\n\r\nbody",
       NamingSearch::kFound, "report.pdf"},
      {"LF", status + "Content-disposition: filename=report.pdf\n\nbody", NamingSearch::kFound,
       "report.pdf"},
      {"CR CR LF keeps one CR", status + "Content-disposition: filename=r.pdf\r\r\n",
       NamingSearch::kFound, "r.pdf\r"},
      {"header name case", status + "CONTENT-DISPOSITION: filename=a\r\n", NamingSearch::kFound,
       "a"},
      {"parameter case is exact", status + "Content-Disposition: Filename=a\r\n",
       NamingSearch::kNone, ""},
      {"disposition type first", status + "Content-Disposition: attachment; filename=a\r\n",
       NamingSearch::kNone, ""},
      {"space after =", status + "Content-disposition: filename= a b \r\n", NamingSearch::kFound,
       " a b "},
      {"not at line start", status + "X-Content-disposition: filename=a\r\n", NamingSearch::kNone,
       ""},
      {"first of two",
       status + "Content-disposition: filename=one\r\nContent-disposition: "
                "filename=two\r\n",
       NamingSearch::kFound, "one"},
      {"in the body", status + "\r\nline\nContent-disposition: filename=late\nmore",
       NamingSearch::kFound, "late"},
      {"at the end without a line end", status + "\r\nContent-disposition: filename=last",
       NamingSearch::kFound, "last"},
      {"empty name", status + "Content-disposition: filename=\r\n", NamingSearch::kFound, ""},
      {"prefix alone, cut", status + "Content-disposition: filename", NamingSearch::kNone, ""},
      {"empty capture", "", NamingSearch::kNone, ""},
  };
  for (const Case& c : cases) {
    const Search search = SearchIn(c.capture);
    EXPECT_EQ(search.result, c.result) << c.what;
    // Checked for kNone as well: a search without a match must leave the value empty.
    EXPECT_EQ(search.value, c.value) << c.what;
  }
}

TEST(NamingLineTest, LongLinesAreReadWholeAcrossBlocks) {
  const std::string long_name(200000, 'n');
  // A line far longer than a read block, then a naming line that straddles
  // a block boundary, then a naming line longer than a block.
  const std::string filler = "X-Filler: " + std::string(150000, 'f') + "\r\n";
  // The filler takes 65526 + 2 = 65528 bytes, so with blocks of 65536 only the 8 bytes "Content-"
  // of the next line fall into the first block.
  std::string straddling = std::string(65536 - 10, 'p') + "\r\n";
  EXPECT_EQ(SearchIn(filler + "Content-disposition: filename=after\r\n").value, "after");
  EXPECT_EQ(SearchIn(straddling + "Content-disposition: filename=across\r\n").value, "across");
  EXPECT_EQ(SearchIn("Content-disposition: filename=" + long_name + "\r\n").value, long_name);
  // The name alone is one byte over the limit. Such a line has to give kFailed, neither a
  // shortened name nor kNone.
  EXPECT_EQ(SearchIn("Content-disposition: filename=" +
                     std::string(zeltourl::kMaxNamingLine + 1, 'n') + "\r\n")
                .result,
            NamingSearch::kFailed);
}

// A captured reply in a folder of its own, unpacked directly.
class UnpackTest : public ::testing::Test {
 protected:
  // Has to run before Unpack: it also records the length of the headers, which is the offset where
  // the body starts.
  void Capture(const std::string& headers, const std::string& body) {
    WriteFile(capture, headers + body);
    header_size = headers.size();
  }
  bool Unpack() { return zeltourl::UnpackResponse(capture.c_str(), dir.path() + "/", header_size); }
  // Unpacks in a child process that runs under the given limits, so that
  // the limits end with it.
  bool UnpackLimited(rlim_t file_size_limit, bool as_nobody) {
    const pid_t pid = fork();
    if (pid == 0) {
      // By default a write past the size limit kills the process with SIGXFSZ. Ignored, the signal
      // gives way to a failed write, which is the error the unpacking has to handle.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{file_size_limit, file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      // Root is not held back by a folder's permission bits, so the child gives up root first.
      // Status 3 keeps a failure to do so apart from the 1 of a refused unpacking, which the tests
      // expect.
      if (as_nobody && geteuid() == 0 && setuid(65534) != 0) {
        _exit(3);
      }
      // _exit leaves at once: the child must not return into the test runner and tear down the
      // fixture, nor flush output buffers copied from the parent.
      _exit(Unpack() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 3);
    return WEXITSTATUS(status) == 0;
  }

  // Must stay declared before capture, whose initializer calls dir.File().
  TempDir dir;
  const std::string capture = dir.File("out.txt");
  std::uint64_t header_size = 0;
  const std::string headers = "HTTP/1.1 200 OK\r\nContent-disposition: filename=report.pdf\r\n\r\n";
};

TEST_F(UnpackTest, TheBodyGoesToTheNamedFileAndTheCaptureBecomesItsPath) {
  Capture(headers, "body bytes");
  ASSERT_TRUE(Unpack());
  EXPECT_EQ(ReadFile(dir.File("report.pdf")), "body bytes");
  // The path is the whole text of the capture, with no line end after it.
  EXPECT_EQ(ReadFile(capture), dir.File("report.pdf"));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.txt", "report.pdf"}));
}

TEST_F(UnpackTest, ANameHoldingANulByteIsRefused) {
  // No path can hold the byte: the file would land under the name cut at
  // it while the capture was rewritten with the whole name.
  const std::string naming = "HTTP/1.1 200 OK\r\nContent-disposition: filename=a";
  // The NUL is added as a counted string, because a literal converted to std::string would end at
  // it.
  const std::string headers_with_nul = naming + std::string(1, '\0') + "b.pdf\r\n\r\n";
  Capture(headers_with_nul, "body");
  EXPECT_FALSE(Unpack());
  EXPECT_EQ(ReadFile(capture), headers_with_nul + "body");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"out.txt"});
}

TEST_F(UnpackTest, AHeaderSizePastTheEndGivesAnEmptyFile) {
  Capture(headers, "");
  // The body offset now lies 100 bytes past the end of the capture. That counts as an empty body,
  // not as an error.
  header_size += 100;
  ASSERT_TRUE(Unpack());
  EXPECT_EQ(ReadFile(dir.File("report.pdf")), "");
}

TEST_F(UnpackTest, AFullDiskLeavesEverythingAsItWas) {
  // An older file under the served name shows that it is not touched until the new body has been
  // written in full.
  WriteFile(dir.File("report.pdf"), "the old report");
  Capture(headers, std::string(1 << 20, 'b'));
  const std::string before = ReadFile(capture);
  // The body of 1 MiB passes the limit of 4096 bytes partway through. The capture was written by
  // the parent, which has no such limit, and the child may still read all of it.
  EXPECT_FALSE(UnpackLimited(4096, false));
  EXPECT_EQ(ReadFile(capture), before);
  EXPECT_EQ(ReadFile(dir.File("report.pdf")), "the old report");
  // No partly written file may stay behind under another name.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.txt", "report.pdf"}));
}

TEST_F(UnpackTest, AFolderThatRefusesWritesLeavesEverythingAsItWas) {
  Capture(headers, "body");
  const std::string before = ReadFile(capture);
  // 0555 lets any user enter and list the folder but not create, rename or remove entries in it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  // With no size limit, the folder is the only obstacle. EXPECT rather than ASSERT lets the test
  // go on to restore the permissions even when this fails.
  EXPECT_FALSE(UnpackLimited(RLIM_INFINITY, true));
  // Restored so that the folder's entries can be removed again.
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(ReadFile(capture), before);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.txt"}));
}

}  // namespace
