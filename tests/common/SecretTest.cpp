/*
 * Checks that the process cannot dump core while a SecretString holds a password and gets its
 * former limit back afterwards, and that a string handed over is overwritten.
 */
#include "common/Secret.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <string>
#include <utility>

namespace tessaro {
namespace {

// Both guards must be in place: the process is marked not dumpable and its soft core limit is
// zero.
bool dumpsOff() {
    rlimit core{};
    EXPECT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 && core.rlim_cur == 0;
}

TEST(SecretString, CoreDumpsAreOffWhileAnyPasswordIsHeld) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
    // Raising the soft limit to the hard one needs no privilege.
    before.rlim_cur = before.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &before), 0);
    ASSERT_FALSE(dumpsOff());
    {
        SecretString empty;
        EXPECT_FALSE(dumpsOff()) << "an empty value holds no password";
        SecretString first(std::string_view("hunter2"));
        EXPECT_TRUE(dumpsOff());
        EXPECT_TRUE(coreDumpsHeldOff());
        SecretString copy = first;
        SecretString moved = std::move(first);
        first.wipe();
        copy.wipe();
        EXPECT_TRUE(dumpsOff()) << "the moved value still holds it";
        EXPECT_EQ(moved, "hunter2");
        // A second holder again; dumps may return only when both are destroyed at the end of the
        // scope.
        empty = moved;
    }
    EXPECT_FALSE(coreDumpsHeldOff());
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur) << "the limit the process had is back";
}

TEST(SecretString, TakingAStringWipesItsBytes) {
    // Seven characters usually sit inside the string object, 200 on the heap; both buffers must be
    // wiped.
    for (size_t length : {size_t{7}, size_t{200}}) {
        std::string plain(length, 'p');
        const char* bytes = plain.data();
        const size_t capacity = plain.capacity();
        SecretString secret(std::move(plain));
        EXPECT_EQ(secret.size(), length);
        EXPECT_TRUE(plain.empty());
        // clear() keeps the buffer, so the old bytes can be looked at.
        EXPECT_EQ(plain.data(), bytes);
        for (size_t i = 0; i < capacity; ++i) {
            ASSERT_EQ(bytes[i], '\0') << "byte " << i << " of " << length;
        }
    }
}

}  // namespace
}  // namespace tessaro
