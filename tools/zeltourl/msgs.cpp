/*
 * Turns a call's options and result code into the lines the tool writes on standard error. Meaning
 * joins libcurl's text for a code with what Peer, AttachmentFailure or ProxyRefusal find out, and
 * Failed prints that and gives the exit status, while the Describe functions write the verbose
 * lines around a call. Text is escaped only where it is printed, in Tell, Failed and Verbose, so
 * the functions that build it return it raw; escaping there too would double every backslash.
 * Reasons about local files are asked of the system after the failure, so they describe the files
 * as they are then.
 */
#include "msgs.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "ZELTOurl.h"
#include "files.h"
#include "replies.h"
#include "shared/rules.h"

namespace zeltourl_cli {
namespace {

std::string Bytes(unsigned long long count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

std::string FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? Bytes(static_cast<unsigned long long>(info.st_size))
                                        : "not readable now";
}

// Tells whether a password was given but never shows it, neither the option's nor one written
// inside the proxy text. A port of 0 counts as not set and is left out.
std::string ProxyText(const Options& options) {
  const std::string& proxy = options.proxy;
  if (proxy.empty()) {
    return "no proxy";
  }
  std::string text = "through proxy " + WithoutPassword(proxy);
  text += options.proxy_port != 0 ? " port " + std::to_string(options.proxy_port) : "";
  const std::string& user = options.proxy_user;
  if (!user.empty()) {
    text += ", as user " + user + " with " +
            (options.proxy_password.empty() ? "an empty password" : "a password");
  }
  return text;
}

// The status is passed apart from the head because the caller may mean connect_status. Without a
// reason, as after "HTTP/2 200", the number stands alone.
std::string Status(const ReplyHead& head, int status) {
  return std::to_string(status) + (head.reason.empty() ? "" : " " + head.reason);
}

// A 56 through a proxy: what the capture shows of the proxy's answer.
std::string ProxyRefusal(const Options& options, const Kept& kept) {
  const std::string credentials = options.proxy_user.empty()
                                      ? "it may want credentials (--proxy-user)"
                                      : "it may have refused the credentials";
  const ReplyHead* head = kept.head;
  // This test comes before the one for 407 below: after a refused CONNECT head->status holds the
  // same number, and that branch would promise a kept page where there is only a header block. The
  // division groups the codes, so 200 to 299 give 2, and 0 means that no CONNECT was answered.
  if (head != nullptr && head->connect_status != 0 && head->connect_status / 100 != 2) {
    // libcurl keeps the proxy's header block of a refused tunnel, never its page.
    std::string text = "; the proxy refused the HTTPS tunnel: it answered CONNECT with " +
                       Status(*head, head->connect_status);
    text += head->connect_status == 407 ? "; " + credentials : "";
    return text + (kept.where.empty() ? "" : "; its header block is kept in " + kept.where);
  }
  if (head != nullptr && head->status == 407) {
    return "; the proxy answered " + Status(*head, 407) + "; " + credentials +
           (kept.where.empty() ? "" : "; its page is kept in " + kept.where);
  }
  // A post's reply holds no headers to tell.
  const bool user = !options.proxy_user.empty();
  std::string text = Tunnels(options) ? "; the proxy may have refused the HTTPS tunnel"
                                      : "; the proxy may have refused the request";
  text += user ? ", or the credentials" : "; it may want credentials (--proxy-user)";
  return text + (kept.where.empty() ? "" : "; the proxy's page is in " + kept.where);
}

}  // namespace

const char kDownloadHow[] =
    "download sends a POST, with --data as its body, and saves the reply's body under the "
    "name that its header line Content-disposition: filename=NAME gives";

std::string Reason(int error) { return std::strerror(error); }

// A process passes on only the low 8 bits of its status, so 256 would read as success; codes
// outside 1 to 255 become 1. That includes 0, so callers deal with success first.
int ExitStatus(int32_t result) {
  if (result == ZELTOURL_FILE_ERROR) {
    return 1;
  }
  return result > 0 && result < 256 ? static_cast<int>(result) : 1;
}

namespace {

// The length of the UTF-8 sequence that starts at `at`, 0 when none does.
std::size_t Utf8Length(const std::string& text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // 0x80 to 0xbf only continue a sequence, 0xc0 and 0xc1 could only start overlong forms, and
  // leads above 0xf4 lie beyond U+10FFFF, so none of them starts one.
  const std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                             : lead >= 0xe0 && lead <= 0xef ? 3
                             : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                            : 0;
  // Checked before the loop, which would otherwise read past the end of a text cut off inside a
  // sequence.
  if (length == 0 || at + length > text.size()) {
    return 0;
  }
  for (std::size_t next = at + 1; next < at + length; ++next) {
    if ((static_cast<unsigned char>(text[next]) & 0xc0) != 0x80) {
      return 0;
    }
  }
  return length;
}

}  // namespace

// Control bytes as \xNN: C0 and DEL, and the C1 controls, as lone bytes
// (an 8-bit CSI is 0x9b) or as UTF-8 (U+0080 to U+009F); other UTF-8 is
// kept as it is.
std::string Escaped(const std::string& text) {
  std::string shown;
  const auto escape = [&shown](unsigned char byte) {
    // Room for the backslash, the x, two hex digits and the terminating NUL.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    shown += escaped;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      // The backslash is escaped too, so that a name which really contains the four characters
      // \x1b shows as \x5cx1b and can't be taken for an escape byte.
      if (byte < 0x20 || byte == 0x7f || byte == '\\') {
        escape(byte);
      } else {
        shown += text[at];
      }
      ++at;
      continue;
    }
    const std::size_t length = Utf8Length(text, at);
    if (length == 0) {
      // Only one byte is consumed here, so the bytes after a broken lead are judged on their own.
      // A lone 0x9b is escaped, a lone 0xe9 is kept.
      if (byte <= 0x9f) {
        escape(byte);
      } else {
        shown += text[at];
      }
      ++at;
    } else if (byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f) {
      // U+009B arrives as c2 9b and shows as \xc2\x9b, while c2 a0 is no control and is copied
      // below. The second byte exists, since Utf8Length gave 2.
      escape(byte);
      escape(static_cast<unsigned char>(text[at + 1]));
      at += 2;
    } else {
      // Copied whole, because a continuation byte may fall in the C1 range: in c3 89 the 0x89 is
      // part of a letter.
      shown.append(text, at, length);
      at += length;
    }
  }
  return shown;
}

