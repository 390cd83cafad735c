// HookedReader: a PositionalReader for tests that reads as the system does, each read
// after a hook run on the reading thread (to note the thread, pause, count). Safe for
// concurrent reads when the hook is.
#ifndef TARNWELL_TESTING_HOOKED_READER_H_
#define TARNWELL_TESTING_HOOKED_READER_H_

#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "io/positional_reader.h"

namespace tarnwell::testing {

class HookedReader final : public PositionalReader {
 public:
  explicit HookedReader(std::function<void()> before_read)
      : before_read_(std::move(before_read)) {}

  IoStatus read_exact_at(const File& file, std::span<std::uint8_t> buffer,
                         std::uint64_t offset) const override {
    before_read_();
    return tarnwell::read_exact_at(file, buffer, offset);
  }
  IoResult<std::size_t> read_at(const File& file, std::span<std::uint8_t> buffer,
                                std::uint64_t offset) const override {
    before_read_();
    return tarnwell::read_at(file, buffer, offset);
  }

 private:
  std::function<void()> before_read_;
};

}  // namespace tarnwell::testing

#endif  // TARNWELL_TESTING_HOOKED_READER_H_
