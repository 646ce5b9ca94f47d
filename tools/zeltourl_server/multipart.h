// A multipart/form-data body, parsed as it streams in: each part's head is
// read whole, and its data passed on as it comes, so that what the parser
// holds at any time stays within its limit.
#ifndef ZELTOURL_SERVER_MULTIPART_H
#define ZELTOURL_SERVER_MULTIPART_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zeltourl_server {

// Whether a Content-Type is multipart/form-data.
bool IsFormData(const std::string& content_type);
// The boundary such a Content-Type gives, or empty when it gives none that
// can be used: 1 to 200 bytes, no control byte.
std::string FormBoundary(const std::string& content_type);

class MultipartParser {
 public:
  // A part begins, with its name and its file name (empty for a field),
  // which the callee may keep; false stops the parse.
  using OnPart = std::function<bool(std::string&& name, std::string&& filename)>;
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
  // The bytes of memory the parser holds now, and at most while it takes
  // `size` more, before it has passed them on: with a part's head, a copy
  // of the names it gives as well.
  std::size_t holding() const { return pending_.capacity(); }
  std::size_t HoldingAfter(std::size_t size) const;

 private:
  enum class State { kPreamble, kAfterDelimiter, kHead, kData, kEpilogue };
  bool Process();
  bool Fail(Fault fault);
  bool StartPart(std::string_view head);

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
  // Of the pending bytes, how many have been looked at already: the blanks
  // after a delimiter, or the bytes of a part's head without its end.
  std::size_t scanned_ = 0;
};

}  // namespace zeltourl_server

#endif
