// The command line as a curl user types it: short options, the URL as an
// argument, --data's forms, a post to standard output, --output-dir, and
// messages that say what went wrong where curl users trip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_run.h"
#include "support/files.h"
#include "support/test_server.h"

namespace {

using cli_testing::Cli;
using cli_testing::CliRun;
using cli_testing::HelpOptions;
using cli_testing::Place;
using cli_testing::RealPath;
using cli_testing::Tree;
using testing_support::HttpReply;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::WriteFile;

// Sends one request in five spellings and expects the same result each time. The .invalid domain
// never resolves, so the reply "via" can reach the output file only through the test server acting
// as proxy.
TEST(CliHabitsTest, OptionsAreWrittenAsCurlUsersWriteThem) {
  TestServer proxy;
  TempDir dir;
  proxy.SetReply(HttpReply(200, "via\n"));
  const std::string port = std::to_string(proxy.port());
  const std::string url = "http://origin.invalid/p";
  const std::string r = dir.File("r");
  // Each row pairs the arguments with the place the tool runs in. The rows cover values apart from
  // their option, values joined to the letter, long options with =, a group such as -svo whose
  // last letter takes the next word as its value, and -- before the URL. The fourth gives -U
  // without a password, so the p has to come from the environment variable.
  const std::vector<std::pair<std::vector<std::string>, Place>> runs = {
      {{"post", url, "-d", "a=1", "-o", r, "-x", "127.0.0.1:" + port, "-U", "u:p"}, {}},
      {{"post", "-da=1", "-o" + r, "-x127.0.0.1:" + port, "-Uu:p", url}, {}},
      {{"-s", "-x", "127.0.0.1", "--proxy-port", port, "-U", "u:p", "post", "--url", url,
        "--data=a=1", "--out=" + r},
       {}},
      {{"--silent", "post", "-fs", "-d", "a=1", "-o", r, "-x", "127.0.0.1:" + port, "-U", "u", "--",
        url},
       {"", {"ZELTOURL_PROXY_PASSWORD=p"}}},
      {{"-v", "post", "-svo", r, url, "-x", "127.0.0.1:" + port, "--proxy-user", "u:p", "-d",
        "a=1"},
       {}},
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // The file of the previous run holds the same text, so without this a run that wrote nothing
    // would still pass the check of its content.
    unlink(r.c_str());
    const CliRun run = Cli(runs[i].first, runs[i].second);
    EXPECT_EQ(run.status, 0) << i << run.err;
    EXPECT_EQ(run.out, "") << i;
    EXPECT_EQ(ReadFile(r), "via\n") << i;
    // One more request per run shows that no spelling sends twice or not at all. It is an ASSERT
    // because the lines below index that entry.
    ASSERT_EQ(proxy.requests().size(), i + 1);
    // A plain HTTP request through a proxy carries the whole URL as its target, where a direct one
    // would carry just /p.
    EXPECT_EQ(proxy.requests()[i].target, url);
    EXPECT_EQ(proxy.requests()[i].body, "a=1");
    // dTpw is the Base64 form of u:p, so user and password arrived joined by a colon in every row,
    // the one with the environment variable included.
    EXPECT_EQ(proxy.requests()[i].Header("proxy-authorization"), "Basic dTpw");
  }
}

TEST(CliHabitsTest, TheDataOptionsMakeTheBodyAsCurlMakesIt) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "ok"));
  // The mixed line ends are deliberate: -d @file drops both CR and LF, so the two lines run
  // together as x=1y=2.
  WriteFile(dir.File("lines"), "x=1\r\ny=2\n");
  // The two bytes are one UTF-8 letter. --data-urlencode encodes byte by byte, giving %C3%A9, and
  // keeps the final newline as %0A, unlike -d @file.
  WriteFile(dir.File("text"), "\xC3\xA9 t/x\n");
  struct Case {
    std::vector<std::string> data;
    std::string body;
  };
  // Pieces are joined with & in the order given, whichever option they came from, and an empty
  // first piece still counts, hence "&x". With --data-urlencode the text up to the first = is a
  // name and stays as it is, while a later = becomes %3D. A leading = is dropped, and text without
  // = is encoded whole. A space becomes +, not %20.
  const std::vector<Case> cases = {
      {{"-d", "a=1", "-d", "b=2"}, "a=1&b=2"},
      {{"-d", "@" + dir.File("lines")}, "x=1y=2"},
      {{"-d", "@" + dir.File("lines"), "--data", "z=3"}, "x=1y=2&z=3"},
      {{"--data-urlencode", "name=a b&c=d"}, "name=a+b%26c%3Dd"},
      {{"--data-urlencode", "=a/b"}, "a%2Fb"},
      {{"--data-urlencode", "a/b c"}, "a%2Fb+c"},
      {{"--data-urlencode", "n@" + dir.File("text")}, "n=%C3%A9+t%2Fx%0A"},
      {{"--data-urlencode", "@" + dir.File("text")}, "%C3%A9+t%2Fx%0A"},
      {{"-d", "a=1", "--data-urlencode", "b=c d", "-d", "e=f"}, "a=1&b=c+d&e=f"},
      {{"-d", "", "-d", "x"}, "&x"},
  };
  // Both commands have to build the same body, so each case runs under each of them.
  for (const char* command : {"post", "download"}) {
    for (const Case& c : cases) {
      std::vector<std::string> args = {command, server.Url(), "-o", dir.File("out")};
      args.insert(args.end(), c.data.begin(), c.data.end());
      // The server keeps the requests of all runs, so the count is taken anew for each. Without
      // the ASSERT on it, back() could be the request of an earlier run and hide a run that sent
      // nothing.
      const std::size_t before = server.requests().size();
      // The exit status is left out here because this loop is about the request alone; the
      // scripted reply names no file for download to save.
      Cli(args);
      ASSERT_EQ(server.requests().size(), before + 1) << c.body;
      EXPECT_EQ(server.requests().back().body, c.body) << command;
      EXPECT_EQ(server.requests().back().Header("content-type"),
                "application/x-www-form-urlencoded");
    }
  }
  // Upload's text fields from a file too.
  WriteFile(dir.File("fields"), "x=1&y=2\n");
  WriteFile(dir.File("doc.txt"), "document\n");
  ASSERT_EQ(Cli({"upload", server.Url(), "-d", "@" + dir.File("fields"), "--field", "f", "--file",
                 dir.File("doc.txt"), "-o", dir.File("out")})
                .status,
            0);
  // The content x=1&y=2 is split at & into separate form parts. The part for y must hold exactly
  // 2, so the newline that ends the file is not part of the value.
  EXPECT_NE(server.requests().back().body.find("name=\"y\"\r\n\r\n2\r\n"), std::string::npos);

  // Both runs below must fail before anything goes out, which the unchanged count at the end
  // confirms.
  const std::size_t sent = server.requests().size();
  const CliRun missing = Cli({"post", server.Url(), "-d", "@" + dir.File("none")});
  // 26 is libcurl's code for a read error, used here for a data file that cannot be opened. Wrong
  // usage gives 2 instead, as the NUL case below shows.
  EXPECT_EQ(missing.status, 26);
  EXPECT_EQ(missing.err,
            "zeltourl: --data: cannot read " + dir.File("none") + ": No such file or directory\n");
  // The length is spelled out because a string built from the bare literal would stop at the NUL
  // and write just a=1. The five bytes are a, =, 1, NUL and b.
  WriteFile(dir.File("nul"), std::string("a=1\0b", 5));
  const CliRun nul = Cli({"post", server.Url(), "-d", "@" + dir.File("nul")});
  EXPECT_EQ(nul.status, 2);
  EXPECT_EQ(nul.err,
            "zeltourl: --data: holds a NUL byte, which the request cannot carry\n"
            "Try 'zeltourl post --help'.\n");
  EXPECT_EQ(server.requests().size(), sent);
}

