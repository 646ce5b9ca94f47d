// A multipart/form-data body, parsed as it streams in: each part's head is
// read whole, and its data passed on as it comes, so that what the parser
// holds at any time stays within its limit.
#ifndef ZELTOURL_SERVER_MULTIPART_H
#define ZELTOURL_SERVER_MULTIPART_H

#include <cstddef>
#include <functional>
#include <string>

namespace zeltourl_server {

// Whether a Content-Type is multipart/form-data.
bool IsFormData(const std::string& content_type);
// The boundary such a Content-Type gives, or empty when it gives none that
// can be used: 1 to 200 bytes, no control byte.
std::string FormBoundary(const std::string& content_type);

class MultipartParser {
 public:
  // A part begins, with its name and its file name (empty for a field);
  // false stops the parse.
  using OnPart = std::function<bool(const std::string& name, const std::string& filename)>;
  // The next bytes of the current part's data; false stops the parse.
  using OnData = std::function<bool(const char* data, std::size_t size)>;

  enum class Fault {
    kNone,
    // A part's head, or the bytes before the first delimiter or after the
    // closing one, longer than the parser holds.
    kTooLong,
    // A part's head that cannot be read, or a delimiter followed by
    // neither a line end nor "--".
    kMalformed,
    // The body ended before its closing delimiter.
    kNotWhole,
    // OnPart or OnData said stop.
    kStopped,
  };

  MultipartParser(const std::string& boundary, std::size_t held_limit, OnPart on_part,
                  OnData on_data);

  // Takes the next bytes of the body; false once the parse has failed.
  bool Feed(const char* data, std::size_t size);
  // The body has ended: false unless its closing delimiter came.
  bool Finish();
  Fault fault() const { return fault_; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHead, kData, kEpilogue };
  bool Process();
  bool Fail(Fault fault);
  bool StartPart(const std::string& head);

  const std::string delimiter_;
  const std::size_t held_limit_;
  OnPart on_part_;
  OnData on_data_;
  State state_ = State::kPreamble;
  Fault fault_ = Fault::kNone;
  // Bytes taken and not yet passed on nor dropped.
  std::string pending_;
  // Bytes dropped before the first delimiter, or after the closing one.
  std::size_t dropped_ = 0;
};

}  // namespace zeltourl_server

#endif
