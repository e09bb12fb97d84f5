// AnyError: the boxed, type-erased error that ends a command.
//
// Every component error type offers `std::string display() const` and
// `std::string debug() const`; boxing keeps both texts so that the process
// exit path can print "Error: " followed by the debug form.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace dz {

/// Writes `text` inside double quotes with the escaping of a debug string:
/// quote, backslash and control characters escaped.
std::string debug_quote(std::string_view text);

class AnyError {
 public:
  AnyError(std::string display, std::string debug)
      : display_(std::move(display)), debug_(std::move(debug)) {}

  /// A plain failure text: its debug form is the text in double quotes.
  static AnyError message(std::string text) {
    std::string dbg = debug_quote(text);
    return AnyError(std::move(text), std::move(dbg));
  }

  template <class E>
    requires requires(const E& e) { e.display(); e.debug(); }
  static AnyError from(const E& e) {
    return AnyError(e.display(), e.debug());
  }

  const std::string& display() const { return display_; }
  const std::string& debug() const { return debug_; }

 private:
  std::string display_;
  std::string debug_;
};

}  // namespace dz