// The temporary folder is both the working folder and TMPDIR, so the empty listing at the end also
// shows that no scratch file was left in either place.
TEST(CliHabitsTest, APostWithoutOutWritesTheReplyToStandardOutput) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "the reply\n"));
  const CliRun run =
      Cli({"post", server.Url(), "-d", "a=1"}, {dir.path(), {"TMPDIR=" + dir.path()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "the reply\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

// The runs build on each other: files left in dl and elsewhere by one are part of what the next
// one meets, so their order matters.
TEST(CliHabitsTest, OutputDirIsTheFolderTheFileGoesTo) {
  TestServer server;
  TempDir dir;
  // The tool prints resolved paths, and the temporary folder may itself be reached through a
  // symbolic link, so expected paths start from the resolved one.
  const std::string real = RealPath(dir.path());
  mkdir(dir.File("dl").c_str(), 0700);
  mkdir(dir.File("elsewhere").c_str(), 0700);
  server.SetReply(HttpReply(200, "pdf", {"Content-disposition: filename=report.pdf"}));

  // No --out: the path is printed, and nothing else is kept.
  const CliRun alone =
      Cli({"download", server.Url(), "--output-dir", dir.File("dl")}, {dir.File("elsewhere"), {}});
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(alone.output, real + "/dl/report.pdf\n");
  // The run started in elsewhere, which stays empty: the file goes to --output-dir and not to the
  // working folder.
  EXPECT_EQ(Tree(dir.path()), (std::vector<std::string>{"dl", "dl/report.pdf", "elsewhere"}));

  // With --out elsewhere: it holds the path.
  const CliRun both = Cli(
      {"download", server.Url(), "--output-dir", "dl/", "-o", "elsewhere/out.txt", "--overwrite"},
      {dir.path(), {}});
  // This run meets the report.pdf of the first one, hence --overwrite. It also gives dl/ relative
  // and with a slash at its end, yet the path written to --out is absolute and has a single slash.
  // Printed to standard output the path ends in a newline; in the file it does not.
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(ReadFile(dir.File("elsewhere/out.txt")), real + "/dl/report.pdf");
  // The server names the file of --out's own name there: not --out itself.
  server.SetReply(HttpReply(200, "named", {"Content-disposition: filename=out.txt"}));
  // Two files called out.txt now exist in different folders: the one in dl holds the body, the one
  // in elsewhere the path. The second already existed and is replaced without --overwrite.
  const CliRun same_name = Cli({"download", server.Url(), "--output-dir", dir.File("dl"), "-o",
                                dir.File("elsewhere/out.txt")});
  EXPECT_EQ(same_name.status, 0) << same_name.err;
  EXPECT_EQ(ReadFile(dir.File("dl/out.txt")), "named");
  EXPECT_EQ(ReadFile(dir.File("elsewhere/out.txt")), real + "/dl/out.txt");

  // A reply that names no file: nothing is kept without --out.
  server.SetReply(HttpReply(404, "gone"));
  const CliRun missing = Cli({"download", server.Url(), "--output-dir", dir.File("dl")});
  // 22 is the code curl uses for an HTTP error status. The message stops after the status because
  // there is no --out file in which a body could be kept.
  EXPECT_EQ(missing.status, 22);
  EXPECT_EQ(missing.err, "zeltourl: server answered 404 Scripted\n");
  // The two names are left from the runs above; the refused reply added nothing to them.
  EXPECT_EQ(Tree(dir.File("dl")), (std::vector<std::string>{"out.txt", "report.pdf"}));

  const CliRun no_folder = Cli({"download", server.Url(), "--output-dir", dir.File("none")});
  EXPECT_EQ(no_folder.status, 1);
  EXPECT_EQ(no_folder.err, "zeltourl: download failed: result -1: cannot create a file in " +
                               dir.File("none/") + " (--output-dir): No such file or directory\n");
  // Counted after the run with the missing folder, so the comparison at the end speaks for the
  // next run alone: an --out file that cannot be created is found before the request is sent.
  const std::size_t sent = server.requests().size();
  const CliRun no_out = Cli(
      {"download", server.Url(), "--output-dir", dir.File("dl"), "-o", dir.File("none/out.txt")});
  EXPECT_EQ(no_out.status, 1);
  EXPECT_EQ(no_out.err, "zeltourl: download failed: result -1: cannot create the output file " +
                            dir.File("none/out.txt") + ": No such file or directory\n");
  EXPECT_EQ(server.requests().size(), sent);
}

// A download is a POST whose reply names the file: where a server does not
// play along, the message says so.
TEST(CliHabitsTest, ADownloadThatAStaticServerRefusesSaysWhatItSends) {
  TestServer server;
  TempDir dir;
  const std::string real = RealPath(dir.path());
  const std::string how =
      "zeltourl: download sends a POST, with --data as its body, and saves the reply's body "
      "under the name that its header line Content-disposition: filename=NAME gives";
  // 405 and 501 are the statuses by which a server says that it does not support the method, so
  // they bring the explanation of what download sends.
  for (const int status : {405, 501}) {
    server.SetReply(HttpReply(status, "no POST here", {"Allow: GET, HEAD"}));
    const CliRun run = Cli({"download", server.Url("/file.pdf"), "-o", dir.File("out.txt")});
    EXPECT_EQ(run.status, 22);
    EXPECT_EQ(run.err, "zeltourl: server answered " + std::to_string(status) +
                           " Scripted; the reply is kept in " + real + "/out.txt\n" + how +
                           ": a server that serves files to GET only refuses it\n");
  }
  // A 404 says nothing about the method. The whole text is compared, so the explanation must be
  // absent here.
  server.SetReply(HttpReply(404, "missing"));
  EXPECT_EQ(Cli({"download", server.Url(), "-o", dir.File("out.txt")}).err,
            "zeltourl: server answered 404 Scripted; the reply is kept in " + real + "/out.txt\n");
}

// libcurl keeps the proxy's header block of a refused HTTPS tunnel, never
// its page: the message says what the proxy answered, and no more.
TEST(CliHabitsTest, ARefusedTunnelSaysSoWithTheProxysStatus) {
  TestServer proxy;
  TempDir dir;
  const std::string real = RealPath(dir.path());
  // The arguments that reach the proxy are kept apart from the credentials, which differ from case
  // to case.
  const std::vector<std::string> via = {"-x", "127.0.0.1:" + std::to_string(proxy.port())};
  struct Case {
    int status;
    std::vector<std::string> credentials;
    std::string why;
  };
  // The remark about credentials needs a 407 and a user that was given. A 403 without credentials
  // gets the bare status, though the scripted reply carries Proxy-Authenticate in both cases.
  const std::vector<Case> cases = {
      {407, {"-U", "u:wrong"}, "; it may have refused the credentials"},
      {403, {}, ""},
  };
  for (const Case& c : cases) {
    const Reply refusal = HttpReply(c.status, "<h1>no</h1>", {"Proxy-Authenticate: Basic"});
    proxy.SetReply(refusal);
    std::vector<std::string> args = {"download", "https://origin.invalid/", "-o",
                                     dir.File("out.txt")};
    args.insert(args.end(), via.begin(), via.end());
    args.insert(args.end(), c.credentials.begin(), c.credentials.end());
    const CliRun download = Cli(args);
    // 56 is libcurl's code for a failure to receive. It does not mention the tunnel, so the
    // message adds that part itself.
    EXPECT_EQ(download.status, 56) << download.err;
    EXPECT_EQ(download.err,
              "zeltourl: download failed: result 56: Failure when receiving data from the peer; "
              "the proxy refused the HTTPS tunnel: it answered CONNECT with " +
                  std::to_string(c.status) + " Scripted" + c.why +
                  "; its header block is kept in " + real + "/out.txt\n");
    const std::string kept = ReadFile(dir.File("out.txt"));
    // Searching backwards from position 0 can match only at the start, so this tests a prefix: the
    // kept block must begin with the proxy's own status line.
    EXPECT_EQ(kept.rfind("HTTP/1.1 " + std::to_string(c.status) + " Scripted\r\n", 0), 0U);
    EXPECT_EQ(kept.find("<h1>"), std::string::npos) << kept;
    // The same arguments run again as post, whose message differs: it gives no status, says that
    // the proxy may have refused, and chooses its hint by whether credentials were given.
    args[0] = "post";
    const CliRun post = Cli(args);
    EXPECT_EQ(post.status, 56) << post.err;
    EXPECT_EQ(post.err,
              "zeltourl: post failed: result 56: Failure when receiving data from the peer; "
              "the proxy may have refused the HTTPS tunnel" +
                  std::string(c.credentials.empty() ? "; it may want credentials (--proxy-user)"
                                                    : ", or the credentials") +
                  "\n");
  }
}

// A reply cut short says where what arrived is kept, as the -1 messages do.
TEST(CliHabitsTest, AReplyCutShortSaysWhereWhatArrivedIsKept) {
  TestServer server;
  TempDir dir;
  const std::string real = RealPath(dir.path());
  // The header promises 100 bytes and the body has 5, so libcurl ends with 18, its code for a
  // partial transfer.
  server.SetReply(
      Reply{"HTTP/1.1 200 OK\r\nContent-disposition: filename=f.bin\r\nContent-Length: 100\r\n\r\n"
            "short"});
  // post repeats the path as it was typed, while download reports the resolved one, so the two
  // expected messages are built from different bases.
  const CliRun post = Cli({"post", server.Url(), "-o", dir.File("r")});
  EXPECT_EQ(post.status, 18);
  EXPECT_EQ(post.err,
            "zeltourl: post failed: result 18: Transferred a partial file; what "
            "arrived is kept in " +
                dir.File("r") + "\n");
  const CliRun download = Cli({"download", server.Url(), "-o", dir.File("out.txt")});
  EXPECT_EQ(download.status, 18);
  EXPECT_EQ(download.err,
            "zeltourl: download failed: result 18: Transferred a partial file; "
            "what arrived is kept in " +
                real + "/out.txt\n");
  // No f.bin appears although the reply named it: the incomplete body stays in the --out file and
  // does not take the name meant for a finished download.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.txt", "r"}));
}

// The bash completion offers the commands, then each command's own options.
TEST(CliHabitsTest, TheBashCompletionOffersTheCommandsAndTheirOptions) {
  TempDir dir;
  const std::string script = dir.File("complete.sh");
  // Stands in for an interactive bash. The first argument is the completion file and the rest are
  // the typed words. The last word is the one being completed, and the function gets the command,
  // that word and the one before it, as bash passes them. Sorting makes the result independent of
  // the order of the offers.
  WriteFile(script,
            "source \"$1\"\n"
            "shift\n"
            "COMP_WORDS=(\"$@\")\n"
            "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
            "_zeltourl zeltourl \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n");
  // The words go through the shell that std::system starts, so callers must quote them for it: ''
  // passes an empty last word. Error output joins the result, so a complaint from bash breaks the
  // comparison.
  const auto complete = [&](const std::string& words) {
    const std::string output = dir.File("completion");
    const std::string command = "bash --norc --noprofile " + script + " " ZELTOURL_COMPLETION " " +
                                words + " > " + output + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << words;
    return ReadFile(output);
  };
  EXPECT_EQ(complete("zeltourl ''"), "download\nhelp\npost\nsend\nupload\n");
  EXPECT_EQ(complete("zeltourl do"), "download\n");
  EXPECT_EQ(complete("zeltourl help u"), "upload\n");
  // Every long option of each command's help, and only those.
  for (const char* command : {"post", "upload", "send", "download"}) {
    // --help is put in by hand, which holds as long as HelpOptions does not return it; otherwise
    // the expected list would have it twice.
    std::vector<std::string> names = {"--help"};
    for (const cli_testing::HelpOption& option : HelpOptions(Cli({command, "--help"}).output)) {
      names.push_back(option.name);
    }
    std::sort(names.begin(), names.end());
    std::string expected;
    for (const std::string& name : names) {
      expected += name + "\n";
    }
    EXPECT_EQ(complete(std::string("zeltourl ") + command + " --"), expected) << command;
  }
  EXPECT_EQ(complete("zeltourl download --overw"), "--overwrite\n");

  // A file name with a space stays whole, after -o, --out=, --out = and
  // -d @; after -- no option is offered.
  WriteFile(dir.File("my file.txt"), "");
  // Quoted so that the unfinished name with its space arrives as one word. The expected answer has
  // neither quotes nor backslashes.
  const std::string typed = "'" + dir.File("my f") + "'";
  const std::string whole = dir.File("my file.txt");
  EXPECT_EQ(complete("zeltourl post -o " + typed), whole + "\n");
  EXPECT_EQ(complete("zeltourl post '--out=" + dir.File("my f") + "'"), "--out=" + whole + "\n");
  // Bash splits a typed --out=FILE at the = sign, so the function can see three words and must
  // still find the option that the file name belongs to.
  EXPECT_EQ(complete("zeltourl post --out = " + typed), whole + "\n");
  EXPECT_EQ(complete("zeltourl post -d '@" + dir.File("my f") + "'"), "@" + whole + "\n");
  EXPECT_EQ(complete("zeltourl post -K " + typed), whole + "\n");
  // An empty result shows as one newline, because printf with no arguments for its format still
  // prints it once.
  EXPECT_EQ(complete("zeltourl post -- --"), "\n");
  EXPECT_EQ(complete("zeltourl post -d a=1 -- ''"), "\n");
}

// What else a curl user types: -S and -sS, --output, --no-FLAG, prefixes
// of long options, -m in any number's form.
TEST(CliHabitsTest, CurlsOtherSpellingsAreTaken) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "ok\n"));
  const std::string r = dir.File("r");
  // Each row must come out as the same quiet, successful request. 1e1 means ten seconds, and the
  // two huge limits are taken, not refused. --data-urlenc=a=1 is split at its first =, leaving a=1
  // as the value. In the last row --no-verbose has to cancel -v, or the log would show up in the
  // output.
  const std::vector<std::vector<std::string>> runs = {
      {"post", "-sS", server.Url(), "-d", "a=1", "-o", r},
      {"-S", "post", "--show-error", server.Url(), "-d", "a=1", "-o", r},
      {"post", server.Url(), "-d", "a=1", "--output", r},
      {"post", server.Url(), "-d", "a=1", "--output=" + r},
      {"post", server.Url(), "--data-urlenc=a=1", "--ou", r},
      {"--si", "post", server.Url(), "--data", "a=1", "--outp=" + r},
      {"post", server.Url(), "-d", "a=1", "-o", r, "-m", "1e1"},
      {"post", server.Url(), "-d", "a=1", "-o", r, "--max-time", "1e12"},
      {"post", server.Url(), "-d", "a=1", "-o", r, "--connect-timeout=99999999999.5"},
      {"post", server.Url(), "-d", "a=1", "-o", r, "-f", "--no-fail"},
      {"post", server.Url(), "-d", "a=1", "-o", r, "-v", "--no-verbose", "--no-sil"},
  };
  for (const std::vector<std::string>& args : runs) {
    unlink(r.c_str());
    const std::size_t before = server.requests().size();
    const CliRun run = Cli(args);
    EXPECT_EQ(run.status, 0) << args[1] << " " << run.err;
    EXPECT_EQ(run.output, "") << args[1];
    EXPECT_EQ(ReadFile(r), "ok\n");
    ASSERT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.requests().back().body, "a=1");
    // The library sends no User-Agent, and the tool adds none.
    EXPECT_EQ(server.requests().back().Header("user-agent"), "");
  }
  // --no-fail undoes -f: a 404's body is stored, with exit 0.
  server.SetReply(HttpReply(404, "missing\n"));
  // With -f the 404 leaves the output file alone, so it still holds the ok of the last run in the
  // loop. That is why it must not be removed before this point.
  EXPECT_EQ(Cli({"post", "-f", server.Url(), "-o", r}).status, 22);
  EXPECT_EQ(ReadFile(r), "ok\n");
  EXPECT_EQ(Cli({"post", "-f", "--no-fail", server.Url(), "-o", r}).status, 0);
  EXPECT_EQ(ReadFile(r), "missing\n");

  const std::size_t sent = server.requests().size();
  struct Refused {
    std::vector<std::string> args;
    std::string message;
  };
  // Ambiguous prefixes list their candidates, yet an exact --out is taken although --output-dir
  // starts the same way. The -1 after -m is read as its value, not as an option. --data takes a
  // value and has no --no- form. The help named at the end is the command's own once a command was
  // given.
  const std::vector<Refused> refused = {
      {{"--pro", "post", server.Url()},
       "zeltourl: --pro: ambiguous, it could be --proxy, --proxy-port, --proxy-user, "
       "--proxy-password\nTry 'zeltourl --help'.\n"},
      {{"download", server.Url(), "--out", r, "--o=x"},
       "zeltourl: --o: ambiguous, it could be --out, --output-dir, --overwrite\n"
       "Try 'zeltourl download --help'.\n"},
      {{"post", server.Url(), "-m", "-1"},
       "zeltourl: --max-time: not a number of seconds: -1\nTry 'zeltourl post --help'.\n"},
      {{"post", server.Url(), "--no-data=x"},
       "zeltourl: --no-data: unknown option\nTry 'zeltourl post --help'.\n"},
      {{server.Url()},
       "zeltourl: " + server.Url() +
           ": a URL, not a command; give the command first, as in zeltourl post URL or zeltourl "
           "download URL -o FILE\nTry 'zeltourl --help'.\n"},
  };
  for (const Refused& c : refused) {
    const CliRun run = Cli(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.err, c.message);
  }
  EXPECT_EQ(server.requests().size(), sent);
}

