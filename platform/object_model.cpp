/*
 * Implements the error slot, text conversion and Variant::toText. A failing call stores its text
 * in a per-thread description through failWith. UTF-8 and UTF-16 convert both ways through one
 * decoder per direction and one encoder per output form, replacing ill-formed input instead of
 * failing. Variant::toText uses that conversion to print integers, and the error slot to report an
 * empty value.
 */
#include "platform/object_model.h"

namespace modhaul {

HResult initializeObjectRuntime() { return kOk; }

namespace {
// Each thread has its own copy, so a new thread starts with an empty description and never sees
// another thread's text.
thread_local std::string tErrorDescription;
}  // namespace

void setErrorDescription(std::string description) { tErrorDescription = std::move(description); }
const std::string& errorDescription() { return tErrorDescription; }
void clearErrorDescription() { tErrorDescription.clear(); }

// Stores the description whatever hr is, even a success code, and returns hr unchanged.
HResult failWith(HResult hr, std::string description) {
  setErrorDescription(std::move(description));
  return hr;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Picks the length by range. For example, U+00E9 becomes 0xC3 then 0xA9.
void appendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A code point from U+10000 up becomes a pair. For U+1F600, c is 0xF600, giving 0xD800 + 0x3D =
// 0xD83D and 0xDC00 + 0x200 = 0xDE00.
void appendUtf16(char32_t c, WideString* out) {
  if (c < 0x10000) {
    out->push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Decodes one UTF-8 sequence at text[*i], advancing *i; an ill-formed
// sequence (overlong, surrogate, out of range, truncated) yields U+FFFD and
// skips one byte.
char32_t nextUtf8(std::string_view text, size_t* i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(*i);
  size_t extra;
  char32_t c;
  char32_t min;
  if (lead < 0x80) {
    ++*i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07, min = 0x10000;
  } else {
    ++*i;
    return kReplacement;
  }
  // Fewer than extra + 1 bytes remain, so the sequence is truncated. A lone 0xC3 at the end gives
  // one U+FFFD.
  if (text.size() - *i <= extra) {
    ++*i;
    return kReplacement;
  }
  for (size_t k = 1; k <= extra; ++k) {
    const unsigned char b = byte(*i + k);
    if ((b & 0xC0) != 0x80) {
      ++*i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // 0xC0 0xAF builds 0x2F, below min 0x80, so it is rejected. The 0xAF is then read on its own as
  // a bad lead byte, giving a second U+FFFD.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++*i;
    return kReplacement;
  }
  *i += extra + 1;
  return c;
}

}  // namespace

std::string toNarrow(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Joins a high and a low half: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The ++i skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // unpaired surrogate
    }
    appendUtf8(c, &out);
  }
  return out;
}

WideString toWide(std::string_view text) {
  WideString out;
  // Each input byte yields at most one UTF-16 unit, so text.size() is enough room.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) appendUtf16(nextUtf8(text, &i), &out);
  return out;
}

HResult Variant::toText(WideString* out) const {
  if (!out) return kPointer;
  switch (kind_) {
    case Kind::kText:
      *out = text_;
      return kOk;
    case Kind::kInt32:
      *out = toWide(std::to_string(int_));
      return kOk;
    case Kind::kEmpty:
      break;
  }
  // Reached only for kEmpty, leaving *out as it was. The kPointer return above sets no
  // description.
  return failWith(kTypeMismatch, "an empty value has no text form");
}

}  // namespace modhaul
