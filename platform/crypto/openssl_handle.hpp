#pragma once

#include <memory>

namespace corvane::crypto {

// An owned OpenSSL object freed by its own free function: OpenSslHandle<EVP_PKEY, EVP_PKEY_free>.
// For the platform's sources only; nothing outside platform/ sees OpenSSL types.
template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
    void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)>
using OpenSslHandle = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

}  // namespace corvane::crypto
