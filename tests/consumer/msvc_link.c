/* Linked by an MSVC-compatible linker against quorv.lib alone, with no C
   runtime: proves that the import library names and thunks are what such
   a linker expects (cdecl names, with the leading underscore on x86;
   import by name; marked safe for /SAFESEH on x86, the one machine that
   has it), and that errno stays the program's own
   C runtime's, named here as a default library as MSVC's compiler names
   its runtime. Its own declarations, so that no runtime header is needed.
   Exit code 0 when all is well. */
#pragma comment(lib, "quorv_test_crt.lib")
typedef struct quorv_thread_record *pthread_t;
typedef struct quorv_key_record *pthread_key_t;
#define IMPORT __declspec(dllimport)
IMPORT pthread_t __cdecl pthread_self(void);
IMPORT int __cdecl pthread_equal(pthread_t, pthread_t);
IMPORT int __cdecl pthread_key_create(pthread_key_t *, void (*)(void *));
IMPORT int __cdecl pthread_setspecific(pthread_key_t, const void *);
IMPORT void *__cdecl pthread_getspecific(pthread_key_t);
IMPORT int __cdecl pthread_key_delete(pthread_key_t);
IMPORT int *__cdecl _errno(void);
IMPORT void __stdcall ExitProcess(unsigned int);

void __cdecl consumer_start(void) {
    unsigned int failures = 0;
    pthread_key_t key;
    int value = 3;
    pthread_t self = pthread_self();
    failures += self == 0;
    failures += !pthread_equal(self, pthread_self());
    failures += pthread_key_create(&key, 0) != 0;
    failures += pthread_setspecific(key, &value) != 0;
    failures += pthread_getspecific(key) != &value;
    failures += pthread_key_delete(key) != 0;
    failures += _errno() == 0;
    ExitProcess(failures);
}
