// What the server answers to each request.
#ifndef ZELTOURL_SERVER_HANDLERS_H
#define ZELTOURL_SERVER_HANDLERS_H

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>

#include "http.h"
#include "inbox.h"

namespace zeltourl_server {

// `text` with every control byte and the backslash written as \xNN, and with
// `blank`, the space too: a name so written cannot end a line of a log or a
// receipt, nor, with its spaces, pass for more words of it.
std::string Escaped(const std::string& text, bool blank);

// The memory that every request under way holds together, in one bound: the
// bodies that are not multipart, read into memory, and what the multipart
// parser holds of each multipart body (its part heads, the bytes before a
// delimiter is known) with the names of its parts. Each request takes its
// share as it holds more, and gives it back when it is done.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A request's share of the budget.
  class Share {
   public:
    explicit Share(MemoryBudget& budget) : budget_(budget) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { budget_.held_ -= taken_; }
    // Holds `size` bytes in all from now on, giving back what it held
    // beyond them; false, and nothing more taken, when they do not fit.
    bool Hold(std::size_t size);

   private:
    MemoryBudget& budget_;
    std::size_t taken_ = 0;
  };

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// A POST: a multipart one is stored and receipted, one to /download serves
// the file it names from `root`, any other is echoed. Any other method is
// answered 405 at once, its body unread.
// The memory its body takes comes from `budget`.
Answer Handle(const std::filesystem::path& root, Inbox& inbox, MemoryBudget& budget,
              const Request& request, Body& body);

}  // namespace zeltourl_server

#endif
