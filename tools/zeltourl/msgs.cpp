#include "msgs.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ZELTOurl.h"
#include "dirhie.h"
#include "replies.h"

namespace zeltourl_cli {
namespace {

bool IsMultipart(const Invocation& invocation) {
  const std::string name = invocation.command->name;
  return name == "upload" || name == "send";
}

std::string Bytes(unsigned long long count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

std::string FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? Bytes(static_cast<unsigned long long>(info.st_size))
                                        : "not readable now";
}

std::string ProxyText(const Invocation& invocation) {
  const std::string& proxy = invocation.Get("proxy");
  if (proxy.empty()) {
    return "no proxy";
  }
  std::string text = "through proxy " + WithoutPassword(proxy);
  text += invocation.port != 0 ? " port " + std::to_string(invocation.port) : "";
  const std::string& user = invocation.Get("proxy-user");
  if (!user.empty()) {
    text += ", as user " + user + " with " +
            (invocation.Get("proxy-password").empty() ? "an empty password" : "a password");
  }
  return text;
}

std::string Status(const ReplyHead& head, int status) {
  return std::to_string(status) + (head.reason.empty() ? "" : " " + head.reason);
}

// A 56 through a proxy: what the capture shows of the proxy's answer.
std::string ProxyRefusal(const Invocation& invocation, const Kept& kept) {
  const std::string credentials = invocation.Get("proxy-user").empty()
                                      ? "it may want credentials (--proxy-user)"
                                      : "it may have refused the credentials";
  const ReplyHead* head = kept.head;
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
  const bool user = !invocation.Get("proxy-user").empty();
  std::string text = Tunnels(invocation) ? "; the proxy may have refused the HTTPS tunnel"
                                         : "; the proxy may have refused the request";
  text += user ? ", or the credentials" : "; it may want credentials (--proxy-user)";
  return text + (kept.where.empty() ? "" : "; the proxy's page is in " + kept.where);
}

}  // namespace

const char kDownloadHow[] =
    "download sends a POST, with --data as its body, and saves the reply's body under the "
    "name that its header line Content-disposition: filename=NAME gives";

std::string Reason(int error) { return std::strerror(error); }

int ExitStatus(int32_t result) {
  if (result == ZELTOURL_FILE_ERROR) {
    return 1;
  }
  return result > 0 && result < 256 ? static_cast<int>(result) : 1;
}

std::string Escaped(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown;
}

void Tell(const std::string& text) {
  std::fprintf(stderr, "zeltourl: %s\n", Escaped(text).c_str());
}

int Failed(const Invocation& invocation, int32_t result, const std::string& meaning) {
  std::fprintf(stderr, "zeltourl: %s failed: result %d: %s\n", invocation.command->name,
               static_cast<int>(result), Escaped(meaning).c_str());
  return ExitStatus(result);
}

std::string Meaning(const Invocation& invocation, int32_t result, const Kept& kept) {
  std::string meaning = curl_easy_strerror(static_cast<CURLcode>(result));
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      meaning += " (" + Peer(invocation, false) + ")";
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
      meaning += " (" + Peer(invocation, true) + ")";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      meaning += " (" + Peer(invocation, true, true) + ")";
      break;
    case CURLE_PARTIAL_FILE:
      if (!kept.where.empty()) {
        meaning += "; what arrived is kept in " + kept.where;
      }
      break;
    case CURLE_READ_ERROR:
      if (!invocation.Get("file").empty()) {
        meaning += ": " + AttachmentFailure(invocation.Get("file"));
      }
      break;
    case CURLE_RECV_ERROR:
      if (!invocation.Get("proxy").empty()) {
        meaning += ProxyRefusal(invocation, kept);
      }
      break;
    default:
      break;
  }
  return meaning;
}

std::string Peer(const Invocation& invocation, bool with_port, bool server) {
  const std::string& proxy = server ? std::string() : invocation.Get("proxy");
  std::string text = proxy.empty() ? invocation.Get("url") : BracketedProxy(proxy);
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
    if (!proxy.empty() && invocation.port != 0) {
      number = std::to_string(invocation.port);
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
  const int error = WriteProbe(path);
  return error == 0 ? what : what + ": " + Reason(error);
}

std::string AttachmentFailure(const std::string& path) {
  const std::string what = "cannot read the attachment " + path;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return what + ": " + Reason(errno);
  }
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  if (S_ISDIR(info.st_mode)) {
    return what + ": " + Reason(EISDIR);
  }
  return regular ? what : what + ": not a regular file";
}

void Verbose(const Invocation& invocation, const std::string& text) {
  if (invocation.Flag("verbose")) {
    std::fprintf(stderr, "* %s\n", Escaped(text).c_str());
  }
}

void DescribeRequest(const Invocation& invocation, const std::string& reply_into) {
  if (!invocation.Flag("verbose")) {
    return;
  }
  const std::string name = invocation.command->name;
  Verbose(invocation,
          name + ": POST " + WithoutPassword(invocation.Get("url")) + ", " + ProxyText(invocation));
  if (name == "upload") {
    Verbose(invocation, "multipart/form-data: the text fields of --data (" +
                            Bytes(invocation.data.size()) + "), then the file part \"" +
                            invocation.Get("field") + "\": " + invocation.Get("file") + ", " +
                            FileSize(invocation.Get("file")));
  } else if (name == "send") {
    Verbose(invocation,
            "multipart/form-data: the fields dest, mitt, prot, dataelez, tipoelez, tipomess and "
            "key, then the file part \"upload\": " +
                invocation.Get("file") + ", " + FileSize(invocation.Get("file")));
  } else {
    Verbose(invocation, "application/x-www-form-urlencoded: " + Bytes(invocation.data.size()));
  }
  Verbose(invocation, reply_into + (IsMultipart(invocation) ? ", each LF stored as CR LF" : ""));
  // post (without --fail, which goes out as a download) and send call
  // operations of the library that write no trace.
  if (name == "send" || (name == "post" && !invocation.Flag("fail"))) {
    Verbose(invocation, std::string("the library writes no trace of ") +
                            (name == "send" ? "QelUrlSendMsgAndFile" : "QelUrlPostData") +
                            ": these lines are all there is");
  }
  if (invocation.max_time > 0 || invocation.connect_timeout > 0) {
    char limits[128];
    std::snprintf(limits, sizeof limits, "time limits: %g s in all, %g s to connect (0: none)",
                  invocation.max_time, invocation.connect_timeout);
    Verbose(invocation, limits);
  }
}

void DescribeResult(const Invocation& invocation, int32_t result) {
  if (result == ZELTOURL_FILE_ERROR) {
    Verbose(invocation, "result -1: a local file could not be created or saved");
  } else {
    Verbose(invocation, "result " + std::to_string(result) + ": " +
                            curl_easy_strerror(static_cast<CURLcode>(result)));
  }
}

}  // namespace zeltourl_cli