// -K FILE reads options as curl's config files give them, - from standard
// input; a value never comes from the next line.
TEST(CliHabitsTest, AConfigFileGivesOptions) {
  TestServer server;
  TempDir dir;
  server.SetReply(HttpReply(200, "ok\n"));
  const std::string r = dir.File("r");
  const std::string config = dir.File("config");
  // One file mixes the accepted forms: a comment, name = value, name: value, an indented option
  // with dashes, a short option, an empty line and a flag alone. Inside quotes \" stands for a
  // quote, so the second piece of data is n=x "y" and arrives as n=x+%22y%22.
  WriteFile(config,
            "# the request\n"
            "url = \"" +
                server.Url("/k") +
                "\"\n"
                "  --data a=1\n"
                "data-urlencode: \"n=x \\\"y\\\"\"\n"
                "-o " +
                r +
                "\n"
                "\n"
                "silent\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"post", "-K", config},
                                               {"post", "--config=" + config},
                                               {"post", "-K", "-"}}) {
    unlink(r.c_str());
    Place place;
    // Set for all three runs, though just the one with -K - names standard input as its source.
    place.standard_input = config;
    const CliRun run = Cli(args, place);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(r), "ok\n");
    EXPECT_EQ(server.requests().back().target, "/k");
    EXPECT_EQ(server.requests().back().body, "a=1&n=x+%22y%22");
  }
  // Before the command, a file gives the options of every command.
  WriteFile(dir.File("common"), "max-time 5\nverbose\n");
  CliRun run = Cli({"-K", dir.File("common"), "post", server.Url(), "-o", r});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("* time limits: 5 s in all"), std::string::npos) << run.err;

  const std::size_t sent = server.requests().size();
  // data stands alone on its line. Were the next line taken as its value, verbose would be sent as
  // the body instead of this error.
  WriteFile(dir.File("cut"), "data\nverbose\n");
  run = Cli({"post", server.Url(), "-K", dir.File("cut")});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err.rfind("zeltourl: --data: needs a value", 0), 0U) << run.err;
  run = Cli({"post", server.Url(), "-K", dir.File("none")});
  EXPECT_EQ(run.status, 26);
  EXPECT_EQ(run.err,
            "zeltourl: -K: cannot read " + dir.File("none") + ": No such file or directory\n");
  // The file names itself, so reading would go on without end; the limit on the number of files
  // turns that into a usage error.
  WriteFile(dir.File("self"), "-K " + dir.File("self") + "\n");
  run = Cli({"post", server.Url(), "-K", dir.File("self")});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("more than 16 files of options"), std::string::npos) << run.err;
  EXPECT_EQ(server.requests().size(), sent);
}

