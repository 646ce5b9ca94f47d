// post, upload and send: the operations that store a reply, each called as
// a host calls it; post --fail goes out as a download, which sees the status.
#include "operate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "ZELTOurl.h"
#include "files.h"
#include "frame/path_rules.h"
#include "fresh_folders.h"
#include "msgs.h"
#include "replies.h"
#include "run_call.h"

namespace zeltourl_cli {
namespace {

int32_t PostData(const Options& v, const std::string& out) {
  return QelUrlPostData(v.proxy.c_str(), v.proxy_port, v.proxy_user.c_str(),
                        v.proxy_password.c_str(), v.url.c_str(), v.data.c_str(), out.c_str());
}

int32_t PostDataAndFile(const Options& v, const std::string& out) {
  // The library splits the parameter string in place: hand it a copy.
  std::string parameters = v.data;
  return QelUrlPostDataAndFile(v.proxy.c_str(), v.proxy_port, v.proxy_user.c_str(),
                               v.proxy_password.c_str(), v.url.c_str(), parameters.data(),
                               v.field.c_str(), v.file.c_str(), out.c_str());
}

int32_t SendMsgAndFile(const Options& v, const std::string& out) {
  return QelUrlSendMsgAndFile(
      v.proxy.c_str(), v.proxy_port, v.proxy_user.c_str(), v.proxy_password.c_str(), v.url.c_str(),
      v.dest.c_str(), v.mitt.c_str(), v.prot.c_str(), v.dataelez.c_str(), v.tipoelez.c_str(),
      v.tipomess.c_str(), v.key.c_str(), v.file.c_str(), out.c_str());
}

// The size of the attachment, the total of an upload's progress.
long long AttachmentSize(const Options& options) {
  struct stat info {};
  return stat(options.file.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// A private folder for a reply on its way to `out`: beside it, so that the
// reply is renamed into place, unless `out` is standard output, a device or
// a FIFO, or its folder can't be written; then in the temporary folder, and
// the reply is copied. False, with the message told, when neither can be made.
bool MakeReplyFolder(const Options& options, const std::string& out, FreshFolder& fresh,
                     std::string& folder) {
  folder = out == "-" || IsSpecialFile(out) ? TempRoot() : FolderOf(out);
  if (fresh.Create(folder)) {
    return true;
  }
  if (folder != TempRoot()) {
    folder = TempRoot();
    if (fresh.Create(folder)) {
      return true;
    }
  }
  Failed(options, ZELTOURL_FILE_ERROR,
         "cannot create a private folder in " + folder + ": " + Reason(errno));
  return false;
}

// Runs an operation that stores its reply in a file. The call writes into a
// private folder, and the reply replaces `out` only once some of it has
// come (or the call succeeded with an empty one), as curl creates its output
// only when data arrives: a refused connection, an unknown host or a bad URL
// leave an existing file as it was. `--out -` copies the reply to standard
// output.
int StoreReply(const Options& options, ProgressSpec spec,
               int32_t (*call)(const Options&, const std::string&)) {
  const std::string& out = options.Out();
  const bool to_stdout = out == "-";
  const std::string& attachment = options.file;
  if (!to_stdout) {
    if (NameOf(out).empty() || WriteProbe(out) != 0) {
      return Failed(options, ZELTOURL_FILE_ERROR, CreateFailure(out, out));
    }
    if (!attachment.empty() && SameFile(attachment, out)) {
      return Failed(options, ZELTOURL_FILE_ERROR,
                    "the attachment " + attachment + " is the output file");
    }
  }
  FreshFolder fresh;
  std::string folder;
  if (!MakeReplyFolder(options, out, fresh, folder)) {
    return ExitStatus(ZELTOURL_FILE_ERROR);
  }
  const std::string file = fresh.File("reply");
  DescribeRequest(options,
                  to_stdout ? "the reply goes to standard output" : "the reply goes into " + out);
  const int32_t result = RunCall(options, std::move(spec), [&] { return call(options, file); });
  DescribeResult(options, result);
  off_t size = 0;
  const bool stored = IsRegularFile(file, &size);
  if (stored && size > 0) {
    Verbose(options, "the reply: " + std::to_string(size) + " bytes");
  }
  const std::string shown = to_stdout ? "standard output" : out;
  if (stored && (size > 0 || result == 0)) {
    const bool placed =
        to_stdout ? CopyInto(file, 0, stdout) && std::fflush(stdout) == 0 : PlaceAt(file, 0, out);
    if (!placed) {
      Tell("cannot write the reply to " + shown + ": " + Reason(errno));
      return kNotReplaced;
    }
  }
  if (result == 0) {
    return 0;
  }
  if (result != ZELTOURL_FILE_ERROR) {
    return Failed(options, result, Meaning(options, result, {size > 0 ? shown : ""}));
  }
  return Failed(options, result, CreateFailure(shown, file));
}

// `zeltourl post --fail`: the status of a post is not part of its result, so
// the same request goes out as the download operation, which captures the
// headers, into a folder of its own. The body of a reply below 400 becomes
// the output file, as with curl --fail, and any other leaves it untouched.
int PostFailing(const Options& options) {
  const std::string& out = options.Out();
  const bool to_stdout = out == "-";
  if (!to_stdout && (NameOf(out).empty() || WriteProbe(out) != 0)) {
    return Failed(options, ZELTOURL_FILE_ERROR, CreateFailure(out, out));
  }
  FreshFolder fresh;
  std::string folder;
  if (!MakeReplyFolder(options, out, fresh, folder)) {
    return ExitStatus(ZELTOURL_FILE_ERROR);
  }
  const std::string capture = fresh.File("reply");
  DescribeRequest(options, std::string("the reply goes to ") +
                               (to_stdout ? "standard output" : out) +
                               ", sent as a download to read its status first");
  int32_t result = CallDownload(options, capture);
  const Fetched fetched = Examine(options, capture);
  const std::string kept_body = RescueKeptBody(fresh, folder, result, fetched.saved);
  // A 200 without a name to save it under is still a post's success, and
  // --verbose says so rather than the download's "no file".
  if (result == ZELTOURL_FILE_ERROR && fetched.arrived && kept_body.empty()) {
    result = 0;
  }
  DescribeResult(options, result);
  const ReplyHead& head = fetched.reply;
  if (head.status != 0) {
    Verbose(options, "the server answered " + std::to_string(head.status) + " " + head.reason);
  }
  const bool ok =
      !fetched.saved.empty() || (head.complete && head.status >= 100 && head.status < 400);
  if (ok && kept_body.empty()) {
    const std::string& from = fetched.saved.empty() ? capture : fetched.saved;
    const long offset = fetched.saved.empty() ? static_cast<long>(head.body) : 0;
    const bool placed = to_stdout ? CopyInto(from, offset, stdout) && std::fflush(stdout) == 0
                                  : PlaceAt(from, offset, out);
    if (!placed) {
      Tell("cannot write the reply to " + (to_stdout ? std::string("standard output") : out) +
           ": " + Reason(errno));
      return kNotReplaced;
    }
  }
  if (!kept_body.empty()) {
    return Failed(
        options, result,
        "cannot store the reply; what of its body could not be moved back is kept in " + kept_body);
  }
  if (result == ZELTOURL_FILE_ERROR) {
    return Failed(options, result, CreateFailure(out, capture));
  }
  if (result != 0) {
    return Failed(options, result, Meaning(options, result, {"", &head}));
  }
  if (!ok) {
    Tell(std::string(head.status == 407 ? "the proxy" : "server") + " answered " +
         std::to_string(head.status) + " " + head.reason);
    return kNotOk;
  }
  return 0;
}

}  // namespace

int32_t CallDownload(const Options& options, const std::string& out) {
  const bool tunnel = Tunnels(options);
  ProgressSpec spec{"wchar", "received", [out, tunnel] { return AnnouncedLength(out, tunnel); }};
  return RunCall(options, std::move(spec), [&] {
    return QelUrlDownloadKT(options.proxy.c_str(), options.proxy_port, options.proxy_user.c_str(),
                            options.proxy_password.c_str(), options.url.c_str(),
                            options.data.c_str(), out.c_str());
  });
}

std::string RescueKeptBody(FreshFolder& fresh, const std::string& folder, int32_t result,
                           const std::string& saved) {
  if (result != ZELTOURL_FILE_ERROR) {
    return "";
  }
  for (const std::string& name : NamesIn(fresh.path())) {
    if (zeltourl::IsTempName(name) &&
        !(IsRegularFile(saved) && SameFile(saved, fresh.File(name)))) {
      const std::string moved = folder + name;
      if (MoveNoReplace(fresh.File(name), moved)) {
        return Absolute(moved);
      }
      fresh.LeaveInPlace();
      return Absolute(fresh.File(name));
    }
  }
  return "";
}

int RunPost(const Options& options) {
  if (options.fail) {
    return PostFailing(options);
  }
  return StoreReply(options, {"wchar", "received", nullptr}, PostData);
}

int RunUpload(const Options& options) {
  const long long total = AttachmentSize(options);
  return StoreReply(options, {"rchar", "sent", [total] { return total; }}, PostDataAndFile);
}

int RunSend(const Options& options) {
  const long long total = AttachmentSize(options);
  return StoreReply(options, {"rchar", "sent", [total] { return total; }}, SendMsgAndFile);
}

}  // namespace zeltourl_cli
