#include "multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace zeltourl_server {

namespace {

bool SameLetters(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

std::string_view Trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::string_view();
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The parameters of a header value, "type; name=value; name=\"value\"",
// read from `at` on. A quoted value may hold any byte but an unescaped
// quote; within it, \" stands for a quote and \\ for a backslash, and any
// other backslash for itself. Each is passed to `take` as it is read, so
// that a value of many tiny parameters holds one at a time. False for what
// cannot be read so.
template <class Take>
bool Parameters(std::string_view value, std::size_t at, Take take) {
  while (at < value.size()) {
    while (at < value.size() && IsBlank(value[at])) ++at;
    if (at == value.size()) break;
    if (value[at++] != ';') return false;
    while (at < value.size() && IsBlank(value[at])) ++at;
    const std::size_t name_start = at;
    while (at < value.size() && IsTokenChar(value[at])) ++at;
    std::string name(value.substr(name_start, at - name_start));
    while (at < value.size() && IsBlank(value[at])) ++at;
    if (name.empty() || at == value.size() || value[at++] != '=') return false;
    while (at < value.size() && IsBlank(value[at])) ++at;
    std::string text;
    if (at < value.size() && value[at] == '"') {
      ++at;
      // Its length first, so that a long value is copied once.
      std::size_t length = 0;
      for (std::size_t i = at; i < value.size() && value[i] != '"'; ++i, ++length) {
        if (value[i] == '\\' && i + 1 < value.size() &&
            (value[i + 1] == '"' || value[i + 1] == '\\')) {
          ++i;
        }
      }
      text.reserve(length);
      for (;;) {
        if (at == value.size()) return false;
        const char c = value[at++];
        if (c == '"') break;
        if (c == '\\' && at < value.size() && (value[at] == '"' || value[at] == '\\')) {
          text += value[at++];
        } else {
          text += c;
        }
      }
    } else {
      const std::size_t start = at;
      while (at < value.size() && value[at] != ';' && !IsBlank(value[at])) ++at;
      text = std::string(value.substr(start, at - start));
      if (text.empty()) return false;
    }
    take(std::move(name), std::move(text));
  }
  return true;
}

}  // namespace

bool IsFormData(const std::string& content_type) {
  return SameLetters(Trimmed(content_type.substr(0, content_type.find(';'))),
                     "multipart/form-data");
}

std::string FormBoundary(const std::string& content_type) {
  const std::size_t semicolon = content_type.find(';');
  bool found = false;
  std::string boundary;
  if (semicolon == std::string::npos ||
      !Parameters(content_type, semicolon, [&](std::string&& name, std::string&& value) {
        if (found || !SameLetters(name, "boundary")) return;
        found = true;
        boundary = std::move(value);
      })) {
    return std::string();
  }
  const bool usable = !boundary.empty() && boundary.size() <= 200 &&
                      std::none_of(boundary.begin(), boundary.end(), [](char c) {
                        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                      });
  return usable ? boundary : std::string();
}

MultipartParser::MultipartParser(const std::string& boundary, std::size_t held_limit,
                                 OnPart on_part, OnData on_data)
    : delimiter_("\r\n--" + boundary),
      held_limit_(held_limit),
      on_part_(std::move(on_part)),
      on_data_(std::move(on_data)),
      // The body may open with its first delimiter, without the line end
      // that comes before every other one.
      pending_("\r\n") {}

bool MultipartParser::Fail(Fault fault) {
  fault_ = fault;
  return false;
}

namespace {

// The room a buffer of `capacity` bytes holding `size` of them grows to, to
// take `more`: twice as much at least, so that the bytes are moved only so
// often.
std::size_t Grown(std::size_t capacity, std::size_t size, std::size_t more) {
  return size + more <= capacity ? capacity : std::max(capacity * 2, size + more);
}

// A buffer that once held much and now holds little gives the rest back.
constexpr std::size_t kKeptRoom = std::size_t{256} << 10;

}  // namespace

std::size_t MultipartParser::HoldingAfter(std::size_t size) const {
  if (state_ == State::kEpilogue) return holding();
  const std::size_t grown = Grown(pending_.capacity(), pending_.size(), size);
  // While the bytes move to the larger buffer, both are held; a head that
  // ends within them has its names copied out of it.
  const std::size_t moving = grown == pending_.capacity() ? 0 : pending_.capacity();
  const std::size_t names =
      state_ == State::kData ? 0 : std::min(pending_.size() + size, held_limit_ + size);
  return grown + moving + names;
}

bool MultipartParser::Feed(const char* data, std::size_t size) {
  if (fault_ != Fault::kNone) return false;
  if (state_ == State::kEpilogue) {
    dropped_ += size;
    return dropped_ <= held_limit_ || Fail(Fault::kTooLong);
  }
  pending_.reserve(Grown(pending_.capacity(), pending_.size(), size));
  pending_.append(data, size);
  const bool fed = Process();
  if (pending_.capacity() > kKeptRoom && pending_.size() < pending_.capacity() / 4) {
    pending_.shrink_to_fit();
  }
  return fed;
}

bool MultipartParser::Finish() {
  if (fault_ != Fault::kNone) return false;
  return state_ == State::kEpilogue || Fail(Fault::kNotWhole);
}

bool MultipartParser::Process() {
  // Bytes that may be the start of a delimiter are kept until it is known.
  const std::size_t keep = delimiter_.size() - 1;
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        const std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          if (pending_.size() > keep) {
            dropped_ += pending_.size() - keep;
            pending_.erase(0, pending_.size() - keep);
          }
          return dropped_ <= held_limit_ || Fail(Fault::kTooLong);
        }
        dropped_ += at;
        if (dropped_ > held_limit_) return Fail(Fault::kTooLong);
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        if (pending_.size() < 2) return true;
        if (scanned_ == 0 && pending_[0] == '-' && pending_[1] == '-') {
          dropped_ = pending_.size() - 2;
          pending_.clear();
          pending_.shrink_to_fit();
          state_ = State::kEpilogue;
          return dropped_ <= held_limit_ || Fail(Fault::kTooLong);
        }
        // Blanks may pad a delimiter before its line end; those seen on an
        // earlier call are not looked at again.
        std::size_t at = scanned_;
        while (at < pending_.size() && IsBlank(pending_[at])) ++at;
        // However the blanks were split into reads, more of them than the
        // parser holds are refused.
        if (at > held_limit_) return Fail(Fault::kTooLong);
        if (at + 2 > pending_.size()) {
          scanned_ = at;
          return pending_.size() <= held_limit_ || Fail(Fault::kTooLong);
        }
        scanned_ = 0;
        if (pending_[at] != '\r' || pending_[at + 1] != '\n') return Fail(Fault::kMalformed);
        pending_.erase(0, at + 2);
        state_ = State::kHead;
        break;
      }
      case State::kHead: {
        // A part without any header line has no name.
        if (pending_.size() >= 2 && pending_[0] == '\r' && pending_[1] == '\n') {
          return Fail(Fault::kMalformed);
        }
        // The end of the head is looked for only in bytes not searched
        // before, and the three before them.
        const std::size_t end = pending_.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
        if (end == std::string::npos) {
          scanned_ = pending_.size();
          return pending_.size() <= held_limit_ || Fail(Fault::kTooLong);
        }
        scanned_ = 0;
        if (end > held_limit_) return Fail(Fault::kTooLong);
        if (!StartPart(std::string_view(pending_).substr(0, end))) return false;
        pending_.erase(0, end + 4);
        // The line end before the next delimiter is the delimiter's, so
        // an empty part's data ends at once.
        state_ = State::kData;
        break;
      }
      case State::kData: {
        const std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          if (pending_.size() > keep) {
            const std::size_t passed = pending_.size() - keep;
            if (!on_data_(pending_.data(), passed)) return Fail(Fault::kStopped);
            pending_.erase(0, passed);
          }
          return true;
        }
        if (at > 0 && !on_data_(pending_.data(), at)) return Fail(Fault::kStopped);
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kEpilogue:
        return true;
    }
  }
}

