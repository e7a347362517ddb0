// A C++ program built against an installed quorv: the headers in C++17,
// their error numbers at compile time, and a few calls.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

static_assert(ETIMEDOUT == 10060, "quorv's ETIMEDOUT");
static_assert(ENOTSUP == 48, "quorv's ENOTSUP");
static_assert(sizeof(timespec) == 8, "32-bit timespec");
static_assert(noexcept(pthread_self()), "pthread_self is declared noexcept");

int main() {
    std::vector<std::string> failures;
    auto check = [&](bool ok, const char *what) {
        if (!ok) failures.emplace_back(what);
    };
#ifdef QUORV_EXPECT_VERSION
    check(std::string(QUORV_VERSION_STRING) == QUORV_EXPECT_VERSION,
          "header version is the package version");
#endif
    pthread_t self = pthread_self();
    check(self != nullptr, "pthread_self");
    check(pthread_equal(self, pthread_self()) != 0, "pthread_equal");

    pthread_key_t key;
    int value = 7;
    check(pthread_key_create(&key, nullptr) == 0, "pthread_key_create");
    check(pthread_setspecific(key, &value) == 0, "pthread_setspecific");
    check(pthread_getspecific(key) == &value, "pthread_getspecific");
    check(pthread_key_delete(key) == 0, "pthread_key_delete");

    for (const auto &f : failures) std::printf("FAILED: %s\n", f.c_str());
    std::printf("consumer_cxx: quorv %s, %s\n", QUORV_VERSION_STRING,
                failures.empty() ? "ok" : "FAILED");
    return failures.empty() ? 0 : 1;
}
