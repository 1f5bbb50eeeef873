#pragma once

// The Windows wide form of a text: UTF-16, converted losslessly for valid
// UTF-8 and with U+FFFD for invalid sequences.

#include "platform/text/utf16.h"

namespace quillmere::platform::windows::path {

using text::strict_utf16_to_utf8;
using text::utf16_to_utf8;
using text::utf8_to_utf16;

}  // namespace quillmere::platform::windows::path
