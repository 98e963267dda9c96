#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text);
std::string textOf(const Bytes& bytes);
std::string hexEncode(const std::uint8_t* data, std::size_t size);
inline std::string hexEncode(const Bytes& bytes) { return hexEncode(bytes.data(), bytes.size()); }
// Lower- or upper-case digits, even length; anything else gives none.
std::optional<Bytes> hexDecode(std::string_view text);

// Overwrites memory in a way the compiler cannot drop.
void secureWipe(void* data, std::size_t size);
inline void secureWipe(Bytes& bytes) { secureWipe(bytes.data(), bytes.size()); }
inline void secureWipe(std::string& text) { secureWipe(text.data(), text.size()); }

// Key material that is wiped when it leaves scope, on success and on failure alike.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
    SecretBytes(const SecretBytes& other) = default;
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            secureWipe(bytes_);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            secureWipe(bytes_);
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { secureWipe(bytes_); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    const Bytes& bytes() const { return bytes_; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

private:
    Bytes bytes_;
};

// Whether two secrets hold the same bytes, compared in a time that does not depend on where they
// differ, so that how long a comparison takes tells nothing of either.
bool sameSecret(const SecretBytes& a, const SecretBytes& b);

// A secret text (an opened value) that is wiped when it leaves scope, like SecretBytes.
class SecretText {
public:
    SecretText() = default;
    SecretText(const std::uint8_t* data, std::size_t size) : text_(reinterpret_cast<const char*>(data), size) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    // A moved std::string may leave a short text in its inline buffer, so the source is copied
    // and wiped instead.
    SecretText(SecretText&& other) : text_(other.text_) { other.wipe(); }
    SecretText& operator=(SecretText&& other) {
        if (this != &other) {
            wipe();
            text_ = other.text_;
            other.wipe();
        }
        return *this;
    }
    ~SecretText() { secureWipe(text_); }

    const std::string& text() const { return text_; }

private:
    void wipe() {
        secureWipe(text_);
        text_.clear();
    }

    std::string text_;
};

}  // namespace corvane
