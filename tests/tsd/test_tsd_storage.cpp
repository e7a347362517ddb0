// Key storage: values per thread, null values, the null key, and the
// last-error codes that pthread_getspecific must leave alone.
#include "doctest.h"
#include "quorv_test.h"

#include <winsock2.h>

#include <errno.h>

namespace {

// Runs the key calls from the test cases and from raw threads, which report through a probe struct
// that the main thread checks. A worker fills its probe and the case reads the results only after
// join_raw, so plain fields are enough. The per-thread case is ordered by two signals for each
// thread: ready says the worker is running, key_made says the key can be used.
struct key_probe {
    pthread_key_t key = nullptr;
    // Starts non-null, so a null found after the join must have come from the read and not from
    // the initial value.
    void *before = reinterpret_cast<void *>(1);
    void *after = nullptr;
    void *mine = nullptr;
    qt::signal *key_made = nullptr;
    qt::signal *ready = nullptr;
};

unsigned __stdcall keep_own_value(void *arg) {
    auto *p = static_cast<key_probe *>(arg);
    p->ready->raise();          // this thread exists before the key does
    // The main thread writes the key field just before it raises this signal, so the field must
    // not be read earlier.
    p->key_made->wait();
    p->before = pthread_getspecific(p->key);
    // The probe's address differs in each thread and from &main_value, so reading it back shows
    // that no other thread's value got in.
    pthread_setspecific(p->key, p);
    p->after = pthread_getspecific(p->key);
    return 0;
}

}  // namespace

TEST_CASE("each thread has its own value; a new key reads null in threads that existed before it") {
    qt::signal made[2], ready[2];
    key_probe probes[2];
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) {
        probes[i].key_made = &made[i];
        probes[i].ready = &ready[i];
        threads[i] = qt::start_raw(keep_own_value, &probes[i]);
        // Both workers must be running before the key is created below, or the case would not
        // cover threads older than the key.
        REQUIRE(ready[i].wait());
    }
    pthread_key_t key;
    REQUIRE(pthread_key_create(&key, nullptr) == 0);
    REQUIRE(key != nullptr);
    int main_value = 7;
    REQUIRE(pthread_setspecific(key, &main_value) == 0);
    for (int i = 0; i < 2; ++i) {
        probes[i].key = key;
        made[i].raise();
    }
    for (HANDLE h : threads) {
        REQUIRE(qt::join_raw(h));
    }
    for (const key_probe &p : probes) {
        CHECK(p.before == nullptr);
        CHECK(p.after == &p);
    }
    // Two other threads have stored under the same key by now, and this thread's value must be
    // unchanged.
    CHECK(pthread_getspecific(key) == &main_value);

    REQUIRE(pthread_setspecific(key, nullptr) == 0);
    CHECK(pthread_getspecific(key) == nullptr);
    CHECK(pthread_key_delete(key) == 0);
}

TEST_CASE("the null key: setspecific stores nothing and succeeds, delete succeeds") {
    CHECK(pthread_setspecific(nullptr, &errno) == 0);
    CHECK(pthread_key_delete(nullptr) == 0);
}

TEST_CASE("a key's record: no lock without a destructor, the static word with one") {
    pthread_key_t plain, with_destructor;
    REQUIRE(pthread_key_create(&plain, nullptr) == 0);
    REQUIRE(pthread_key_create(&with_destructor, [](void *) {}) == 0);
    // White-box: the second word of the record is the destructor, the third
    // the key's guard (0: no lock; the mutex static word: made on first use).
    auto words = [](pthread_key_t k) { return reinterpret_cast<void *const *>(k); };
    CHECK(words(plain)[1] == nullptr);
    CHECK(words(plain)[2] == nullptr);
    CHECK(words(with_destructor)[1] != nullptr);
    CHECK(words(with_destructor)[2] == reinterpret_cast<void *>(PTHREAD_MUTEX_INITIALIZER));
    pthread_key_delete(plain);
    pthread_key_delete(with_destructor);
}

namespace {

struct last_error_probe {
    DWORD win32 = 0;
    int winsock = 0;
    pthread_t self = nullptr;
};

unsigned __stdcall read_with_errors_set(void *arg) {
    auto *p = static_cast<last_error_probe *>(arg);
    // The first library call in this thread makes its record; the codes
    // must survive that too.
    SetLastError(ERROR_FILE_NOT_FOUND);
    p->self = pthread_self();
    p->win32 = GetLastError();
    WSASetLastError(WSAECONNRESET);
    // The record exists by now, so this call covers the path that finds it, while the first call
    // covered the one that makes it.
    pthread_self();
    p->winsock = WSAGetLastError();
    return 0;
}

}  // namespace

TEST_CASE("pthread_getspecific and pthread_self keep the Win32 and WinSock last errors") {
    pthread_key_t key;
    REQUIRE(pthread_key_create(&key, nullptr) == 0);
    // A successful TlsGetValue sets the last error to 0, so the nonzero codes show whether the
    // caller's code survives a read; 0 shows that a read leaves no error of its own.
    const DWORD codes[] = {0, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, 0xE0000001u};
    for (DWORD code : codes) {
        CAPTURE(code);
        SetLastError(code);
        pthread_getspecific(key);
        CHECK(GetLastError() == code);
    }
    const int wsa_codes[] = {WSAEWOULDBLOCK, WSAECONNRESET, WSAETIMEDOUT};
    for (int code : wsa_codes) {
        CAPTURE(code);
        WSASetLastError(code);
        pthread_getspecific(key);
        CHECK(WSAGetLastError() == code);
    }
    pthread_key_delete(key);

    last_error_probe p;
    REQUIRE(qt::join_raw(qt::start_raw(read_with_errors_set, &p)));
    CHECK(p.self != nullptr);
    CHECK(p.win32 == ERROR_FILE_NOT_FOUND);
    CHECK(p.winsock == WSAECONNRESET);
}
