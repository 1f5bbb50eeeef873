#pragma once

// The one text form of a 64-bit float used in every record and every reading
// error: the shortest digits that read back to the same value, plain notation
// for decimal exponents -5..15 (always with a fractional digit, so 2.0 stays
// 2.0 and is never confused with an integer), exponent notation otherwise.

#include <string>

namespace quillmere::base::json {

// Appends the form of a finite value. A value that is not finite is the
// caller's business (records write it as null).
void append_float(std::string& out, double value);

[[nodiscard]] std::string float_text(double value);

}  // namespace quillmere::base::json
