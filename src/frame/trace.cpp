#include "frame/trace.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <vector>

#include "frame/ascii.h"
#include "frame/percent_encoding.h"
#include "frame/platform.h"

namespace zeltourl {
namespace {

std::atomic<TraceSink> current_sink{nullptr};
std::atomic<TraceSink> current_copy{nullptr};

#if ZELTOURL_TRACE
// Whether syslog's socket has been seen since the library was loaded
// (TraceFindChannel runs as it loads, and as each call starts). Once
// it has, every message goes to the platform's channel for good, as a host
// may stay connected to it after the path is gone (a daemon that opened its
// log and then left for a chroot) or see its daemon restart; a call never
// takes another call's messages away. Until then, each call asks again as it
// starts, and its messages go nowhere while the socket has never been there.
std::atomic<bool> channel_seen{false};
#endif

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f') {
    return AsciiLower(c) - 'a' + 10;
  }
  return -1;
}

std::string Decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

}  // namespace

TraceSink SetTraceSink(TraceSink sink) { return current_sink.exchange(sink); }

TraceSink SetTraceCopy(TraceSink copy) { return current_copy.exchange(copy); }

std::string WithoutSecrets(std::string_view text, std::initializer_list<std::string_view> secrets,
                           bool cut_short) {
  std::vector<std::string> forms;
  for (std::string_view secret : secrets) {
    if (!secret.empty()) {
      forms.emplace_back(secret);
      forms.push_back(Decoded(secret));
      forms.push_back(PercentEncoded(secret));
    }
  }
  // Every byte inside an occurrence is covered, so that occurrences that
  // overlap are masked whole.
  std::vector<bool> covered(text.size(), false);
  for (const std::string& form : forms) {
    if (form.empty()) {
      continue;
    }
    for (std::size_t at = text.find(form); at != std::string_view::npos;
         at = text.find(form, at + 1)) {
      for (std::size_t i = at; i < at + form.size(); ++i) {
        covered[i] = true;
      }
    }
    // The longest end of the text that the secret begins with.
    for (std::size_t length = cut_short ? std::min(form.size(), text.size()) : 0; length > 0;
         --length) {
      if (text.substr(text.size() - length) == std::string_view(form).substr(0, length)) {
        for (std::size_t i = text.size() - length; i < text.size(); ++i) {
          covered[i] = true;
        }
        break;
      }
    }
  }
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!covered[i]) {
      result += text[i];
    } else if (i == 0 || !covered[i - 1]) {
      result += "***";
    }
  }
  return result;
}

std::string ErrorTextWithoutPasswords(std::string_view error, bool cut_short, std::string_view url,
                                      std::string_view proxy, std::string_view proxy_password) {
  const std::optional<std::string_view> in_url = PasswordIn(url);
  const std::optional<std::string_view> in_proxy = PasswordIn(proxy);
  return WithoutSecrets(error, {in_url.value_or(""), in_proxy.value_or(""), proxy_password},
                        cut_short);
}

#if ZELTOURL_TRACE
void TraceReport(const char* format, ...) noexcept {
  // Messages carry caller text of any length, so the buffer is sized to fit.
  char small[512];
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  try {
    std::string large;
    const char* message = small;
    if (length >= static_cast<int>(sizeof small)) {
      large.resize(static_cast<std::size_t>(length));
      std::vsnprintf(large.data(), large.size() + 1, format, again);
      message = large.c_str();
    }
    if (length >= 0) {
      const TraceSink sink = current_sink.load();
      if (sink != nullptr) {
        sink(message);
      } else {
        const TraceSink copy = current_copy.load();
        if (copy != nullptr) {
          copy(message);
        }
        if (channel_seen.load(std::memory_order_relaxed)) {
          platform::DebugOutput(message);
        }
      }
    }
  } catch (...) {
    // Dropped: the trace must never fail a call.
  }
  va_end(again);
}

void TraceFindChannel() noexcept {
  if (!channel_seen.load(std::memory_order_relaxed) && platform::DebugOutputTaken()) {
    channel_seen.store(true, std::memory_order_relaxed);
  }
}

std::string WithoutPassword(std::string_view url) {
  const std::optional<std::string_view> password = PasswordIn(url);
  if (!password) {
    return std::string(url);
  }
  const std::size_t begin = static_cast<std::size_t>(password->data() - url.data());
  std::string masked(url.substr(0, begin));
  masked += "***";
  masked += url.substr(begin + password->size());
  return masked;
}
#endif

}  // namespace zeltourl
