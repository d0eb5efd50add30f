// A password held by the library: copied in, never printed, and overwritten before its memory is
// given back (a plain string may leave copies behind when it grows or is moved).
#ifndef VNCDRIVE_AUTH_SECRET_H
#define VNCDRIVE_AUTH_SECRET_H

#include <string.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

class secret {
   public:
    secret() = default;
    secret(const secret &o) { assign(o.set_ ? o.data() : nullptr, o.size_); }
    secret &operator=(const secret &o) {
        if (this != &o) assign(o.set_ ? o.data() : nullptr, o.size_);
        return *this;
    }
    ~secret() { wipe(); }

    // False when out of memory (the secret is then empty).
    bool assign(const char *text, size_t n) {
        wipe();
        if (text == nullptr) return true;
        bytes_.reset(new (std::nothrow) char[n + 1]);
        if (!bytes_) return false;
        std::memcpy(bytes_.get(), text, n);
        bytes_[n] = '\0';
        size_ = n;
        set_ = true;
        return true;
    }
    void wipe() {
        if (bytes_) explicit_bzero(bytes_.get(), size_ + 1);
        bytes_.reset();
        size_ = 0;
        set_ = false;
    }
    bool is_set() const { return set_; }
    const char *data() const { return bytes_ ? bytes_.get() : ""; }
    size_t size() const { return size_; }

   private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
    bool set_ = false;
};

#endif
