// Buffers for secrets: their memory is wiped whenever it is freed or
// replaced, so a password or a key does not linger in freed memory.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ZRSTD {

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

// Short strings live inside the object (no allocation), and a shorter value
// or a move leaves bytes behind in that buffer: Wipe clears the whole
// buffer, and the source of a move is wiped (a vector that grows moves its
// strings and frees their old places without wiping them).
class SecureString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
public:
    using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
    using Base::Base;
    SecureString(const Base& other) : Base(other) {}
    SecureString(const SecureString&) = default;
    SecureString(SecureString&& other) noexcept : Base(std::move(other)) { other.Wipe(); }
    SecureString& operator=(const SecureString&) = default;
    SecureString& operator=(SecureString&& other) noexcept {
        if (this != &other) {
            Base::operator=(std::move(other));
            other.Wipe();
        }
        return *this;
    }
    ~SecureString() { Wipe(); }
    void Wipe() noexcept {
        OPENSSL_cleanse(data(), capacity());
        clear();
    }
};

// Key material and other secret bytes. Wiped on destruction; a vector's
// reallocation wipes the old block through the allocator.
class SecureBytes : public std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> {
public:
    using Base = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
    using Base::Base;
    SecureBytes(const SecureBytes&) = default;
    SecureBytes(SecureBytes&&) = default;
    SecureBytes& operator=(const SecureBytes&) = default;
    SecureBytes& operator=(SecureBytes&&) = default;
    ~SecureBytes() { Wipe(); }
    void Wipe() noexcept {
        if (!empty()) OPENSSL_cleanse(data(), size());
        clear();
    }
};

}  // namespace ZRSTD
