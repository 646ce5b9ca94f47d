// download: the library's download in a fresh folder of the tool's own
// beside the destination, so that an existing file is never replaced
// unless --overwrite says so, and nothing is left behind however the
// command ends; then the file is moved to its name, and --out gets its path.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ZELTOurl.h"
#include "files.h"
#include "fresh_folders.h"
#include "msgs.h"
#include "operate.h"
#include "replies.h"
#include "shared/rules.h"

namespace zeltourl_cli {
namespace {

// Where a download's files go.
struct Place {
  std::string folder;   // where the server's file is saved, a WorkingDir
  std::string out;      // --out: "" when not given, "-" for standard output
  std::string capture;  // the capture's name in the fresh folder
};

std::string Directory(const std::string& folder) { return folder.empty() ? "." : folder; }

// A WorkingDir as an absolute path, ending in '/'.
std::string AbsoluteFolder(const std::string& folder) {
  std::string path = Absolute(folder + "x");
  path.pop_back();
  return path;
}

Place PlaceOf(const Options& options) {
  // A backslash is cut from every name a server gives, with what is
  // before it: no server can name this capture, which stays beside the
  // file it names.
  Place place{"", options.Out(), std::string(kFreshPrefix) + "reply\\capture"};
  if (place.out == "-") {
    place.folder = TempRoot();
    return place;
  }
  place.folder = options.output_dir.has_value() ? AsFolder(options.output_dir.value_or(""))
                                                : FolderOf(place.out);
  // Named as --out when it is in the same folder: the library then refuses
  // a server that names --out itself, and keeps the reply whole.
  if (!place.out.empty() && (!options.output_dir.has_value() ||
                             SameFile(Directory(FolderOf(place.out)), Directory(place.folder)))) {
    place.capture = NameOf(place.out);
  }
  return place;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string StatusText(const ReplyHead& head) {
  return head.status == 0 ? std::string("with no readable status line")
                          : std::to_string(head.status) + " " + head.reason;
}

// Reports a download that saved no file. `where` is the absolute path of
// the file that holds the reply ("" when none does), `kept_body` the
// library's file of what of a body could not be put back into it.
int Report(const Options& options, int32_t result, const Fetched& fetched, const std::string& shown,
           const std::string& capture, const std::string& where, const std::string& kept_body) {
  const std::string kept_in = where.empty() ? "" : "; the reply is kept in " + where;
  if (result == ZELTOURL_FILE_ERROR) {
    if (!fetched.arrived) {
      return Failed(options, result, CreateFailure(shown, capture));
    }
    const std::string named = NamedIn(fetched.head, fetched.reply.proxy_bytes);
    if (named.empty()) {
      Failed(options, result, "the reply named no file to save" + kept_in);
      Tell(std::string(kDownloadHow) + "; this reply has no such line");
      return ExitStatus(result);
    }
    return Failed(options, result,
                  "cannot save the file the server named, " + named + kept_in +
                      (kept_body.empty()
                           ? ""
                           : "; what of its body could not be moved back is kept in " + kept_body));
  }
  if (result != 0) {
    return Failed(options, result,
                  Meaning(options, result, {fetched.arrived ? where : "", &fetched.reply}));
  }
  const int status = fetched.reply.status;
  if (status == 407) {
    Tell("the proxy answered " + StatusText(fetched.reply) +
         (where.empty() ? "" : "; its page is kept in " + where));
  } else {
    Tell("server answered " + StatusText(fetched.reply) + kept_in);
  }
  if (status == 405 || status == 501) {
    Tell(std::string(kDownloadHow) + ": a server that serves files to GET only refuses it");
  }
  return kNotOk;
}

// The file is saved under its final name: its absolute path goes onto
// standard output, where a failed write is curl's 23.
int Saved(const Options& options, int32_t result, const std::string& absolute) {
  Verbose(options, "saved " + absolute);
  if (result != 0) {
    return Failed(options, result, Meaning(options, result));
  }
  std::printf("%s\n", (isatty(STDOUT_FILENO) == 1 ? Escaped(absolute) : absolute).c_str());
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    Tell("saved " + absolute + ", but cannot write its path to standard output: " + Reason(errno));
    return kNotReplaced;
  }
  return 0;
}

// Moves the saved file to its name. --out gets the path first: when that
// cannot be written, the file is not put in place, and the next run finds
// no file of this run's in its way.
int PutInPlace(const Options& options, const Place& place, int32_t result,
               const std::string& saved) {
  const std::string final_path = place.folder + NameOf(saved);
  const std::string absolute = Absolute(final_path);
  const bool out_is_final = !place.out.empty() && SameFile(place.out, final_path);
  if (!place.out.empty() && (!out_is_final || options.overwrite) &&
      !WriteWhole(place.out, absolute)) {
    Tell("cannot write the path of " + absolute + " to " + place.out + ": " + Reason(errno) +
         "; the file is not saved");
    return kNotReplaced;
  }
  const bool moved =
      options.overwrite ? MoveReplacing(saved, final_path) : MoveNoReplace(saved, final_path);
  if (moved) {
    return Saved(options, result, absolute);
  }
  const int error = errno;
  // --out never keeps an old path: the reply went into the file, which is
  // dropped, so --out is left empty. It is left alone when it is the very
  // file the server named.
  if (!place.out.empty() && !out_is_final) {
    WriteWhole(place.out, "");
  }
  if (error == EEXIST) {
    Tell("not replacing " + absolute +
         ", which exists already (the server named it; --overwrite replaces it)");
  } else {
    Tell("cannot move the downloaded file to " + absolute + ": " + Reason(error));
  }
  return kNotReplaced;
}

int NotSaved(const Options& options, const Place& place, int32_t result, const Fetched& fetched,
             const std::string& capture, const std::string& kept_body) {
  const std::string shown = place.out.empty() ? capture : place.out;
  // A server that names --out itself, which exists: an existing file is
  // never replaced without --overwrite, whichever path leads to it.
  if (result == ZELTOURL_FILE_ERROR && fetched.arrived && !options.overwrite &&
      !place.out.empty() && place.capture == NameOf(place.out) && Exists(place.out) &&
      zeltourl::ServerFileName(NamedIn(fetched.head, fetched.reply.proxy_bytes)) == place.capture) {
    Tell("not replacing " + Absolute(place.out) +
         ", which exists already (the server named the output file itself)");
    return kNotReplaced;
  }
  // --out is replaced only once a reply has come: a refused connection,
  // a bad URL or a server that closes without a byte leave an existing
  // one as it was, and create no new one.
  std::string where;
  if (!place.out.empty() && fetched.arrived && Exists(capture)) {
    if (!PlaceAt(capture, 0, place.out)) {
      Tell("cannot keep the reply in " + place.out + ": " + Reason(errno));
      return kNotReplaced;
    }
    where = Absolute(place.out);
  }
  return Report(options, result, fetched, shown, capture, where, kept_body);
}

int ToStandardOutput(const Options& options, int32_t result, const Fetched& fetched,
                     const std::string& capture, const std::string& kept_body) {
  if (fetched.saved.empty()) {
    return Report(options, result, fetched, "-", capture, "", kept_body);
  }
  if (!CopyInto(fetched.saved, 0, stdout) || std::fflush(stdout) != 0) {
    Tell("cannot write to standard output: " + Reason(errno));
    return kNotReplaced;
  }
  return result == 0 ? 0 : Failed(options, result, Meaning(options, result));
}

// Whether standard output can take the path printed at the end: 0, or why
// not. A write of no bytes fails on a closed descriptor and on a full
// device; a pipe whose reader has gone reports an error to poll.
int StandardOutputProbe() {
  if (write(STDOUT_FILENO, "", 0) < 0) {
    return errno;
  }
  struct pollfd out {
    STDOUT_FILENO, POLLOUT, 0
  };
  if (poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLNVAL)) != 0) {
    return EPIPE;
  }
  return 0;
}

}  // namespace

