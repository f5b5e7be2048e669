/*
 * Keeps secret text in a heap buffer that is zeroed before it is given up, and holds core dumps
 * off meanwhile. A string takes one hold on a process-wide count when assign() first gives it
 * text, and wipe() returns it; a move hands the hold over with the buffer. CoreDumpsOff takes its
 * own hold on the same count, which one mutex guards together with the saved settings.
 */
#include "common/Secret.h"

#include <sys/resource.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tessaro {
namespace {

// A capacity above the standard library's short-string buffer, so the bytes
// are always on the heap in one place that assign() never moves.
constexpr size_t kMinimumCapacity = 64;

struct DumpState {
    std::mutex mutex;
    int holders = 0;
    int dumpable = 1;
    rlimit coreLimit{};
    bool limitSaved = false;
};

DumpState& dumpState() {
    static DumpState state;
    return state;
}

// The first holder turns core dumps off; the last one restores what was there.
void holdDumpsOff() {
    DumpState& state = dumpState();
    std::lock_guard lock(state.mutex);
    // Only the step from 0 to 1 saves the settings: a second holder would save the lowered values,
    // and the last release would then restore those.
    if (state.holders++ > 0) {
        return;
    }
#if defined(__linux__)
    state.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    state.limitSaved = ::getrlimit(RLIMIT_CORE, &state.coreLimit) == 0;
    if (state.limitSaved) {
        rlimit none = state.coreLimit;
        // Only the soft limit drops, because an unprivileged process that lowered its hard limit
        // could not raise it again.
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &none);
    }
}

void releaseDumps() {
    DumpState& state = dumpState();
    std::lock_guard lock(state.mutex);
    if (--state.holders > 0) {
        return;
    }
#if defined(__linux__)
    // With 0 dumps were already off, and -1 means the query failed, so neither is written back.
    if (state.dumpable > 0) {
        ::prctl(PR_SET_DUMPABLE, static_cast<unsigned long>(state.dumpable), 0, 0, 0);
    }
#endif
    if (state.limitSaved) {
        ::setrlimit(RLIMIT_CORE, &state.coreLimit);
    }
}

void wipeBytes(char* bytes, size_t size) {
    if (size > 0) {
        ::explicit_bzero(bytes, size);
    }
}

}  // namespace

SecretString::SecretString(std::string&& text) {
    assign(text);
    wipeString(text);
}

SecretString::SecretString(std::string_view text) {
    assign(text);
}

SecretString SecretString::ofSize(size_t n) {
    SecretString secret;
    secret.assign(std::string(n, '\0'));
    return secret;
}

SecretString::SecretString(const SecretString& other) {
    assign(other.m_text);
}

SecretString::SecretString(SecretString&& other) noexcept
    : m_text(std::move(other.m_text)), m_guarded(other.m_guarded) {
    // The heap buffer moves with the string; the source keeps nothing.
    other.m_text.clear();
    // The hold now belongs to the new string; a flag left set here would release it twice.
    other.m_guarded = false;
}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        assign(other.m_text);
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        wipe();
        m_text = std::move(other.m_text);
        m_guarded = other.m_guarded;
        other.m_text.clear();
        other.m_guarded = false;
    }
    return *this;
}

SecretString& SecretString::operator=(std::string_view text) {
    assign(text);
    return *this;
}

SecretString::~SecretString() {
    wipe();
}

void SecretString::assign(std::string_view text) {
    if (text.empty()) {
        wipe();
        return;
    }
    if (!m_guarded) {
        holdDumpsOff();
        m_guarded = true;
    }
    wipeBytes(m_text.data(), m_text.size());
    // Room is made here so the copy below never reallocates, and the old buffer is zeroed over its
    // whole capacity before it is freed. A 10-byte text reserves 64 bytes, a 100-byte one 100.
    if (m_text.capacity() < text.size() || m_text.capacity() < kMinimumCapacity) {
        std::string fresh;
        fresh.reserve(std::max(text.size(), kMinimumCapacity));
        wipeString(m_text);
        m_text.swap(fresh);
    }
    m_text.assign(text.data(), text.size());
}

void SecretString::wipe() {
    wipeString(m_text);
    // The flag lets wipe() run again, as in the destructor, without a second release.
    if (m_guarded) {
        m_guarded = false;
        releaseDumps();
    }
}

bool operator==(const SecretString& a, std::string_view b) {
    return a.str() == b;
}

void wipeString(std::string& text) {
    // The whole buffer, not just the size: an earlier longer value may have left bytes there.
    wipeBytes(text.data(), text.capacity());
    text.clear();
}

CoreDumpsOff::CoreDumpsOff() {
    holdDumpsOff();
}

CoreDumpsOff::~CoreDumpsOff() {
    releaseDumps();
}

bool coreDumpsHeldOff() {
    DumpState& state = dumpState();
    std::lock_guard lock(state.mutex);
    return state.holders > 0;
}

}  // namespace tessaro