void Tell(const std::string& text) {
  std::fprintf(stderr, "zeltourl: %s\n", Escaped(text).c_str());
}

int Failed(const Options& options, int32_t result, const std::string& meaning) {
  std::fprintf(stderr, "zeltourl: %s failed: result %d: %s\n", options.command->name,
               static_cast<int>(result), Escaped(meaning).c_str());
  return ExitStatus(result);
}

std::string Meaning(const Options& options, int32_t result, const Kept& kept) {
  std::string meaning = curl_easy_strerror(static_cast<CURLcode>(result));
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      meaning += " (" + Peer(options, false) + ")";
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
      meaning += " (" + Peer(options, true) + ")";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      // The TLS handshake is with the server, even through a proxy's tunnel, so the server is
      // named and not the proxy.
      meaning += " (" + Peer(options, true, true) + ")";
      break;
    case CURLE_PARTIAL_FILE:
      if (!kept.where.empty()) {
        meaning += "; what arrived is kept in " + kept.where;
      }
      break;
    case CURLE_READ_ERROR:
      if (!options.file.empty()) {
        meaning += ": " + AttachmentFailure(options.file);
      }
      break;
    case CURLE_RECV_ERROR:
      if (!options.proxy.empty()) {
        meaning += ProxyRefusal(options, kept);
      }
      break;
    default:
      break;
  }
  return meaning;
}

