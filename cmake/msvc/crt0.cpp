// Start-up of an MSVC-ABI console program linked against msvcrt.dll without
// the compiler vendor's start-up library: arguments, static constructors,
// then exit() with main's result (which runs atexit handlers and static
// destructors). Only what clang emits for code without C++ exceptions, RTTI
// or thread-safe statics is provided.
extern "C" {

typedef void(__cdecl* StartupFn)(void);

// The linker sorts .CRT$XC* sections by name: the compiler puts every static
// constructor between these two markers.
#pragma section(".CRT$XCA", read)
#pragma section(".CRT$XCZ", read)
__declspec(allocate(".CRT$XCA")) StartupFn __xc_a[] = {0};
__declspec(allocate(".CRT$XCZ")) StartupFn __xc_z[] = {0};

// Referenced by every object that uses floating point.
int _fltused = 0x9875;

struct StartupInfo {
    int newMode;
};
int __cdecl __getmainargs(int* argc, char*** argv, char*** env, int expandWildcards, StartupInfo* info);
void __cdecl _initterm(StartupFn* first, StartupFn* last);
void __cdecl exit(int nStatus);
int __cdecl main(int argc, char** argv, char** env);

// Wine's stdio.h spells stdin, stdout and stderr with the newer C runtime's
// __acrt_iob_func; msvcrt.dll has the older __iob_func, an array of its
// 32-byte FILE records.
struct CrtFile {
    char* pReserved[8];
};
CrtFile* __cdecl __iob_func(void);
CrtFile* __cdecl StrandAcrtIobFunc(unsigned nIndex)
{
    return __iob_func() + nIndex;
}
// What a dllimport call of __acrt_iob_func reads.
void* g_pfnAcrtIobFunc __asm__("__imp____acrt_iob_func") = reinterpret_cast<void*>(&StrandAcrtIobFunc);

void __cdecl mainCRTStartup(void)
{
    int argc = 0;
    char** argv = 0;
    char** env = 0;
    StartupInfo info = {0};
    __getmainargs(&argc, &argv, &env, 0, &info);
    _initterm(__xc_a, __xc_z);
    exit(main(argc, argv, env));
}

}  // extern "C"
