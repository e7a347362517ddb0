// pthread_key_create when the process has no TLS slot left.
#include "doctest.h"
#include "quorv_test.h"

#include <errno.h>

#include <vector>

// Uses up the TLS slots with TlsAlloc, then checks that key creation fails with and without a
// destructor and works once a slot is given back.
TEST_CASE("no free TLS slot: EAGAIN and the key word 0; a freed slot makes keys work again") {
    std::vector<DWORD> taken;
    for (;;) {
        DWORD slot = TlsAlloc();
        if (slot == TLS_OUT_OF_INDEXES) {
            break;
        }
        taken.push_back(slot);
    }
    REQUIRE(!taken.empty());

    // Starts non-null to show that the failing call itself writes null.
    pthread_key_t key = reinterpret_cast<pthread_key_t>(&taken);
    CHECK(pthread_key_create(&key, nullptr) == EAGAIN);
    CHECK(key == nullptr);
    key = reinterpret_cast<pthread_key_t>(&taken);
    CHECK(pthread_key_create(&key, [](void *) {}) == EAGAIN);
    CHECK(key == nullptr);

    TlsFree(taken.back());
    // Dropped from the list so that the closing loop cannot free a slot the key has taken.
    taken.pop_back();
    REQUIRE(pthread_key_create(&key, nullptr) == 0);
    REQUIRE(key != nullptr);
    int value = 1;
    CHECK(pthread_setspecific(key, &value) == 0);
    CHECK(pthread_getspecific(key) == &value);
    // The key holds the one freed slot, so none is left for this one.
    pthread_key_t second = reinterpret_cast<pthread_key_t>(&taken);
    CHECK(pthread_key_create(&second, nullptr) == EAGAIN);
    CHECK(second == nullptr);
    CHECK(pthread_key_delete(key) == 0);

    for (DWORD slot : taken) {
        TlsFree(slot);
    }
}
