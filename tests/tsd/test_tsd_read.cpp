// pthread_getspecific reads the right value for keys on both sides of the
// 64 slots that every thread has built in (the others live in a block the
// system adds on demand), in each thread on its own, and leaves the last
// error exactly as the caller had it.
#include "doctest.h"
#include "quorv_test.h"
#include "tsd/tsd.h"

#include <vector>

namespace {

constexpr int max_keys = 200;
const DWORD codes[] = {0, ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, 0xE0000001u};

struct key_set {
    std::vector<pthread_key_t> keys;
    key_set() {
        // At least a few keys past the built-in slots.
        int past = 0;
        while (int(keys.size()) < max_keys && past < 4) {
            pthread_key_t key = nullptr;
            if (pthread_key_create(&key, nullptr) != 0) {
                break;
            }
            keys.push_back(key);
            if (key->tls_index >= 64) {
                ++past;
            }
        }
    }
    ~key_set() {
        for (pthread_key_t key : keys) {
            pthread_key_delete(key);
        }
    }
};

// What a second thread saw, for the main thread to check.
struct probe {
    const key_set *set = nullptr;
    int slots[max_keys] = {};
    int wrong_before = 0;   // keys not yet set that did not read null
    int wrong_values = 0;   // keys that did not read this thread's value
    int wrong_errors = 0;   // reads that changed the last error
};

// Reads every key with each code set as the last error; counts what was
// not as expected.
void read_all(const key_set &set, const int *slots, int *wrong_values, int *wrong_errors) {
    for (size_t i = 0; i < set.keys.size(); ++i) {
        for (DWORD code : codes) {
            SetLastError(code);
            void *value = pthread_getspecific(set.keys[i]);
            if (GetLastError() != code) {
                ++*wrong_errors;
            }
            if (value != (slots != nullptr ? &slots[i] : nullptr)) {
                ++*wrong_values;
            }
        }
    }
}

unsigned __stdcall second_thread(void *arg) {
    auto *p = static_cast<probe *>(arg);
    read_all(*p->set, nullptr, &p->wrong_before, &p->wrong_errors);
    for (size_t i = 0; i < p->set->keys.size(); ++i) {
        pthread_setspecific(p->set->keys[i], &p->slots[i]);
    }
    read_all(*p->set, p->slots, &p->wrong_values, &p->wrong_errors);
    return 0;
}

}  // namespace

TEST_CASE("getspecific reads each thread's own value below and above the built-in slots, last error kept") {
    key_set set;
    REQUIRE(!set.keys.empty());
    REQUIRE(set.keys.back()->tls_index >= 64);
    REQUIRE(set.keys.front()->tls_index < 64);

    int main_slots[max_keys];
    int wrong_values = 0, wrong_errors = 0;
    read_all(set, nullptr, &wrong_values, &wrong_errors);
    CHECK(wrong_values == 0);  // new keys read null
    for (size_t i = 0; i < set.keys.size(); ++i) {
        REQUIRE(pthread_setspecific(set.keys[i], &main_slots[i]) == 0);
    }
    read_all(set, main_slots, &wrong_values, &wrong_errors);
    CHECK(wrong_values == 0);
    CHECK(wrong_errors == 0);

    probe p;
    p.set = &set;
    REQUIRE(qt::join_raw(qt::start_raw(second_thread, &p)));
    CHECK(p.wrong_before == 0);
    CHECK(p.wrong_values == 0);
    CHECK(p.wrong_errors == 0);

    // The second thread's values stayed its own.
    read_all(set, main_slots, &wrong_values, &wrong_errors);
    CHECK(wrong_values == 0);
    CHECK(wrong_errors == 0);

    // A value stored in the slot by the system call is the one read back,
    // and so is null.
    for (size_t i = 0; i < set.keys.size(); ++i) {
        REQUIRE(TlsSetValue(set.keys[i]->tls_index, &main_slots[(i + 1) % set.keys.size()]));
    }
    for (size_t i = 0; i < set.keys.size(); ++i) {
        CAPTURE(set.keys[i]->tls_index);
        CHECK(pthread_getspecific(set.keys[i]) == &main_slots[(i + 1) % set.keys.size()]);
        REQUIRE(TlsSetValue(set.keys[i]->tls_index, nullptr));
        CHECK(pthread_getspecific(set.keys[i]) == nullptr);
    }
}

TEST_CASE("pthread_self keeps the last error in a thread that already has its record") {
    pthread_t self = pthread_self();
    REQUIRE(self != nullptr);
    for (DWORD code : codes) {
        CAPTURE(code);
        SetLastError(code);
        CHECK(pthread_self() == self);
        CHECK(GetLastError() == code);
    }
}

namespace {

struct first_store {
    pthread_key_t key = nullptr;
    int value = 0;
    int rc = -1;
    bool adopted = false;     // the record is an adopted one, of this thread
    void *read = nullptr;
};

unsigned __stdcall store_first(void *arg) {
    auto *p = static_cast<first_store *>(arg);
    p->rc = pthread_setspecific(p->key, &p->value);  // the thread's first library call
    // Read here: an adopted record is released when its thread ends.
    quorv_thread_record *self = pthread_self();
    p->adopted = self != nullptr && (self->flags & QUORV_RECORD_ADOPTED) != 0 &&
                 self->thread_id == GetCurrentThreadId();
    p->read = pthread_getspecific(p->key);
    return 0;
}

}  // namespace

TEST_CASE("a first store in a thread the library did not create gives it an adopted record") {
    first_store p;
    REQUIRE(pthread_key_create(&p.key, nullptr) == 0);
    REQUIRE(qt::join_raw(qt::start_raw(store_first, &p)));
    CHECK(p.rc == 0);
    CHECK(p.read == &p.value);
    CHECK(p.adopted);
    pthread_key_delete(p.key);
}
