#pragma once

// For the .cpp files that call OpenSSL: an owner that frees an object with the
// library's own function. Never include it from a header.

#include <memory>

namespace hx {

// A named deleter rather than a lambda: clang gives every use of an alias over
// a lambda its own closure type, so the same OpenSslOwned<> would not convert.
template <auto free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const {
    free(p);
  }
};

// OpenSslOwned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
template <class T, auto free>
using OpenSslOwned = std::unique_ptr<T, OpenSslFree<free>>;

}  // namespace hx
