// Text forms shared by every module's messages and the error convention.
//
// Error convention: every operation that can fail returns std::expected<T, E> where E
// is the module's own error type; E has `std::string message() const` giving the
// one-line text used at the boundary (a reply, a refusal, a diagnostic line).
#pragma once

#include <string>
#include <string_view>

namespace tarvik_common::text {

// Any thread: a number as written inside messages: the shortest decimal form that reads
// back to the same double, never with an exponent, without a fraction when whole.
// Non-finite values give "NaN", "inf" or "-inf".
std::string message_number(double value);

// Any thread: an operating-system error in the form "{system text} (os error {number})".
std::string os_error(int error_number);

// Any thread: `bytes` as well-formed UTF-8 text: well-formed sequences are kept and each
// maximal ill-formed subpart (a stray byte, or the longest prefix of a sequence that could
// still have been well-formed) becomes one U+FFFD, as Unicode recommends and browsers'
// decoders do.
std::string utf8_replace_invalid(std::string_view bytes);

}  // namespace tarvik_common::text
