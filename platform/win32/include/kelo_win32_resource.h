// Modules and their embedded resources. A library registers its module and the resource data built into it;
// the look-ups then behave as the platform's (types and ids by name or by integer id).
#pragma once

#include <string>

#include "kelo_win32_types.h"

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// Dynamic libraries: a library is loaded only by its absolute path (no search of the current folder, the
// program's folder or a library path); loading it again counts a reference, FreeLibrary drops one.
using FARPROC = intptr_t (*)();
HMODULE LoadLibraryW(LPCWSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;
// Only the form that names the module holding an address, without counting a load, is supported: a library
// loaded through LoadLibraryW gives its own module (its resources go with it at FreeLibrary); code of the
// program or of a library it was linked with gives that image's module, which lives to process exit.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleNameOrAddress, HMODULE* module);

// The wide functions under their plain names, as a Unicode build sees them.
inline HRSRC FindResource(HMODULE module, LPCWSTR name, LPCWSTR type) { return FindResourceW(module, name, type); }
inline HMODULE GetModuleHandle(LPCWSTR moduleName) { return GetModuleHandleW(moduleName); }
inline HMODULE LoadLibrary(LPCWSTR fileName) { return LoadLibraryW(fileName); }

namespace kelo::win32 {

// Registers (once) a module by name and returns its handle; the same name gives the same handle.
HMODULE RegisterModule(const std::wstring& name);

// Adds a resource to a module; `data` must stay valid for the process (data built into the library).
void AddResource(HMODULE module, const std::wstring& type, WORD id, const void* data, DWORD size);

// Libraries loaded through LoadLibraryW and not yet freed (tests check that nothing stays loaded).
size_t LoadedLibraryCount();
// The loads of a library not yet freed (0 for a handle that is not a loaded library).
unsigned LibraryLoadCount(HMODULE module);

} // namespace kelo::win32
