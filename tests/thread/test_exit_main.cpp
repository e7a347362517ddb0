// The main thread's pthread_exit ends the process as exit(0) would, once
// the last other thread has ended: its cleanup handlers and key destructors
// run first, then atexit handlers, streams are flushed and the status is 0.
// Each case runs exit_main (beside this program) with a scenario and reads
// what it wrote to its stdout, unflushed, through a pipe.
#include "doctest.h"
#include "quorv_test.h"

#include <string>

namespace {

struct outcome {
    bool ran = false;
    DWORD status = 0xDEAD;
    std::string out;  // without the runtime's carriage returns
};

outcome run_exit_main(const char *scenario) {
    outcome o;
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) {
        return o;
    }
    std::string program(path);
    program.erase(program.find_last_of("\\/") + 1);
    program += "exit_main.exe";
    std::string command = "\"" + program + "\" " + scenario;

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        return o;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child = {};
    BOOL started = CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &child);
    CloseHandle(write_end);
    if (started) {
        char buffer[512];
        DWORD got = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            for (DWORD i = 0; i < got; ++i) {
                if (buffer[i] != '\r') {
                    o.out += buffer[i];
                }
            }
        }
        o.ran = WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0 &&
                GetExitCodeProcess(child.hProcess, &o.status);
        if (!o.ran) {
            TerminateProcess(child.hProcess, 0xDEAD);
        }
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    CloseHandle(read_end);
    return o;
}

}  // namespace

TEST_CASE("the main thread's end is the process's once the last other thread has ended") {
    const char *const handler_and_destructor = "main's cleanup handler\nmain's key destructor\n";
    struct row {
        const char *scenario;
        DWORD status;
        std::string out;
    };
    const row rows[] = {
        {"created", 0,
         handler_and_destructor + std::string("the last thread ends\n"
                                              "atexit: 8 of 8 extra threads finished\n")},
        {"burst", 0, "atexit: 1 of 1 extra threads finished\n"},
        {"foreign", 0,
         handler_and_destructor + std::string("the last thread ends\n"
                                              "atexit: 8 of 8 extra threads finished\n")},
        {"cancelled", 0,
         handler_and_destructor + std::string("the last thread ends\n"
                                              "atexit: 0 of 0 extra threads finished\n")},
        // Another thread's exit meanwhile decides, and atexit runs once.
        {"exit", 3,
         handler_and_destructor + std::string("the last thread calls exit(3)\n"
                                              "atexit: 0 of 0 extra threads finished\n")},
        {"alone", 0, handler_and_destructor + std::string("atexit: 0 of 0 extra threads finished\n")},
        {"bare", 0, "the last thread ends\natexit: 0 of 0 extra threads finished\n"},
    };
    for (const row &r : rows) {
        CAPTURE(doctest::String(r.scenario));
        outcome o = run_exit_main(r.scenario);
        REQUIRE(o.ran);
        CHECK(o.status == r.status);
        CHECK(doctest::String(o.out.c_str()) == doctest::String(r.out.c_str()));
    }
}
