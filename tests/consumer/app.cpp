// A C++ program built against an installed quorv: the headers in C++17,
// their error numbers at compile time, a worker handing results back
// through a condition variable, once and a key destructor.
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
// The runtime's timespec: a time_t and a long. time_t is 32-bit where the
// runtime's headers chose it (_USE_32BIT_TIME_T: msvcrt.dll's default on
// x86), else 64-bit (x86-64, and the UCRT's default on x86).
#if defined(_USE_32BIT_TIME_T)
static_assert(sizeof(time_t) == 4 && sizeof(timespec) == 8, "32-bit timespec");
#else
static_assert(sizeof(time_t) == 8 && sizeof(timespec) == 16, "64-bit time_t in timespec");
#endif
static_assert(noexcept(pthread_self()), "pthread_self is declared noexcept");

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
std::vector<int> results;  // REQUIRES: lock
bool done = false;         // REQUIRES: lock

pthread_once_t once = PTHREAD_ONCE_INIT;
pthread_key_t scratch_key;
int destroyed = 0;  // written by the worker's key destructor, read after join

extern "C" void destroy_scratch(void *p) {
    delete static_cast<int *>(p);
    ++destroyed;
}

extern "C" void make_key() { pthread_key_create(&scratch_key, destroy_scratch); }

extern "C" void *worker(void *) {
    pthread_once(&once, make_key);
    pthread_setspecific(scratch_key, new int(5));
    pthread_mutex_lock(&lock);
    const int factor = *static_cast<int *>(pthread_getspecific(scratch_key));
    for (int i = 1; i <= 3; ++i) results.push_back(i * factor);
    done = true;
    pthread_cond_signal(&ready);
    pthread_mutex_unlock(&lock);
    return nullptr;
}

}  // namespace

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

    pthread_t t;
    check(pthread_create(&t, nullptr, worker, nullptr) == 0, "pthread_create");
    pthread_mutex_lock(&lock);
    while (!done) pthread_cond_wait(&ready, &lock);
    check(results == std::vector<int>{5, 10, 15}, "results through the condition variable");
    pthread_mutex_unlock(&lock);
    check(pthread_join(t, nullptr) == 0, "pthread_join");
    check(destroyed == 1, "the key destructor ran once");

    for (const auto &f : failures) std::printf("FAILED: %s\n", f.c_str());
    std::printf("consumer_cxx: quorv %s, %s\n", QUORV_VERSION_STRING,
                failures.empty() ? "ok" : "FAILED");
    return failures.empty() ? 0 : 1;
}
