#pragma once

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessaro {

// The codes of failures that no caller tells apart. Each library has its own
// enum for the failures its callers branch on (pdf::Errc, mail::MailErrc,
// ...), registered as a std::error_code enum, so an Error compares equal to
// an enum value: EXPECT_EQ(result.error().code, mail::MailErrc::Login).
enum class Errc {
    Failed = 1,  // anything without a finer code
    NotFound,    // a file or folder that should be there is not
    Unreadable,  // it is there but cannot be read, or its content is not what it must be
    Unwritable,  // it cannot be written, renamed or synced
    Invalid,     // a value (an address, a name, a setting) is refused
};

// An error category whose messages come from a function: every library
// registers its enum with one of these.
class NamedErrorCategory : public std::error_category {
  public:
    constexpr NamedErrorCategory(const char* name, std::string (*describe)(int value)) noexcept
        : m_name(name), m_describe(describe) {}
    const char* name() const noexcept override { return m_name; }
    std::string message(int value) const override { return m_describe(value); }

  private:
    const char* m_name;
    std::string (*m_describe)(int value);
};

const std::error_category& commonCategory();
std::error_code make_error_code(Errc code);

}  // namespace tessaro

template <>
struct std::is_error_code_enum<tessaro::Errc> : std::true_type {};

namespace tessaro {

// The failure side of a Result: what went wrong as a code callers and tests
// branch on, and a sentence for the user that names the file, the value and
// the cause.
struct Error {
    std::error_code code = Errc::Failed;
    std::string message;
};

// An expected failure travels as a value, never as an exception. A Result holds
// either a T or an Error; Result<void> holds nothing or an Error.
template <class T = void>
class [[nodiscard]] Result {
  public:
    Result(T value) : m_state(std::move(value)) {}
    Result(Error error) : m_state(std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(m_state); }

  private:
    std::variant<T, Error> m_state;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_ok(false) {}

    bool ok() const { return m_ok; }
    explicit operator bool() const { return m_ok; }
    const Error& error() const { return m_error; }

  private:
    Error m_error;
    bool m_ok = true;
};

inline Error fail(std::string message) {
    return Error{Errc::Failed, std::move(message)};
}

template <class E, std::enable_if_t<std::is_error_code_enum_v<E>, int> = 0>
Error fail(E code, std::string message) {
    return Error{make_error_code(code), std::move(message)};
}

}  // namespace tessaro
