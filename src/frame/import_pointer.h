// The import pointer of one exported function, for the static library.
//
// A program compiled for quorv.dll (without QUORV_STATIC, as a build that
// only adds -static is) calls every function through a pointer named
// __imp_<name>, which an import library would supply. The static library
// defines these pointers too, so that such a program links it unchanged.
// Each pointer is an object of its own: the linker takes one only for a
// function the program calls, and then adds nothing else. There is none
// for _errno, so that a program's errno stays its C runtime's.
//
// Included once per exported function by a source the build makes, with
// QUORV_IMPORTED defined as the function's name.
#pragma once

#define QUORV_IMPORT_STR_(x) #x
#define QUORV_IMPORT_STR(x) QUORV_IMPORT_STR_(x)

// The function's type does not matter to the linker; its name does.
extern "C" void QUORV_IMPORTED();
extern "C" void (*const quorv_import_pointer)() __asm__(
    "__imp_" QUORV_IMPORT_STR(__USER_LABEL_PREFIX__) QUORV_IMPORT_STR(QUORV_IMPORTED)) =
    QUORV_IMPORTED;