// -U USER without a password asks for it on a terminal, as curl does, and
// never shows what is typed; with no terminal the password is empty.
TEST(CliHabitsTest, AProxyUserWithoutPasswordIsAskedForItOnATerminal) {
  TestServer proxy;
  TempDir dir;
  proxy.SetReply(HttpReply(200, "via\n"));
  const std::vector<std::string> args = {"post", "http://origin.invalid/",
                                         "-x",   "127.0.0.1:" + std::to_string(proxy.port()),
                                         "-U",   "u",
                                         "-o",   dir.File("r")};
  // Runs the tool on a terminal, with the prompt to expect and the text to type. The screen must
  // not show the typed word.
  const cli_testing::TerminalRun asked =
      cli_testing::OnTerminal(args, "Enter proxy password for user 'u':", "secret\n");
  EXPECT_EQ(asked.status, 0) << asked.screen;
  EXPECT_EQ(asked.screen.find("secret"), std::string::npos) << asked.screen;
  ASSERT_EQ(proxy.requests().size(), 1U) << asked.screen;
  // This is u:secret in Base64, so the newline that ended the typing is not part of the password.
  EXPECT_EQ(proxy.requests()[0].Header("proxy-authorization"), "Basic dTpzZWNyZXQ=");
  // The same arguments without a terminal: no prompt is written, and dTo= decodes to u: with
  // nothing after the colon.
  const CliRun piped = Cli(args);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  ASSERT_EQ(proxy.requests().size(), 2U);
  EXPECT_EQ(proxy.requests()[1].Header("proxy-authorization"), "Basic dTo=");
}

}  // namespace
