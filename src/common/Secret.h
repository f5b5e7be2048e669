#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro {

// A password in memory. Its bytes live in one heap buffer that no operation
// reallocates, and are wiped (explicit_bzero) when the object goes or is
// given a new value, so no stale copy stays behind. While any non-empty
// SecretString exists the process cannot dump core: it is marked not
// dumpable and its core size limit is 0; both are restored when the last
// one goes.
class SecretString {
  public:
    SecretString() = default;
    // Takes the text and wipes the source's bytes.
    explicit SecretString(std::string&& text);
    explicit SecretString(std::string_view text);
    SecretString(const char* text) : SecretString(std::string_view(text)) {}
    // n bytes of zeros, to be filled through data().
    static SecretString ofSize(size_t n);

    SecretString(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    SecretString& operator=(std::string_view text);
    ~SecretString();

    bool empty() const { return m_text.empty(); }
    size_t size() const { return m_text.size(); }
    const char* c_str() const { return m_text.c_str(); }
    char* data() { return m_text.data(); }
    const std::string& str() const { return m_text; }
    operator std::string_view() const { return m_text; }
    operator const std::string&() const { return m_text; }

    // Wipes the bytes and leaves the object empty.
    void wipe();

  private:
    void assign(std::string_view text);

    std::string m_text;
    bool m_guarded = false;
};

bool operator==(const SecretString& a, std::string_view b);

// Overwrites the bytes of a plain string with zeros in a way the compiler
// keeps, then empties it.
void wipeString(std::string& text);

// Whether core dumps are off for the process because it holds a password.
bool coreDumpsHeldOff();

// Holds core dumps off for as long as it lives, as a non-empty SecretString
// does: for a window that takes a password into buffers of its own.
class CoreDumpsOff {
  public:
    CoreDumpsOff();
    ~CoreDumpsOff();
    CoreDumpsOff(const CoreDumpsOff&) = delete;
    CoreDumpsOff& operator=(const CoreDumpsOff&) = delete;
};

}  // namespace tessaro
