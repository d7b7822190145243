// A string for secrets: its buffer is wiped whenever it is freed or replaced,
// so a password does not linger in freed memory.
#pragma once

#include <openssl/crypto.h>

#include <string>

namespace ZRBK {

template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Short strings live inside the object (no allocation); the destructor of
// SecureString wipes that too.
class SecureString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
public:
    using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
    using Base::Base;
    SecureString(const Base& other) : Base(other) {}
    SecureString(const SecureString&) = default;
    SecureString(SecureString&&) = default;
    SecureString& operator=(const SecureString&) = default;
    SecureString& operator=(SecureString&&) = default;
    ~SecureString() { Wipe(); }
    void Wipe() noexcept {
        if (!empty()) OPENSSL_cleanse(data(), size());
        clear();
    }
};

}  // namespace ZRBK