bool MultipartParser::StartPart(std::string_view head) {
  std::string_view disposition;
  bool disposed = false;
  for (std::size_t start = 0; start <= head.size();) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    // A lone CR or LF would split the line otherwise for another reader.
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return Fail(Fault::kMalformed);
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(Fault::kMalformed);
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return Fail(Fault::kMalformed);
    if (SameLetters(name, "Content-Disposition")) {
      if (disposed) return Fail(Fault::kMalformed);
      disposed = true;
      disposition = Trimmed(line.substr(colon + 1));
    }
  }
  if (!disposed) return Fail(Fault::kMalformed);
  const std::size_t semicolon = std::min(disposition.find(';'), disposition.size());
  bool named = false;
  bool filed = false;
  std::string name;
  std::string filename;
  if (!SameLetters(Trimmed(disposition.substr(0, semicolon)), "form-data") ||
      !Parameters(disposition, semicolon, [&](std::string&& key, std::string&& value) {
        if (SameLetters(key, "name") && !named) {
          named = true;
          name = std::move(value);
        } else if (SameLetters(key, "filename") && !filed) {
          filed = true;
          filename = std::move(value);
        }
      })) {
    return Fail(Fault::kMalformed);
  }
  if (!named) return Fail(Fault::kMalformed);
  return on_part_(std::move(name), std::move(filename)) || Fail(Fault::kStopped);
}

}  // namespace zeltourl_server
