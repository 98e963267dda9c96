#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace corvane {

// Standard alphabet with padding.
std::string standardBase64Encode(const Bytes& bytes);
// Whether `text` is exactly standardBase64Encode(bytes), compared without building that text (a
// public key's is kilobytes).
bool isStandardBase64Of(std::string_view text, const Bytes& bytes);
// URL-safe alphabet without padding.
std::string urlsafeBase64Encode(const Bytes& bytes);

// The strict decoder: standard alphabet only, padding required, no white space or any other
// character, and the unused bits of a padded group zero, so every value has exactly one spelling;
// "" decodes to no bytes.
std::optional<Bytes> standardBase64Decode(std::string_view text);
// The lenient decoder: trims Unicode white space, accepts both alphabets with or without padding
// and ignores the unused bits; 4k+1 characters or any character outside the alphabet gives none.
std::optional<Bytes> urlsafeBase64Decode(std::string_view text);
// The lenient decoder without the trimming: white space around the text does not decode.
std::optional<Bytes> eitherAlphabetBase64Decode(std::string_view text);

}  // namespace corvane