int RunDownload(const Options& options) {
  const Place place = PlaceOf(options);
  const bool to_stdout = place.out == "-";
  // An empty --out names no file: refused as for the other commands.
  if (options.out.has_value() && options.out->empty()) {
    return Failed(options, ZELTOURL_FILE_ERROR, CreateFailure("", ""));
  }
  // The path of the saved file goes onto standard output: one that cannot
  // take it is refused before anything is sent, so that no file is saved
  // whose path nobody learns.
  if (!to_stdout) {
    const int error = StandardOutputProbe();
    if (error != 0) {
      Tell("cannot write to standard output, where the path of the file goes: " + Reason(error) +
           "; nothing is sent");
      return kNotReplaced;
    }
  }
  // --out names a folder: refused before anything is sent, as curl's
  // "Failed to open/create".
  if (!to_stdout && !place.out.empty() && IsFolder(place.out)) {
    Tell("cannot write to the output file " + place.out + ": " + Reason(EISDIR));
    return kNotReplaced;
  }
  if (!to_stdout && !place.out.empty() &&
      (NameOf(place.out).empty() || WriteProbe(place.out) != 0)) {
    return Failed(options, ZELTOURL_FILE_ERROR, CreateFailure(place.out, place.out));
  }
  // A device or a FIFO at --out has a folder that is no place for a
  // download (/dev): the file goes where --output-dir says, or nowhere.
  if (!to_stdout && !options.output_dir.has_value() && IsSpecialFile(place.out)) {
    Tell("--out " + place.out +
         " is not a regular file, and the downloaded file would go into "
         "its folder " +
         Directory(place.folder) + "; give the file's folder with --output-dir DIR");
    return kNotReplaced;
  }
  FreshFolder fresh;
  if (!fresh.Create(place.folder)) {
    return Failed(options, ZELTOURL_FILE_ERROR,
                  "cannot create a file in " + Directory(place.folder) +
                      (options.output_dir.has_value() ? " (--output-dir)" : "") + ": " +
                      Reason(errno));
  }
  const std::string capture = fresh.File(place.capture);
  DescribeRequest(options, to_stdout
                               ? std::string("the file goes to standard output")
                               : "the file goes into " + AbsoluteFolder(place.folder) +
                                     " under the name the reply gives, by way of " + fresh.path());
  const int32_t result = CallDownload(options, capture);
  DescribeResult(options, result);
  const Fetched fetched = Examine(options, capture);
  const std::string kept_body = RescueKeptBody(fresh, place.folder, result, fetched.saved);
  if (!fetched.saved.empty()) {
    Verbose(options, "the server answered 200, naming " + NameOf(fetched.saved));
  } else if (fetched.reply.status != 0) {
    Verbose(options, "the server answered " + StatusText(fetched.reply));
  }
  if (to_stdout) {
    return ToStandardOutput(options, result, fetched, capture, kept_body);
  }
  if (!fetched.saved.empty()) {
    return PutInPlace(options, place, result, fetched.saved);
  }
  return NotSaved(options, place, result, fetched, capture, kept_body);
}

}  // namespace zeltourl_cli
