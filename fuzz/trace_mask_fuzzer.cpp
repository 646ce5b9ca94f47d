// Feeds the trace's masking any failure text, URL, proxy text and proxy
// password, and checks what it promises about each.
//
// The failure text, as ErrorTextWithoutPasswords masks it: the secrets are
// the password PasswordIn finds in the URL, the one it finds in the proxy
// text, and the proxy password. For each secret, each of its three forms
// (as given, percent-decoded as libcurl decodes it, percent-encoded as
// libcurl encodes credentials) is gone from the masked text, and when the
// text was cut short no end of the masked text is the start of a form. A
// form holding a "*" is left out of that promise: the mask itself is "***",
// so a password such as "a*" can be spelled anew by a kept "a" and the mask
// after it, though every occurrence in the text was masked. A text in which
// no form occurs comes back unchanged: a password of one letter masks that
// letter everywhere, and nothing else is touched.
//
// The URL or proxy text, as WithoutPassword traces it: the password span is
// a part of the credentials, not a string to hunt for, so a short password
// may well occur again in the host or the path, and that is no leak. What is
// promised is over the credentials: the text is the same but for its
// password span, which is now "***" as PasswordIn reads it again, and
// libcurl's own parser reads from it no password but "***". A text without a
// password span is traced as it is, and then libcurl reads no password from
// it either.
//
// Input: a byte whose lowest bit says the failure text was cut short, then
// the failure text, the URL, the proxy text and the proxy password, each
// ended by a NUL (the last may end the input instead). None of them can
// hold a NUL in a call.
#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/trace.h"

namespace {

void Require(bool condition, const char* what, std::string_view detail) {
  if (!condition) {
    std::fprintf(stderr, "trace mask fuzzer: %s: [", what);
    if (!detail.empty()) std::fwrite(detail.data(), 1, detail.size(), stderr);
    std::fputs("]\n", stderr);
    abort();
  }
}

std::string CurlText(char* text, std::size_t length) {
  if (text == nullptr) abort();
  std::string result(text, length);
  curl_free(text);
  return result;
}

// The forms of a secret that must not be traced, each as libcurl spells it.
std::vector<std::string> Forms(std::string_view secret) {
  if (secret.empty()) return {};
  const int size = static_cast<int>(secret.size());
  int decoded_size = 0;
  char* decoded = curl_easy_unescape(nullptr, secret.data(), size, &decoded_size);
  std::string decoded_text = CurlText(decoded, static_cast<std::size_t>(decoded_size));
  char* encoded = curl_easy_escape(nullptr, secret.data(), size);
  std::string encoded_text = CurlText(encoded, encoded ? std::string_view(encoded).size() : 0);
  return {std::string(secret), decoded_text, encoded_text};
}

// The password libcurl's parser reads from a URL or proxy text, as it
// parses either, or none when it refuses the text or finds none.
std::optional<std::string> CurlPassword(const std::string& text) {
  CURLU* url = curl_url();
  if (url == nullptr) abort();
  std::optional<std::string> password;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(url, CURLUPART_PASSWORD, &part, 0) == CURLUE_OK && part != nullptr) {
      password = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(url);
  return password;
}

void CheckErrorText(std::string_view text, bool cut_short, const std::string& url,
                    const std::string& proxy, const std::string& proxy_password) {
  const std::string masked =
      zeltourl::ErrorTextWithoutPasswords(text, cut_short, url, proxy, proxy_password);
  std::vector<std::string> forms;
  for (const std::optional<std::string_view>& secret :
       {zeltourl::PasswordIn(url), zeltourl::PasswordIn(proxy),
        std::optional<std::string_view>(proxy_password)}) {
    for (std::string& form : Forms(secret.value_or(""))) {
      if (!form.empty()) forms.push_back(std::move(form));
    }
  }
  bool anything_to_mask = false;
  for (const std::string& form : forms) {
    const bool occurs = text.find(form) != std::string_view::npos;
    bool end_starts_it = false;
    for (std::size_t length = 1; cut_short && length <= form.size() && length <= text.size();
         ++length) {
      end_starts_it = end_starts_it || text.substr(text.size() - length) == form.substr(0, length);
    }
    anything_to_mask = anything_to_mask || occurs || end_starts_it;
    if (form.find('*') != std::string::npos) continue;
    Require(masked.find(form) == std::string::npos, "a form of a secret is left", form);
    for (std::size_t length = 1; cut_short && length <= form.size() && length <= masked.size();
         ++length) {
      Require(masked.substr(masked.size() - length) != form.substr(0, length),
              "a cut text ends in the start of a secret", form);
    }
  }
  if (!anything_to_mask) Require(masked == text, "a text with no secret is changed", masked);
}

void CheckUrl(const std::string& url) {
  const std::string traced = zeltourl::WithoutPassword(url);
  const std::optional<std::string_view> password = zeltourl::PasswordIn(url);
  if (!password) {
    Require(traced == url, "a text without a password is changed", traced);
    Require(!CurlPassword(url), "libcurl reads a password that is not masked", url);
    return;
  }
  const std::size_t begin = static_cast<std::size_t>(password->data() - url.data());
  const std::size_t end = begin + password->size();
  Require(traced == url.substr(0, begin) + "***" + url.substr(end),
          "more than the password is changed", traced);
  Require(zeltourl::PasswordIn(traced) == std::optional<std::string_view>("***"),
          "the traced text's password is not the mask", traced);
  const std::optional<std::string> curl_reads = CurlPassword(traced);
  Require(!curl_reads || *curl_reads == "***", "libcurl reads a password past the mask", traced);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool cut_short = (data[0] & 1) != 0;
  std::vector<std::string> fields;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (fields.size() < 4) {
    const std::size_t end = rest.find('\0');
    fields.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const std::string& text = fields[0];
  const std::string& url = fields[1];
  const std::string& proxy = fields[2];
  const std::string& proxy_password = fields[3];

  CheckErrorText(text, cut_short, url, proxy, proxy_password);
  // A build without the trace traces no URL.
  if (ZELTOURL_TRACE) {
    CheckUrl(url);
    CheckUrl(proxy);
  }
  return 0;
}