std::string Peer(const Options& options, bool with_port, bool server) {
  // An empty proxy selects the server in all that follows, whether none is set or the caller asked
  // for the server.
  const std::string& proxy = server ? std::string() : options.proxy;
  std::string text = proxy.empty() ? options.url : zeltourl::ProxyHost(proxy);
  // curl_url_set, with the flags used here, refuses a text without a scheme.
  if (text.find("://") == std::string::npos) {
    text = "http://" + text;
  }
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return "";
  }
  std::string peer = (proxy.empty() ? "" : "proxy ") + std::string(host);
  curl_free(host);
  if (with_port) {
    char* port = nullptr;
    std::string number;
    // The port option wins over a port in the proxy's text. For a server, CURLU_DEFAULT_PORT fills
    // in the scheme's own, such as 443 for https; for a proxy the flag is left off, so that a
    // missing port is an error and reaches the fallback instead of becoming 80.
    if (!proxy.empty() && options.proxy_port != 0) {
      number = std::to_string(options.proxy_port);
    } else if (curl_url_get(url.get(), CURLUPART_PORT, &port,
                            proxy.empty() ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK) {
      number = port;
      curl_free(port);
    } else {
      number = "1080";  // libcurl's proxy port
    }
    peer += " port " + number;
  }
  return peer;
}

std::string CreateFailure(const std::string& shown, const std::string& path) {
  const std::string what = "cannot create the output file " + shown;
  // The probe runs after the failure, so it may succeed by now; then no reason is given rather
  // than a false one.
  const int error = WriteProbe(path);
  return error == 0 ? what : what + ": " + Reason(error);
}

std::string AttachmentFailure(const std::string& path) {
  const std::string what = "cannot read the attachment " + path;
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return what + ": " + Reason(errno);
  }
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  // A directory opens for reading without an error, so its reason is supplied here. If fstat
  // failed, the zeroed mode matches no type.
  if (S_ISDIR(info.st_mode)) {
    return what + ": " + Reason(EISDIR);
  }
  return regular ? what : what + ": not a regular file";
}

std::string WithoutPassword(std::string_view url) {
  const std::optional<std::string_view> password = zeltourl::PasswordIn(url);
  if (!password) {
    return std::string(url);
  }
  // The password is a view into url itself, so the pointer difference is its offset. If "secret"
  // is found in "user:secret@host", start is 5, the rest begins at 11, and the result is
  // "user:***@host".
  const std::size_t start = static_cast<std::size_t>(password->data() - url.data());
  return std::string(url.substr(0, start)) + "***" +
         std::string(url.substr(start + password->size()));
}

void Verbose(const Options& options, const std::string& text) {
  if (options.verbose) {
    std::fprintf(stderr, "* %s\n", Escaped(text).c_str());
  }
}

void DescribeRequest(const Options& options, const std::string& reply_into) {
  if (!options.verbose) {
    return;
  }
  const Command& command = *options.command;
  Verbose(options, std::string(command.name) + ": POST " + WithoutPassword(options.url) + ", " +
                       ProxyText(options));
  if (!command.multipart) {
    Verbose(options, "application/x-www-form-urlencoded: " + Bytes(options.data.size()));
  } else {
    // An empty text_parts or file_part in the command means that the user names those parts,
    // through --data and the field option. Only the size of the data is shown, not its content.
    const std::string text_parts =
        *command.text_parts != '\0'
            ? std::string(command.text_parts)
            : "the text fields of --data (" + Bytes(options.data.size()) + ")";
    const std::string file_part = *command.file_part != '\0' ? command.file_part : options.field;
    Verbose(options, "multipart/form-data: " + text_parts + ", then the file part \"" + file_part +
                         "\": " + options.file + ", " + FileSize(options.file));
  }
  Verbose(options, reply_into + (command.multipart ? ", each LF stored as CR LF" : ""));
  // post --fail goes out as the download operation, which writes a trace.
  if (!command.traced && !options.fail) {
    Verbose(options, std::string("the library writes no trace of ") + command.operation +
                         ": these lines are all there is");
  }
  if (options.max_time > 0 || options.connect_timeout > 0) {
    char limits[128];
    std::snprintf(limits, sizeof limits, "time limits: %g s in all, %g s to connect (0: none)",
                  options.max_time, options.connect_timeout);
    Verbose(options, limits);
  }
}

void DescribeResult(const Options& options, int32_t result) {
  // The library's -1 is no CURLcode, so it gets its own words and never reaches
  // curl_easy_strerror.
  if (result == ZELTOURL_FILE_ERROR) {
    Verbose(options, "result -1: a local file could not be created or saved");
  } else {
    Verbose(options, "result " + std::to_string(result) + ": " +
                         curl_easy_strerror(static_cast<CURLcode>(result)));
  }
}

}  // namespace zeltourl_cli
